// The plaza's first screen, and export / import of the whole library.

#include <chrono>
#include <mutex>

#include "common/text/value_text.h"
#include "common/text/whole_message.h"
#include "common/time/timestamps.h"
#include "infrastructure/prompts/library/prompt_manager.h"
#include "infrastructure/prompts/registry/prompt_registry.h"
#include "interfaces/api/prompts/prompt_library_handlers.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces::prompt_library {

namespace prompts = infrastructure::prompts;

namespace {

// An answer exactly this old is already rebuilt, since the test in plaza_init is a strict
// less-than: 59.9 seconds is served from memory, 60 is not.
constexpr double kPlazaCacheSeconds = 60;
// Limits only the error texts sent back by import_prompts, not the number of entries tried or
// counted.
constexpr std::size_t kReportedImportErrors = 20;

// One finished plaza answer shared by all requests. The build time needs the same lock as the
// answer, because the two are read and replaced as a pair. A steady clock keeps the age right when
// the wall clock is changed.
struct PlazaCache {
  std::mutex mu;
  OrderedJson answer;  // guarded by mu
  std::chrono::steady_clock::time_point built_at;
};

// The function-local static is built on first use, and the language makes that construction
// thread-safe.
PlazaCache& plaza_cache() {
  static PlazaCache cache;
  return cache;
}

prompts::PromptManager& library() { return prompts::get_prompt_manager(); }

// Reads a member as text, giving an empty string when it is missing or null. On an entry that is
// not an object contains() is false, so the lookup behind it is never reached. Other JSON types go
// through text::str, so a numeric id can still serve as a key.
std::string member_text(const OrderedJson& entry, const char* member) {
  if (!entry.contains(member) || entry[member].is_null()) return "";
  return entry[member].is_string() ? entry[member].get<std::string>() : text::str(entry[member]);
}

// Tells a member that carries a value from one that is missing or null. Empty text counts as
// present, so unlike the prompt texts an empty description in an import is applied.
bool present(const OrderedJson& entry, const char* member) {
  return entry.contains(member) && !entry[member].is_null();
}

}  // namespace

// Drops both the plaza answer and the registry's own cache, so that neither goes on serving nodes
// from before a change.
void clear_plaza_cache() {
  {
    // The inner scope releases the plaza lock before the registry is called, so the two are not
    // held together here.
    auto& cache = plaza_cache();
    std::lock_guard lock(cache.mu);
    // Null is what marks the cache as empty: plaza_init accepts only a non-empty object, so the
    // old build time can stay as it is.
    cache.answer = OrderedJson();
  }
  prompts::get_prompt_registry().invalidate_cache();
}

// Serves the stored answer while it is fresh, otherwise builds a new one from the library and
// stores it. The lock is held for the check and for the store but not for the library reads
// between them, so a slow build does not block other requests at the mutex.
http::Response plaza_init(http::Request&) {
  auto& cache = plaza_cache();
  {
    std::lock_guard lock(cache.mu);
    const double age =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - cache.built_at).count();
    if (cache.answer.is_object() && !cache.answer.empty() && age < kPlazaCacheSeconds) {
      return http::Response::json(cache.answer);
    }
  }
  library().ensure_seeded();
  const auto stats = library().get_stats();
  OrderedJson categories = OrderedJson::array();
  for (const auto& category : prompts::builtin_categories()) {
    auto entry = category.to_dict();
    // A built-in category for which the stats have no entry is still listed, with a count of 0.
    int count = 0;
    for (const auto& [key, value] : stats.categories) {
      if (key == category.key) count = value;
    }
    entry["count"] = count;
    categories.push_back(std::move(entry));
  }
  OrderedJson groups = OrderedJson::object();
  // Groups come from the nodes themselves, so a category that is not built in can show up here
  // without an entry in the category list above.
  for (const auto& [category, nodes] : library().get_nodes_by_category()) {
    OrderedJson list = OrderedJson::array();
    for (const auto& node : nodes) list.push_back(node.to_dict());
    groups[category] = std::move(list);
  }
  OrderedJson answer = {
      {"stats", stats.to_dict()}, {"categories", categories}, {"nodes_by_category", groups}};
  std::lock_guard lock(cache.mu);
  cache.answer = answer;
  // The age runs from the end of the build, not from the moment the request came in.
  cache.built_at = std::chrono::steady_clock::now();
  return http::Response::json(answer);
}

// Writes each node with its active prompt texts only, not its version history. The node key goes
// out as "id", the member import_prompts looks for first, so an exported document can be imported
// again. That import reads only the "prompts" array and ignores the metadata, the categories and
// the "builtin" flag.
http::Response export_prompts(http::Request&) {
  library().ensure_seeded();
  OrderedJson categories = OrderedJson::array();
  for (const auto& category : prompts::builtin_categories()) {
    categories.push_back(OrderedJson{{"key", category.key},
                                     {"name", category.name},
                                     {"icon", category.icon},
                                     {"description", category.description},
                                     {"color", category.color}});
  }
  OrderedJson prompt_list = OrderedJson::array();
  for (const auto& node : library().list_nodes("", "", /*include_versions=*/true)) {
    // A missing contract module or model is written as null, which the import treats as not given.
    prompt_list.push_back(OrderedJson{
        {"id", node.node_key},
        {"name", node.name},
        {"description", node.description},
        {"category", node.category},
        {"source", node.source},
        {"builtin", node.is_builtin},
        {"tags", node.tags},
        {"variables", node.variables},
        {"output_format", node.output_format},
        {"contract_module",
         node.contract_module ? OrderedJson(*node.contract_module) : OrderedJson(nullptr)},
        {"contract_model",
         node.contract_model ? OrderedJson(*node.contract_model) : OrderedJson(nullptr)},
        {"system", node.get_active_system()},
        {"user_template", node.get_active_user_template()}});
  }
  return http::Response::json(OrderedJson{{"_meta",
                                           {{"version", "1.0.2"},
                                            {"description", "Vellumor 提示词导出"},
                                            {"exported_at", timestamps::iso_local_naive()},
                                            {"source", "prompt_plaza_export"}}},
                                          {"categories", categories},
                                          {"prompts", prompt_list}});
}

// Updates the nodes whose key already exists and creates the others. Entries are handled one by
// one, so a failing entry is recorded and the loop goes on, and entries written before it stay
// written.
http::Response import_prompts(http::Request& request) {
  library().ensure_seeded();
  const OrderedJson& entries = request.json()["prompts"];
  // For nlohmann JSON, empty() holds for null and for an array or object without elements, so each
  // of these is answered 400.
  if (entries.empty()) throw http::HttpError(400, "导入数据为空：缺少 prompts 数组");
  // Taken once, so that all updates from one import carry the same time in their change summary.
  const std::string stamp = timestamps::iso_local_naive();

  std::string target_template;
  // One template is picked up front for all nodes this import creates. Existing nodes are edited
  // by their id and do not use it.
  auto templates = library().list_templates();  // built-in first, then oldest
  if (!templates.empty()) {
    target_template = templates.front().id;
  } else {
    target_template = library().create_template("导入模板", "从 JSON 导入").id;
  }

  int created = 0;
  int updated = 0;
  int skipped = 0;
  std::vector<std::string> errors;
  for (std::size_t index = 0; index < entries.size(); ++index) {
    const OrderedJson& entry = entries[index];
    try {
      std::string node_key = member_text(entry, "id");
      if (node_key.empty()) node_key = member_text(entry, "node_key");
      if (node_key.empty()) {
        // An entry without a key counts as skipped but adds no error text, so the skipped count
        // can be higher than the number of errors.
        ++skipped;
        continue;
      }
      // The numbered fallback counts from 1, so the entry at index 0 gets the number 1. It applies
      // only when the member is missing; a null name becomes empty text.
      const std::string name = entry.contains("name") ? member_text(entry, "name")
                                                      : "导入提示词-" + std::to_string(index + 1);
      const std::string system = member_text(entry, "system");
      const std::string user_template = member_text(entry, "user_template");
      if (auto existing = library().get_node(node_key)) {
        prompts::NodeEdit edit;
        // An empty prompt text leaves that field of the edit unset, so an import cannot be used to
        // blank a stored prompt.
        if (!system.empty()) edit.system_prompt = system;
        if (!user_template.empty()) edit.user_template = user_template;
        edit.change_summary = "导入更新 (" + stamp + ")";
        if (!name.empty()) edit.name = name;
        if (present(entry, "description")) edit.description = member_text(entry, "description");
        if (present(entry, "tags")) edit.tags = entry["tags"];
        if (present(entry, "variables")) edit.variables = entry["variables"];
        if (present(entry, "output_format"))
          edit.output_format = member_text(entry, "output_format");
        if (present(entry, "contract_module"))
          edit.contract_module = member_text(entry, "contract_module");
        if (present(entry, "contract_model"))
          edit.contract_model = member_text(entry, "contract_model");
        if (present(entry, "source")) edit.source = member_text(entry, "source");
        if (present(entry, "category")) edit.category = member_text(entry, "category");
        library().update_node(existing->id, edit);
        ++updated;
      } else {
        prompts::NewNodeFields fields;
        if (present(entry, "description")) fields.description = member_text(entry, "description");
        if (present(entry, "category")) fields.category = member_text(entry, "category");
        if (present(entry, "tags")) fields.tags = entry["tags"];
        if (present(entry, "variables")) fields.variables = entry["variables"];
        if (present(entry, "output_format"))
          fields.output_format = member_text(entry, "output_format");
        if (present(entry, "source")) fields.source = member_text(entry, "source");
        if (present(entry, "contract_module"))
          fields.contract_module = member_text(entry, "contract_module");
        if (present(entry, "contract_model"))
          fields.contract_model = member_text(entry, "contract_model");
        library().create_node(target_template, node_key, name, system, user_template, fields);
        ++created;
      }
    } catch (const std::exception& error) {
      // The hint is the id, then the name, then the position counted from 0: a failing third entry
      // with neither is reported as "index-2".
      std::string hint = member_text(entry, "id");
      if (hint.empty()) hint = member_text(entry, "name");
      if (hint.empty()) hint = "index-" + std::to_string(index);
      errors.push_back(hint + ": " + vellumor::text::error_text(error));
      ++skipped;
    }
  }
  // Runs even when some entries failed, because others may have been written.
  clear_plaza_cache();

  // With 25 failing entries the answer lists the first 20 texts, while the skipped count still
  // says 25.
  if (errors.size() > kReportedImportErrors) errors.resize(kReportedImportErrors);
  std::string message =
      "导入完成：新建 " + std::to_string(created) + "，更新 " + std::to_string(updated);
  if (skipped > 0) message += "，跳过 " + std::to_string(skipped);
  // The status stays "ok" when entries fail, so callers must look at the counts. Each entry raises
  // exactly one counter, so created, updated and skipped add up to the total.
  return http::Response::json(OrderedJson{{"status", "ok"},
                                          {"summary",
                                           {{"created", created},
                                            {"updated", updated},
                                            {"skipped", skipped},
                                            {"total", static_cast<int>(entries.size())}}},
                                          {"errors", errors},
                                          {"message", message}});
}

}  // namespace vellumor::interfaces::prompt_library
