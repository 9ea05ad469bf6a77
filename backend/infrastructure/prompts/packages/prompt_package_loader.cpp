/*
 * Turns the prompt package folders into ordered JSON records. load_seed_bundle drives the work: it
 * reads the bundle metadata, lists the folders under `nodes/`, has load_node_dir merge each
 * folder's files into one record, asks record_sort_order for its place and sorts the result. A
 * folder without package.yaml is skipped there with a warning, whereas a folder that fails to load
 * stops the whole bundle. normalize_prompt_record is a separate step that load_seed_bundle does
 * not run, so the records it returns still hold their underscore keys at the top level only.
 */
#include "infrastructure/prompts/packages/prompt_package_loader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "common/json/json_fields.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "infrastructure/config/paths.h"
#include "infrastructure/config/yaml_document.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::infrastructure::prompts {

namespace fs = std::filesystem;
using OrderedJson = nlohmann::ordered_json;

namespace {

// Stands in for an absent or null sort_order. Such a record comes after one with 9999, ties with
// an explicit 10000 and still precedes one with 20000.
constexpr long long kMissingSortOrder = 10000;

// The logger is fetched on the first call and then kept, so nothing depends on logging during
// static initialisation.
std::shared_ptr<spdlog::logger> prompt_package_loader_log() {
  static auto logger = logging::get_logger("infrastructure.prompts.packages");
  return logger;
}

// UTF-8 text with CR LF and lone CR read as LF.
std::string read_text_file(const fs::path& path) {
  // Binary mode keeps the platform from translating line ends, which leaves the loop below as the
  // one place that does: "a\r\nb\rc" becomes "a\nb\nc".
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream buffer;
  // For an empty file this sets the fail bit of `buffer`, not of `in`; str() then gives "" and the
  // caller gets empty text, not an error.
  buffer << in.rdbuf();
  std::string raw = buffer.str();
  std::string text;
  text.reserve(raw.size());
  for (std::size_t index = 0; index < raw.size(); ++index) {
    if (raw[index] == '\r') {
      text.push_back('\n');
      // Steps over the LF of a CR LF pair, which would otherwise count as a second line break. The
      // bound is tested first because a CR may be the last byte.
      if (index + 1 < raw.size() && raw[index + 1] == '\n') ++index;
    } else {
      text.push_back(raw[index]);
    }
  }
  return text;
}

// Serves the log line of load_node_dir. Tags that are missing or not a list give "", and ["a",
// "b"] gives "a,b"; the record itself keeps its tags as they were.
std::string joined_tags(const OrderedJson& record) {
  auto found = record.find("tags");
  if (found == record.end() || !found->is_array()) return "";
  std::vector<std::string> tags;
  for (const auto& tag : *found)
    tags.push_back(tag.is_string() ? tag.get<std::string>() : text::str(tag));
  return text::join(tags, ",");
}

}  // namespace

fs::path default_package_dir() { return paths::backend_root() / "prompt_packages"; }

OrderedJson load_bundle_meta(const fs::path& package_dir) {
  const fs::path path = package_dir / "bundle_meta.yaml";
  if (!fs::is_regular_file(path)) {
    OrderedJson meta = {{"version", "0.0.0"},
                        {"name", "Vellumor 内置"},
                        {"description", "prompt_packages 缺失 bundle_meta.yaml"},
                        {"author", "Vellumor Team"},
                        {"engine", "jinja2"}};
    VLOG_INFO(prompt_package_loader_log(),
              "prompt_seed: bundle_meta 缺失，使用占位 version={} name={} path={}", "0.0.0",
              "Vellumor 内置", path.string());
    return meta;
  }
  OrderedJson meta = yaml::parse_yaml_document(read_text_file(path));
  // A document that is not a mapping, such as an empty file or a bare list, counts as empty
  // metadata; this is not the placeholder above, which is for a missing file.
  if (!meta.is_object()) meta = OrderedJson::object();
  VLOG_INFO(prompt_package_loader_log(),
            "prompt_seed: bundle_meta loaded version={} name={} author={} path={}",
            json_fields::plain_field(meta, "version"), json_fields::plain_field(meta, "name"),
            json_fields::plain_field(meta, "author"), path.string());
  return meta;
}

OrderedJson load_node_dir(const fs::path& node_dir) {
  const fs::path package_file = node_dir / "package.yaml";
  if (!fs::is_regular_file(package_file)) {
    throw std::runtime_error("缺少 package.yaml: " + node_dir.string());
  }
  OrderedJson meta = yaml::parse_yaml_document(read_text_file(package_file));
  if (!meta.is_object()) meta = OrderedJson::object();

  // Starts from every package.yaml key; the three assignments below then overwrite any `id`,
  // `system` or `user_template` the metadata held. With no system.md the record gets "" even if
  // package.yaml had a `system` key.
  OrderedJson record = meta;
  const std::string folder_name = node_dir.filename().string();
  const std::string id = json_fields::plain_field(meta, "id");
  // The folder name is a fallback only, so an `id` in package.yaml may differ from the folder that
  // holds it.
  record["id"] = id.empty() ? folder_name : id;
  record["system"] =
      fs::is_regular_file(node_dir / "system.md") ? read_text_file(node_dir / "system.md") : "";
  record["user_template"] =
      fs::is_regular_file(node_dir / "user.md") ? read_text_file(node_dir / "user.md") : "";

  std::vector<std::string> extras_keys;
  const fs::path extras_file = node_dir / "extras.json";
  if (fs::is_regular_file(extras_file)) {
    OrderedJson extras;
    try {
      extras = OrderedJson::parse(read_text_file(extras_file));
    } catch (const nlohmann::json::parse_error& error) {
      // Rethrown with the file's path, since the parser's own message cannot say which file it was
      // reading.
      throw std::runtime_error("extras.json 不是有效 JSON: " + extras_file.string() + ": " +
                               error.what());
    }
    // Valid JSON that is not an object, such as a list, is ignored without an error.
    if (extras.is_object()) {
      for (const auto& [key, value] : extras.items()) {
        extras_keys.push_back(key);
        // On a clash the record's value stays, except for underscore keys, where extras.json wins:
        // `name` in both files keeps the package.yaml value, `_rules` in both takes the one from
        // the extras. As `id`, `system` and `user_template` are already set, extras cannot replace
        // them, even when they are empty.
        if (!record.contains(key) || text::starts_with(key, "_")) record[key] = value;
      }
    }
  }
  std::sort(extras_keys.begin(), extras_keys.end());

  const auto variables = record.find("variables");
  const std::size_t variable_count =
      variables != record.end() && variables->is_array() ? variables->size() : 0;
  // Used for the log line alone; the record is not changed. The `builtin` key has precedence over
  // `is_builtin`.
  std::string builtin = json_fields::plain_field(meta, "builtin");
  if (!meta.contains("builtin"))
    builtin = meta.contains("is_builtin") ? text::str(meta["is_builtin"]) : "None";
  VLOG_INFO(prompt_package_loader_log(),
            "prompt_seed: node dir={} id={} name={} category={} output_format={} source={} "
            "builtin={} tags=[{}] "
            "variables={} system_chars={} user_chars={} extras_keys={}",
            folder_name, json_fields::plain_field(record, "id"),
            json_fields::plain_field(record, "name"), json_fields::plain_field(record, "category"),
            json_fields::plain_field(record, "output_format"),
            json_fields::plain_field(record, "source"), builtin, joined_tags(record),
            variable_count, text::code_point_length(json_fields::plain_field(record, "system")),
            text::code_point_length(json_fields::plain_field(record, "user_template")),
            text::join(extras_keys, ","));
  return record;
}

std::optional<long long> record_sort_order(const OrderedJson& record) {
  auto found = record.find("sort_order");
  if (found == record.end() || found->is_null()) return std::nullopt;
  if (found->is_number_integer()) return found->get<long long>();
  if (found->is_number_float() && std::isfinite(found->get<double>())) {
    // The fraction is cut off toward zero, so 2.9 gives 2 and -2.9 gives -2. Infinity and NaN miss
    // this branch and end in the throw below.
    return static_cast<long long>(found->get<double>());
  }
  if (found->is_boolean()) return found->get<bool>() ? 1 : 0;
  if (found->is_string()) {
    const std::string trimmed = text::strip(found->get<std::string>());
    long long value = 0;
    // from_chars does not accept a leading plus sign, so it is stepped over here.
    const char* begin = trimmed.data() + (!trimmed.empty() && trimmed[0] == '+' ? 1 : 0);
    auto [end, error] = std::from_chars(begin, trimmed.data() + trimmed.size(), value);
    // The whole text must be consumed: " +12 " gives 12, while "12a", "1.5", "+" and "" all go on
    // to the throw.
    if (!trimmed.empty() && error == std::errc() && end == trimmed.data() + trimmed.size())
      return value;
  }
  throw std::runtime_error("sort_order 不是整数: " + found->dump());
}

SeedBundle load_seed_bundle(const fs::path& package_dir) {
  SeedBundle bundle;
  bundle.meta = load_bundle_meta(package_dir);
  const fs::path nodes_dir = package_dir / "nodes";
  if (!fs::is_directory(nodes_dir)) {
    VLOG_WARN(prompt_package_loader_log(), "prompt_seed: {} 不存在，种子列表为空",
              nodes_dir.string());
    return bundle;
  }
  std::vector<fs::path> folders;
  for (const auto& entry : fs::directory_iterator(nodes_dir)) folders.push_back(entry.path());
  // Directory iteration has no specified order. Sorting by name makes the load order, the log and
  // the choice of the first failing folder the same on every run.
  std::sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });

  std::vector<std::pair<long long, OrderedJson>> keyed;
  for (const auto& folder : folders) {
    const std::string name = folder.filename().string();
    if (!fs::is_directory(folder) || text::starts_with(name, ".")) continue;
    if (!fs::is_regular_file(folder / "package.yaml")) {
      VLOG_WARN(prompt_package_loader_log(),
                "prompt_seed: 跳过无效节点目录（缺少 package.yaml）: {}", folder.string());
      continue;
    }
    try {
      OrderedJson record = load_node_dir(folder);
      // Evaluated before the record is moved from on the next line. An unusable sort_order throws
      // inside this try, so it is logged with its folder like any other load failure.
      const long long order = record_sort_order(record).value_or(kMissingSortOrder);
      keyed.emplace_back(order, std::move(record));
    } catch (const std::exception& error) {
      VLOG_ERROR(prompt_package_loader_log(), "prompt_seed: 加载提示词包失败 {}: {}",
                 folder.string(), error.what());
      // A bare throw passes on the original exception with its own type.
      throw;
    }
  }
  // Stable, so records equal in both order and id stay in folder-name order; duplicate ids are all
  // kept.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return json_fields::plain_field(a.second, "id") < json_fields::plain_field(b.second, "id");
  });
  std::vector<std::string> ids;
  for (auto& [order, record] : keyed) {
    ids.push_back(json_fields::plain_field(record, "id"));
    bundle.records.push_back(std::move(record));
  }
  VLOG_INFO(prompt_package_loader_log(), "prompt_seed: bundle loaded nodes={} ids={}",
            bundle.records.size(), text::join(ids, ","));
  return bundle;
}

OrderedJson normalize_prompt_record(const OrderedJson& record) {
  OrderedJson copy = record;
  OrderedJson variables = OrderedJson::array();
  auto found = copy.find("variables");
  // A `variables` value that is missing or not a list is replaced by a list, which may end up
  // empty.
  if (found != copy.end() && found->is_array()) variables = *found;
  std::set<std::string> names;
  for (const auto& entry : variables) {
    if (entry.is_object() && entry.contains("name") && entry["name"].is_string()) {
      names.insert(entry["name"].get<std::string>());
    }
  }
  // Walks `record`, not `copy`. With {"_tone": "dry"} and no variables the result gains {"name":
  // "_tone", "value": "dry"}; the top-level `_tone` stays as well. An entry already named `_tone`
  // is left as it is, so the top-level value does not override it.
  for (const auto& [key, value] : record.items()) {
    if (!text::starts_with(key, "_") || key == "_meta" || names.count(key)) continue;
    variables.push_back(OrderedJson{{"name", key}, {"value", value}});
    names.insert(key);
  }
  copy["variables"] = variables;
  return copy;
}

}  // namespace vellumor::infrastructure::prompts
