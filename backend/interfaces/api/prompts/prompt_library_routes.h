#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>

#include "interfaces/http/router.h"

// The prompt library routes under "/llm-control/prompts": browse, search,
// edit (each edit a new version), roll back, compare, import and export,
// render, debug, sandbox and call chain. Fixed paths come before
// "/prompts/{node_key}", so "stats", "variables" and the other fixed names
// never reach the node detail.
namespace vellumor::interfaces {

// Adds the routes to the "/llm-control" group that other subsystems share,
// after the routes it already has.
void add_prompt_library_routes(http::RouteGroup& group);

// The workflow graph's linkage bundle that the node detail reads
// (`nodes`, `registry_library_by_type`). Until a provider is set the bundle
// is empty. A provider that throws leaves the detail's linkage lists empty.
void set_prompt_linkage_bundle_provider(std::function<nlohmann::ordered_json()> provider);

}  // namespace vellumor::interfaces
