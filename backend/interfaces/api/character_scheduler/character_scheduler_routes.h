#pragma once

#include "interfaces/app/app_context.h"
#include "interfaces/http/router.h"

// POST "/character-scheduler/schedule": who appears in a chapter. With a
// `novel_id` the character kernel plans the book's cast (storing nothing);
// without one the given cast is ranked by the built-in rule. Nothing is
// stored by this route.
namespace vellumor::interfaces {

http::RouteGroup build_character_scheduler_routes(const AppContext& context);

}  // namespace vellumor::interfaces
