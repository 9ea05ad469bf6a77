#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

// The prompt packages on disk: one folder per node under `nodes/`, with
// `package.yaml` (metadata), `system.md`, `user.md` and `extras.json`, and an
// optional `bundle_meta.yaml` beside `nodes/`. The format is described in
// backend/prompt_packages/README.md. A prompt record is a JSON object: the
// keys of package.yaml, then `id`, `system` and `user_template`, then the
// extras.
namespace vellumor::infrastructure::prompts {

struct SeedBundle {
  nlohmann::ordered_json meta = nlohmann::ordered_json::object();
  std::vector<nlohmann::ordered_json> records;  // sorted by sort_order, then id
};

// `prompt_packages` under the backend root.
std::filesystem::path default_package_dir();

// The bundle metadata, or the placeholder used when bundle_meta.yaml is missing.
nlohmann::ordered_json load_bundle_meta(const std::filesystem::path& package_dir);

// Every node folder of the package, sorted. An empty list when `nodes/` is
// missing. Throws the first node folder's failure (invalid YAML or JSON, an
// unusable sort_order).
SeedBundle load_seed_bundle(const std::filesystem::path& package_dir);

// One node folder. Throws std::runtime_error "缺少 package.yaml: <folder>"
// when the metadata file is missing, and on invalid YAML or extras.json.
nlohmann::ordered_json load_node_dir(const std::filesystem::path& node_dir);

// A deep copy of `record` whose `variables` list also carries one
// {name, value} entry per top-level underscore key (except `_meta`) that no
// mapping entry of the list names yet.
nlohmann::ordered_json normalize_prompt_record(const nlohmann::ordered_json& record);

// The record's sort_order as an integer (a whole number or a numeric text),
// nullopt when it has none. Throws std::runtime_error for any other value.
std::optional<long long> record_sort_order(const nlohmann::ordered_json& record);

}  // namespace vellumor::infrastructure::prompts
