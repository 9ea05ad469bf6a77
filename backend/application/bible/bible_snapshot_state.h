#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace vellumor::persistence {
class DatabaseConnection;
}

namespace vellumor::application {

// The novel's bible as read straight from the bible tables, for checkpoints
// and snapshots: metadata, the five lists and their counts. A novel without
// a bible gives {"exists": false, "captured_at", "source": "bible_tables"};
// an unreadable bibles table gives the same with "database_unavailable".
// Failures reading the five lists pass to the caller.
nlohmann::ordered_json collect_bible_snapshot_state(persistence::DatabaseConnection& db,
                                                    const std::string& novel_id);

}  // namespace vellumor::application
