#pragma once

#include <nlohmann/json.hpp>

#include "interfaces/http/request.h"
#include "interfaces/http/response.h"

// The handlers of the prompt library routes, split by concern; registered in
// prompt_library_routes.cpp.
namespace vellumor::interfaces::prompt_library {

using OrderedJson = nlohmann::ordered_json;

// Every write route calls this after a change to the library: it empties the
// plaza's first-screen answer (kept 60 s) and the process registry's cached
// nodes (kept 300 s), so the next render reads the version just saved.
void clear_plaza_cache();

http::Response plaza_init(http::Request& request);
http::Response export_prompts(http::Request& request);
http::Response import_prompts(http::Request& request);
http::Response list_variables(http::Request& request);
http::Response debug_render(http::Request& request);
http::Response call_chain(http::Request& request);
http::Response sandbox(http::Request& request);
// POST "/prompts/variables/backfill": copies novel facts the Variable Hub
// lacks into it, for one novel (`novel_id`) or all.
http::Response backfill_variable_hub(http::Request& request);
// GET "/prompts/{node_key}/bindings": the workflow bindings of one node
// (found by key, else by id).
http::Response get_node_bindings(http::Request& request);

// The workflow graph's linkage bundle (empty object when none is provided);
// throws what the provider throws.
OrderedJson linkage_bundle();

}  // namespace vellumor::interfaces::prompt_library
