#pragma once

#include "interfaces/http/router.h"

// The character psyche panel's routes under "/novels" (no model is called):
//   GET  /{novel_id}/character-psyches                  every character's anchors
//   GET  /{novel_id}/character-psyches/{name}           one character with its sketch and timeline
//   POST /{novel_id}/character-psyches/{name}/validate  an action tested against the character
//   POST /{novel_id}/character-psyches/{name}/extract   empty bible anchors filled from the
//   description POST /{novel_id}/character-psyches/auto-fill        the same for the cast ("all" or
//   "gaps")
// Characters are addressed by name (the first of that name). The engine's
// psyche store is opened per request; the routes work without it.
namespace vellumor::interfaces {

void add_character_psyche_routes(http::RouteGroup& group);

}  // namespace vellumor::interfaces
