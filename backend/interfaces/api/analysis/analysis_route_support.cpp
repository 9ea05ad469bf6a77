/*
 * Answers whether a novel has a row in the book store, for routes that must stop before they touch
 * rows referring to it; require_novel adds only the throw and lets a store failure through
 * unchanged.
 */
#include "interfaces/api/analysis/analysis_route_support.h"

#include <nlohmann/json.hpp>

#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/book_rows.h"
#include "interfaces/api/novels/novel_presence.h"
#include "interfaces/container/providers/infrastructure_providers.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces::analysis_routes {

bool novel_exists(const std::string& novel_id) {
  return persistence::book_exists(providers::get_database(), novel_id);
}

void require_novel(const std::string& novel_id) {
  if (!novel_exists(novel_id)) throw novel_not_found(novel_id);
}

}  // namespace vellumor::interfaces::analysis_routes
