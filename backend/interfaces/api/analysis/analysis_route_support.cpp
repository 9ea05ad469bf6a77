#include "interfaces/api/analysis/analysis_route_support.h"

#include <nlohmann/json.hpp>

#include "infrastructure/persistence/database/database_connection.h"
#include "interfaces/api/novels/novel_presence.h"
#include "interfaces/container/providers/infrastructure_providers.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces::analysis_routes {

bool novel_exists(const std::string& novel_id) {
  return providers::get_database()
      .fetch_one("SELECT 1 FROM novels WHERE id = ?", nlohmann::json::array({novel_id}))
      .has_value();
}

void require_novel(const std::string& novel_id) {
  if (!novel_exists(novel_id)) throw novel_not_found(novel_id);
}

}  // namespace vellumor::interfaces::analysis_routes
