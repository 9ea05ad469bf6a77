/*
 * Assembles the "/novels" route group by letting the chapter generation and setup modules each add
 * their routes to it.
 */
#include "interfaces/api/generation/generation_routes.h"

#include "interfaces/api/generation/chapter_generation_routes.h"
#include "interfaces/api/generation/setup_routes.h"

namespace vellumor::interfaces {

http::RouteGroup build_generation_routes(const AppContext& /*context*/) {
  http::RouteGroup group("/novels");
  register_chapter_generation_routes(group);
  register_setup_routes(group);
  return group;
}

}  // namespace vellumor::interfaces
