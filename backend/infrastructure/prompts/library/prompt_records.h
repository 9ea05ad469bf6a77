#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

// The value holders of the prompt library: one version, one node (with its
// active version attached or not) and one template, built from database rows
// and turned into the JSON forms the user interface reads.
namespace vellumor::infrastructure::prompts {

using OrderedJson = nlohmann::ordered_json;

// One stored version of a node's two texts.
struct VersionInfo {
  std::string id;
  std::string node_id;
  int version_number = 0;
  std::string system_prompt;
  std::string user_template;
  std::string change_summary;
  std::string created_by = "system";
  std::string created_at;

  // A missing or NULL column keeps the default above.
  static VersionInfo from_row(const nlohmann::json& row);
  // id, version_number, change_summary, created_by, created_at and the two
  // 150-character previews.
  OrderedJson to_dict() const;
  // to_dict plus both texts in full.
  OrderedJson to_detail_dict() const;
};

// One prompt node.
struct NodeInfo {
  std::string id;
  std::string node_key;
  std::string name;
  std::string description;
  std::string category = "generation";
  std::string source;
  std::string output_format = "text";
  std::optional<std::string> contract_module;
  std::optional<std::string> contract_model;
  std::vector<std::string> tags;
  OrderedJson variables = OrderedJson::array();  // as stored; usually a list of entries
  std::optional<std::string> system_file;
  bool is_builtin = false;
  int sort_order = 0;
  std::string template_id;
  std::string active_version_id;
  int version_count = 0;
  std::optional<VersionInfo> active_version;

  static NodeInfo from_row(const nlohmann::json& row);

  // The attached version's texts, or "" when none is attached.
  std::string get_active_system() const;
  std::string get_active_user_template() const;
  // True when the attached version was written by the author.
  bool has_user_edit() const;

  OrderedJson to_dict() const;
  // to_dict plus `system` and `user_template` in full.
  OrderedJson to_detail_dict() const;
};

// One template (a package of nodes).
struct TemplateInfo {
  std::string id;
  std::string name;
  std::string description;
  std::string category = "user";
  std::string version = "1.0.0";
  std::string author;
  std::string icon = "📦";
  std::string color = "#6b7280";
  bool is_builtin = false;
  OrderedJson metadata = OrderedJson::object();
  int node_count = 0;

  static TemplateInfo from_row(const nlohmann::json& row);
  OrderedJson to_dict() const;
};

// One of the seven fixed prompt categories.
struct PromptCategory {
  const char* key;
  const char* name;
  const char* icon;
  const char* color;
  int sort_order;
  const char* description;

  // key, name, icon, description, color, sort_order.
  OrderedJson to_dict() const;
};

// The seven categories in display order.
const std::vector<PromptCategory>& builtin_categories();

// The first `limit` characters of `text` followed by `suffix` when it is
// longer, else the whole text.
std::string preview_text(const std::string& text, std::size_t limit, const std::string& suffix);

}  // namespace vellumor::infrastructure::prompts
