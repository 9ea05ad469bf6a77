#include "interfaces/api/workbench/workbench_context_routes.h"

#include <nlohmann/json.hpp>

#include "infrastructure/runtime/query/query_service.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces {

namespace {

http::Response workbench_context(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  const auto query = runtime::get_query_service();
  if (!query->get_novel_status(novel_id)) throw http::HttpError(404, "Novel not found");
  return http::Response::json(query->get_workbench_context(novel_id));
}

}  // namespace

http::RouteGroup build_workbench_context_routes(const AppContext& /*context*/) {
  http::RouteGroup group("/novels");
  group.get("/{novel_id}/workbench-context", workbench_context);
  return group;
}

}  // namespace vellumor::interfaces
