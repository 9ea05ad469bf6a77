#pragma once

#include "interfaces/app/app_context.h"
#include "interfaces/http/router.h"

// "/taxonomy": the built-in genre tree and the opening profiles, read-only
// and read afresh from their data files on every request.
namespace vellumor::interfaces {

inline constexpr const char* kTaxonomyBundleMissing =
    "题材分类的数据文件（builtin_cn_v1.yaml）不见了，无法列出题材。请重新安装程序后重试";
inline constexpr const char* kOpeningProfilesMissing =
    "开篇模式的数据文件（opening_pattern_profiles_cn_v1."
    "yaml）不见了，无法列出开篇模式。请重新安装程序后重试";

// GET /bundles/builtin_cn_v1 and GET /opening-profiles/cn_v1: 200 with the
// document as JSON; 503 with the texts above when the file is missing; any
// other load failure (invalid YAML, opening profiles that are not a map) 500.
http::RouteGroup build_taxonomy_routes(const AppContext& context);

}  // namespace vellumor::interfaces
