#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "domain/ports/prompt.h"
#include "infrastructure/prompts/library/prompt_records.h"
#include "infrastructure/prompts/template/render_result.h"
#include "infrastructure/prompts/template/variable_schema.h"

namespace vellumor::infrastructure::prompts {

class PromptManager;
class PromptTemplateEngine;

// The one read and render entry for prompt nodes: the prompt library behind a
// node cache (and a category cache) whose entries live `cache_ttl_seconds`,
// rendering through the template engine. An edit in the other process, or one
// that does not invalidate here, shows once the cached entry has expired.
//
// Thread safety: any thread may call any operation; the caches are guarded by
// mu_, which is never held while the library is read.
class PromptRegistry {
 public:
  // Wall-clock seconds; tests pass their own.
  using Clock = std::function<double()>;

  // Null `manager` / `engine`: the process-wide instances, taken on first use.
  // Both must outlive the registry.
  explicit PromptRegistry(PromptManager* manager = nullptr,
                          const PromptTemplateEngine* engine = nullptr,
                          double cache_ttl_seconds = 300, Clock clock = {});
  PromptRegistry(const PromptRegistry&) = delete;
  PromptRegistry& operator=(const PromptRegistry&) = delete;

  // The node, from the cache while its entry is younger than the time to
  // live; otherwise seeds the library and reads it (and caches a found node,
  // also with `use_cache` false). Absent keys are never cached.
  std::optional<NodeInfo> get_node(const std::string& node_key, bool use_cache = true);
  // The active texts, "" when the node is absent.
  std::string get_system(const std::string& node_key);
  std::string get_user_template(const std::string& node_key);
  // "system", "user_template", "node_key", "name", "description", "category",
  // "source", "output_format", "tags", "variables", "is_builtin", or an
  // underscore name (the first data entry's value, else its default). Any
  // other name, or an absent node, gives `fallback`.
  OrderedJson get_field(const std::string& node_key, const std::string& field,
                        const OrderedJson& fallback = nullptr);
  // The first data entry of that name whose content is a mapping, its values
  // as texts; an empty object when none.
  OrderedJson get_directives_dict(const std::string& node_key,
                                  const std::string& name = "_directives");
  // The first data entry of that name whose content is a list, as texts.
  std::vector<std::string> get_list_field(const std::string& node_key, const std::string& name);

  // Renders the active texts; schemas from the node only when asked.
  // nullopt for an absent node.
  std::optional<RenderResult> render(const std::string& node_key,
                                     const OrderedJson& variables = OrderedJson::object(),
                                     bool validate_schemas = false);
  // nullopt (after a warning) for an absent node or a blank user text.
  // Throws std::invalid_argument "系统提示词不能为空，请填写系统提示词后再试" for a
  // blank system text.
  std::optional<domain::Prompt> render_to_prompt(
      const std::string& node_key, const OrderedJson& variables = OrderedJson::object());
  std::optional<RenderResult> mock_render(const std::string& node_key);

  // The library's category list with counts, cached like nodes.
  OrderedJson get_categories();
  std::vector<NodeInfo> list_nodes(const std::string& category = "", bool include_versions = false);
  std::vector<NodeInfo> search_nodes(const std::string& query);
  bool exists(const std::string& node_key);
  std::vector<std::string> all_ids();
  int total_count();
  // Detail forms of the category's nodes.
  std::vector<OrderedJson> list_by_category(const std::string& category);

  // Drops one node's entry (the category cache stays), or with no key every
  // cached node and the category list.
  void invalidate_cache(const std::optional<std::string>& node_key = std::nullopt);
  void hot_reload();

  // The text of "theme-<genre>-<method>" / "skill-<skill>-<point>": its
  // system text when not empty, else its user template.
  std::string get_theme_directives(const std::string& genre, const std::string& method);
  std::string get_skill_prompt(const std::string& skill_key,
                               const std::string& injection_point = "context");

  // Schemas of a node's declared variables (entries with a non-empty name;
  // a later entry of the same name replaces an earlier one).
  static SchemaMap build_variable_schemas(const OrderedJson& variables);

  PromptManager& manager() const;

 private:
  const PromptTemplateEngine& engine() const;
  double now() const;

  // Immutable after construction.
  PromptManager* const manager_;
  const PromptTemplateEngine* const engine_;
  const double ttl_seconds_;
  const Clock clock_;

  // Guarded by mu_.
  mutable std::mutex mu_;
  std::map<std::string, std::pair<NodeInfo, double>> nodes_;  // key → node, load time
  OrderedJson categories_;
  double categories_loaded_at_ = 0;
};

// The process-wide registry (time to live 300 s).
PromptRegistry& get_prompt_registry();

}  // namespace vellumor::infrastructure::prompts
