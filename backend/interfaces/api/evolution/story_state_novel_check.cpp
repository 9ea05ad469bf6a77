#include "interfaces/api/evolution/story_state_novel_check.h"

#include <nlohmann/json.hpp>

#include "infrastructure/persistence/database/database_connection.h"
#include "interfaces/api/novels/novel_presence.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces {

void require_story_state_novel(const std::string& novel_id) {
  if (!persistence::get_database().fetch_one("SELECT 1 FROM novels WHERE id = ?", nlohmann::json::array({novel_id}))) {
    throw novel_not_found(novel_id);
  }
}

}  // namespace vellumor::interfaces
