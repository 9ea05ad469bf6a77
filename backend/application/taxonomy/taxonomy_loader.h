#pragma once

#include <filesystem>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

// The two taxonomy documents, read from "shared/taxonomy/{bundle_id}.yaml"
// under the backend root: the genre tree and the opening profiles per genre.
// Every call reads the file afresh; see taxonomy_cache.h for the remembered
// forms.
namespace vellumor::application {

inline constexpr std::string_view kBuiltinTaxonomyBundleId = "builtin_cn_v1";
inline constexpr std::string_view kOpeningProfileBundleId = "opening_pattern_profiles_cn_v1";

// The file of a bundle. A bundle id names a file, so it must be a plain file
// stem (ASCII letters, digits, "_", "-", "."; not starting with "."): any
// other id throws std::invalid_argument.
std::filesystem::path taxonomy_bundle_yaml_path(std::string_view bundle_id);
std::filesystem::path opening_profile_yaml_path(
    std::string_view bundle_id = kOpeningProfileBundleId);

// The parsed document, whatever its shape. Throws TaxonomyFileNotFoundError
// naming the path when the file is missing, std::runtime_error when it is
// not valid YAML.
nlohmann::ordered_json load_taxonomy_bundle_dict(
    std::string_view bundle_id = kBuiltinTaxonomyBundleId);

// The parsed document, a map. Throws as above, and OpeningProfileError
// "开篇画像配置格式错误: {path}" when its top level is not a map.
nlohmann::ordered_json load_opening_profile_bundle_dict(
    std::string_view bundle_id = kOpeningProfileBundleId);

}  // namespace vellumor::application
