#pragma once

#include "interfaces/app/app_context.h"
#include "interfaces/http/router.h"

// "/taxonomy": the built-in genre tree and the opening profiles, read-only
// and read afresh from their data files on every request.
namespace vellumor::interfaces {

inline constexpr const char* kTaxonomyBundleMissing = "taxonomy bundle builtin_cn_v1.yaml not found";
inline constexpr const char* kOpeningProfilesMissing =
    "taxonomy bundle opening_pattern_profiles_cn_v1.yaml not found";

// GET /bundles/builtin_cn_v1 and GET /opening-profiles/cn_v1: 200 with the
// document as JSON; 503 with the texts above when the file is missing; any
// other load failure (invalid YAML, opening profiles that are not a map) 500.
http::RouteGroup build_taxonomy_routes(const AppContext& context);

}  // namespace vellumor::interfaces
