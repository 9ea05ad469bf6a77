#pragma once

#include "interfaces/app/app_context.h"
#include "interfaces/http/router.h"

// "/chapters/{chapter_id}/elements": the links of a chapter node to the
// characters, locations, items, organisations and events it uses. Every
// write returns once committed and then infers the chapter's knowledge graph
// from the links as written.
namespace vellumor::interfaces {

// POST   body ChapterElementCreate; {success, data}; 400 "该元素关联已存在";
//        400 with the text of an unrecognised type, relation or importance.
// GET    ?element_type; {success, data: [links]}.
// PUT    body {elements: [...]}; {success, data: {updated_count, elements}};
//        400 for an unrecognised value in any link (nothing changes).
// DELETE "/{element_id}": 404 "元素关联不存在" when no link has the id.
// GET    "/chapters/elements/{element_type}/{element_id}/chapters".
http::RouteGroup build_chapter_element_routes(const AppContext& context);

}  // namespace vellumor::interfaces
