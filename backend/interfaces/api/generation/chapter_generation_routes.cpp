/*
 * Registers the chapter side of the generation group by calling its three parts in turn.
 */
#include "interfaces/api/generation/chapter_generation_routes.h"

namespace vellumor::interfaces {

void register_chapter_generation_routes(http::RouteGroup& group) {
  add_chapter_stream_routes(group);
  add_storyline_routes(group);
  add_novel_plan_routes(group);
}

}  // namespace vellumor::interfaces
