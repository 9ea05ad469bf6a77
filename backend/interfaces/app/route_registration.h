#pragma once

#include <string_view>
#include <vector>

#include "interfaces/app/app_context.h"
#include "interfaces/http/router.h"

// The route groups of the whole backend in their one fixed mount order. Each
// group belongs to the subsystem that owns its use cases; a row without a
// builder mounts nothing until that subsystem exists. Where route paths of
// several groups could match one request, the group mounted earlier wins.
namespace vellumor::interfaces {

using RouteGroupBuilder = http::RouteGroup (*)(const AppContext&);

struct RouteGroupMount {
  std::string_view module;        // the group's module name
  std::string_view mount_prefix;  // "/api/v1", "/api/v1/novels" or "/api/stats"
  RouteGroupBuilder build;        // nullptr: not part of this build yet
};

// The 48 rows, in mount order.
const std::vector<RouteGroupMount>& route_mount_table();

// Mounts every row that has a builder, in order.
void register_api_routes(http::Router& router, const AppContext& context);

}  // namespace vellumor::interfaces
