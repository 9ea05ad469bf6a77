#pragma once

#include "interfaces/app/app_context.h"
#include "interfaces/http/router.h"

// The anti-AI routes under "/api/v1/anti-ai": on-demand scans of a text, the
// rule layers, the scene allow-list, counts, and the stored per-chapter
// audits with their trend. Nothing here writes an audit.
namespace vellumor::interfaces {

http::RouteGroup build_anti_ai_routes(const AppContext& context);

// The three audit reads, added to `group` (see anti_ai_audit_routes.cpp).
void add_anti_ai_audit_routes(http::RouteGroup& group);

}  // namespace vellumor::interfaces
