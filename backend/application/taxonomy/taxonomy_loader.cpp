/*
 * Turns a bundle id into a YAML file path and reads that file into JSON. Both loaders check the id
 * before the disk is touched; the opening-profile loader also insists on a map at the top level,
 * while the genre loader hands back whatever shape it parsed.
 */
#include "application/taxonomy/taxonomy_loader.h"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "application/taxonomy/taxonomy_errors.h"
#include "common/text/whole_message.h"
#include "infrastructure/config/paths.h"
#include "infrastructure/config/yaml_document.h"

namespace vellumor::application {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Refusing separators keeps the file inside the taxonomy directory: "../x" fails on its first dot
// and "a/b" on the slash, while "a..b" is one plain stem.
bool is_safe_bundle_id(std::string_view id) {
  if (id.empty() || id.front() == '.') return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

ordered_json read_yaml_file(const fs::path& path) {
  std::error_code error;
  // The error-code overload does not throw, so a directory or a path whose status cannot be read
  // also counts as missing.
  if (!fs::is_regular_file(path, error)) throw TaxonomyFileNotFoundError(path);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw vellumor::text::RuntimeError("无法读取分类数据文件: " + path.string());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return yaml::parse_yaml_document(text);
}

}  // namespace

fs::path taxonomy_bundle_yaml_path(std::string_view bundle_id) {
  if (!is_safe_bundle_id(bundle_id)) {
    throw vellumor::text::InvalidArgument("invalid taxonomy bundle id: " + std::string(bundle_id));
  }
  return paths::backend_root() / "shared" / "taxonomy" / (std::string(bundle_id) + ".yaml");
}

fs::path opening_profile_yaml_path(std::string_view bundle_id) {
  return taxonomy_bundle_yaml_path(bundle_id);
}

ordered_json load_taxonomy_bundle_dict(std::string_view bundle_id) {
  return read_yaml_file(taxonomy_bundle_yaml_path(bundle_id));
}

ordered_json load_opening_profile_bundle_dict(std::string_view bundle_id) {
  fs::path path = opening_profile_yaml_path(bundle_id);
  ordered_json document = read_yaml_file(path);
  if (!document.is_object()) throw OpeningProfileError("开篇画像配置格式错误: " + path.string());
  return document;
}

}  // namespace vellumor::application
