#pragma once

#include "interfaces/app/app_context.h"
#include "interfaces/http/router.h"

// The model configuration routes: the per-profile interface
// ("/settings/llm-configs"), the embedding settings ("/settings/embedding")
// and the model configuration panel ("/llm-control": panel, model list,
// connection test). API keys never leave in the clear: every answer carries
// them masked, and a masked key sent back keeps the stored key.
namespace vellumor::interfaces {

http::RouteGroup build_llm_config_routes(const AppContext& context);
http::RouteGroup build_embedding_settings_routes(const AppContext& context);
http::RouteGroup build_llm_control_routes(const AppContext& context);

// Adds the panel, model list and connection test routes to a "/llm-control"
// group that other subsystems share.
void add_llm_control_routes(http::RouteGroup& group);

}  // namespace vellumor::interfaces
