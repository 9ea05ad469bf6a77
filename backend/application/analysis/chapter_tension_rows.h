#pragma once

#include <string>
#include <vector>

#include "application/analysis/workbench_monitor.h"

namespace vellumor::persistence {
class DatabaseConnection;
}

namespace vellumor::application {

// The novel's chapters as the tension curve needs them, by number: number,
// title, status and the two tension columns. Reads no chapter text, so a
// long book costs a column read, not its prose. Throws the store's failure.
std::vector<ChapterTensionRow> chapter_tension_rows(persistence::DatabaseConnection& db,
                                                    const std::string& novel_id);

}  // namespace vellumor::application
