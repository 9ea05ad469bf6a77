/*
 * Builds versions, nodes and templates from database rows and turns them into ordered JSON for
 * display. The from_row functions read columns through the row helpers, which supply the defaults,
 * and the to_dict functions write the keys in a fixed order. A node built from a row has no active
 * version attached; the caller has to set it before the text getters, the previews and the
 * user-edit flag show anything. The detail forms start from the short ones and append the full
 * texts. The table of categories at the end is fixed and does not come from the database.
 */
#include "infrastructure/prompts/library/prompt_records.h"

#include <fmt/format.h>

#include "common/text/code_points.h"
#include "common/text/value_text.h"
#include "infrastructure/prompts/library/row_values.h"

namespace vellumor::infrastructure::prompts {

namespace {

// Both limits count code points, not bytes, so 150 Chinese characters, 450 bytes in UTF-8, still
// fit without a cut.
constexpr std::size_t kVersionPreviewChars = 150;
constexpr std::size_t kNodePreviewChars = 200;

// Keeps the key in the output with a null value when there is no text, so readers can tell "none"
// from an empty text.
OrderedJson optional_text(const std::optional<std::string>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

}  // namespace

// The suffix is not counted against the limit. With a limit of 200, a text of 200 characters comes
// back unchanged, and one of 201 becomes its first 200 plus the suffix.
std::string preview_text(const std::string& text, std::size_t limit, const std::string& suffix) {
  if (text::code_point_length(text) <= limit) return text;
  return text::head(text, limit) + suffix;
}

VersionInfo VersionInfo::from_row(const nlohmann::json& row) {
  VersionInfo version;
  version.id = row_text(row, "id");
  version.node_id = row_text(row, "node_id");
  version.version_number = static_cast<int>(row_int(row, "version_number", 0));
  version.system_prompt = row_text(row, "system_prompt");
  version.user_template = row_text(row, "user_template");
  version.change_summary = row_text(row, "change_summary");
  // The fallback has to be given again here: the assignment replaces the member's initial value,
  // so without it a NULL column would leave an empty author instead of "system".
  version.created_by = row_text(row, "created_by", "system");
  version.created_at = row_text(row, "created_at");
  return version;
}

OrderedJson VersionInfo::to_dict() const {
  auto preview = [](const std::string& text) {
    // The suffix states the length of the whole text, not of the part cut off: a text of 400
    // characters shows its first 150 and then the number 400.
    return preview_text(text, kVersionPreviewChars,
                        fmt::format("... (共 {} 字)", text::code_point_length(text)));
  };
  return OrderedJson{{"id", id},
                     {"version_number", version_number},
                     {"change_summary", change_summary},
                     {"created_by", created_by},
                     {"created_at", created_at},
                     {"system_preview", preview(system_prompt)},
                     {"user_preview", preview(user_template)}};
}

OrderedJson VersionInfo::to_detail_dict() const {
  auto dict = to_dict();
  dict["system_prompt"] = system_prompt;
  dict["user_template"] = user_template;
  return dict;
}

// Fills the columns only and leaves active_version unset, even when active_version_id names one. A
// row from a query without a version_count column gives 0.
NodeInfo NodeInfo::from_row(const nlohmann::json& row) {
  NodeInfo node;
  node.id = row_text(row, "id");
  node.node_key = row_text(row, "node_key");
  node.name = row_text(row, "name");
  node.description = row_text(row, "description");
  node.category = row_text(row, "category", "generation");
  node.source = row_text(row, "source");
  node.output_format = row_text(row, "output_format", "text");
  node.contract_module = row_optional_text(row, "contract_module");
  node.contract_model = row_optional_text(row, "contract_model");
  const OrderedJson tags = parse_json_column(row, "tags", OrderedJson::array());
  // Valid JSON that is not a list leaves the tags empty, and an element that is not a string is
  // converted to text instead of being dropped.
  if (tags.is_array()) {
    for (const auto& tag : tags)
      node.tags.push_back(tag.is_string() ? tag.get<std::string>() : text::str(tag));
  }
  // Taken over without a check of its shape, which is why to_dict tests for a list before walking
  // it.
  node.variables = parse_json_column(row, "variables", OrderedJson::array());
  node.system_file = row_optional_text(row, "system_file");
  node.is_builtin = row_int(row, "is_builtin", 0) != 0;
  node.sort_order = static_cast<int>(row_int(row, "sort_order", 0));
  node.template_id = row_text(row, "template_id");
  node.active_version_id = row_text(row, "active_version_id");
  node.version_count = static_cast<int>(row_int(row, "version_count", 0));
  return node;
}

std::string NodeInfo::get_active_system() const {
  return active_version ? active_version->system_prompt : std::string();
}

std::string NodeInfo::get_active_user_template() const {
  return active_version ? active_version->user_template : std::string();
}

// False also when no version is attached, so the answer means something only after the caller has
// set active_version.
bool NodeInfo::has_user_edit() const {
  return active_version && active_version->created_by == "user";
}

OrderedJson NodeInfo::to_dict() const {
  OrderedJson names = OrderedJson::array();
  if (variables.is_array()) {
    for (const auto& entry : variables) {
      // Each entry adds exactly one name, so both lists keep the same length and index. An entry
      // without a name gives "": [{"name": "a"}, "b"] becomes ["a", ""].
      names.push_back(entry.is_object() && entry.contains("name") ? entry["name"]
                                                                  : OrderedJson(""));
    }
  }
  return OrderedJson{
      {"id", id},
      {"node_key", node_key},
      {"name", name},
      {"description", description},
      {"category", category},
      {"source", source},
      {"output_format", output_format},
      {"contract_module", optional_text(contract_module)},
      {"contract_model", optional_text(contract_model)},
      {"tags", tags},
      {"variables", variables},
      {"variable_names", names},
      {"system_file", optional_text(system_file)},
      {"is_builtin", is_builtin},
      {"sort_order", sort_order},
      {"template_id", template_id},
      {"version_count", version_count},
      {"system_preview", preview_text(get_active_system(), kNodePreviewChars, "...")},
      {"user_template_preview", preview_text(get_active_user_template(), kNodePreviewChars, "...")},
      {"has_user_edit", has_user_edit()}};
}

// Both keys are new to the dict and so come after those of to_dict. The full texts are empty when
// no version is attached.
OrderedJson NodeInfo::to_detail_dict() const {
  auto dict = to_dict();
  dict["system"] = get_active_system();
  dict["user_template"] = get_active_user_template();
  return dict;
}

TemplateInfo TemplateInfo::from_row(const nlohmann::json& row) {
  TemplateInfo info;
  info.id = row_text(row, "id");
  info.name = row_text(row, "name");
  info.description = row_text(row, "description");
  info.category = row_text(row, "category", "user");
  info.version = row_text(row, "version", "1.0.0");
  info.author = row_text(row, "author");
  info.icon = row_text(row, "icon", "📦");
  info.color = row_text(row, "color", "#6b7280");
  info.is_builtin = row_int(row, "is_builtin", 0) != 0;
  info.metadata = parse_json_column(row, "metadata", OrderedJson::object());
  // The parse fallback covers missing or broken JSON only. Valid JSON of another kind, such as
  // "[]", gets through it and is replaced here, so metadata is an object in either case.
  if (!info.metadata.is_object()) info.metadata = OrderedJson::object();
  info.node_count = static_cast<int>(row_int(row, "node_count", 0));
  return info;
}

OrderedJson TemplateInfo::to_dict() const {
  // The JSON library turns a braced list into an object only if each element is a pair that starts
  // with a string; one entry of another form would make the whole result an array.
  return OrderedJson{{"id", id},
                     {"name", name},
                     {"description", description},
                     {"category", category},
                     {"version", version},
                     {"author", author},
                     {"icon", icon},
                     {"color", color},
                     {"is_builtin", is_builtin},
                     {"metadata", metadata},
                     {"node_count", node_count}};
}

OrderedJson PromptCategory::to_dict() const {
  return OrderedJson{{"key", key},     {"name", name},
                     {"icon", icon},   {"description", description},
                     {"color", color}, {"sort_order", sort_order}};
}

// Built on the first call and kept until the program ends, so callers may hold the reference. The
// entries are filled by position in the order of the struct's members, with the description last,
// so reordering those members means reordering each entry too. The sort orders run from 0 to 6 in
// step with the list.
const std::vector<PromptCategory>& builtin_categories() {
  static const std::vector<PromptCategory> kCategories = {
      {"anti-ai", "🛡️ Anti-AI 防御", "🛡️", "#dc2626", 0,
       "七层纵深防御体系：从提示词重构到Token级拦截再到章后审计，系统性消除AI味"},
      {"generation", "✍️ 内容生成", "✍️", "#4f46e5", 1,
       "核心创作引擎：章节正文、场景、对白、节拍流式写作。以'展示而非告知'"
       "为灵魂，拒绝AI味，追求人味叙事。"},
      {"extraction", "🔍 信息提取", "🔎", "#0891b2", 2,
       "基于文学批评视角的结构化文本逆向解析：状态提取、张力评分、叙事同步、文风指纹"},
      {"review", "🔬 审稿质检", "🔬", "#b45309", 3,
       "主编级的人物OOC预警、逻辑自洽与节奏体检。双刀策略：OOC检测+AI味检测。"},
      {"planning", "📐 规划设计", "📋", "#6d28d9", 4,
       "好莱坞三幕剧与英雄之旅结合的宏观及微观拆解：节拍表、幕规划、主线推演、各级摘要"},
      {"world", "🏰 世界设定", "🏰", "#15803d", 5,
       "基于5维度沉浸式框架的Bible知识库构建：完整Bible、世界观、人物群像、地点地图"},
      {"creative", "💡 创意辅助", "💡", "#be185d", 6,
       "打破写作瓶颈，提供高概念推演与潜台词对话重塑、卡文诊断"},
  };
  return kCategories;
}

}  // namespace vellumor::infrastructure::prompts
