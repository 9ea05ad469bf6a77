#pragma once

#include "interfaces/app/app_context.h"
#include "interfaces/http/router.h"

// "/novels": create, read, list, edit and delete books, their stage, their
// auto-approve mode and their statistics. Every request works on a fresh
// ManuscriptScope.
namespace vellumor::interfaces {

http::RouteGroup build_novel_routes(const AppContext& context);

}  // namespace vellumor::interfaces
