#pragma once

#include <nlohmann/json_fwd.hpp>

namespace vellumor::application::narrative_engine {

// The backend's HTTP capabilities grouped by the novelist's points of view:
// {schema_version "1", generated_at (now, UTC with offset), lenses [{id,
// title, summary}], families [{id, lens, path_prefixes, client_modules,
// backend_router_hint, note_zh}], notes_zh [3 texts]}. Lenses and families
// keep their fixed order; every family names a listed lens.
nlohmann::ordered_json build_surface_catalog_payload();

}  // namespace vellumor::application::narrative_engine
