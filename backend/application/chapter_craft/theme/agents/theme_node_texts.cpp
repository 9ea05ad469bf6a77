/*
 * Turns the built-in genre agents into prompt-library nodes and writes a node's package
 * description as YAML. For each agent in the discovery table, every row of the method table gives
 * one node: the row supplies the key suffix and labels, and the agent supplies the text. The two
 * functions meet only in ThemeNodeText, and the YAML leaves out the node's system text.
 */
#include "application/chapter_craft/theme/agents/theme_node_texts.h"

#include <nlohmann/json.hpp>

#include "application/chapter_craft/theme/theme_agent_registry.h"
#include "common/text/unicode.h"

namespace vellumor::application::chapter_craft {
namespace {

// The method name serves twice: as the suffix of the node key and as the selector in
// theme_built_in_text.
struct ThemeNodeMethod {
  const char* method;
  const char* label;
  const char* purpose;
};

constexpr ThemeNodeMethod kThemeNodeMethods[] = {
    {"system_persona", "写作人设", "章节上下文中的题材作家人设"},
    {"writing_rules", "写作规则", "题材专项写作规则，一行一条"},
    {"ctx_world_rules", "世界观规则", "章节上下文【世界观规则】段"},
    {"ctx_atmosphere", "氛围基调", "章节上下文【氛围基调】段"},
    {"ctx_taboos", "题材禁忌", "章节上下文【题材禁忌】段"},
    {"ctx_tropes_to_use", "推荐叙事手法", "章节上下文【推荐叙事手法】段"},
    {"ctx_tropes_to_avoid", "应避免的套路", "章节上下文【应避免的套路】段"},
};

// Sorted after every other built-in node, genre by genre.
constexpr int kFirstThemeSortOrder = 2000;

std::string theme_built_in_text(const ThemeAgent& agent, const std::string& method) {
  if (method == "system_persona") return agent.get_system_persona();
  if (method == "writing_rules") return text::join(agent.get_writing_rules(), "\n");
  // The directives are asked for with an empty outline and chapter 0, so the node holds a text
  // that is not tied to any chapter.
  const ThemeDirectives directives = agent.get_context_directives("", 0, "");
  if (method == "ctx_world_rules") return directives.world_rules;
  if (method == "ctx_atmosphere") return directives.atmosphere;
  if (method == "ctx_taboos") return directives.taboos;
  if (method == "ctx_tropes_to_use") return directives.tropes_to_use;
  // This last return takes any name not matched above, so a new row in kThemeNodeMethods needs its
  // own branch or it would get the tropes to avoid.
  return directives.tropes_to_avoid;
}

// A YAML double-quoted scalar: JSON's string form is one.
std::string theme_yaml_quoted(const std::string& value) { return nlohmann::json(value).dump(); }

}  // namespace

std::vector<ThemeNodeText> builtin_theme_node_texts() {
  // The texts come from the agents themselves, whatever their reader: only
  // the built-in operations are read here.
  std::vector<ThemeNodeText> nodes;
  // The counter runs on across genres: the first takes 2000 to 2006, the second 2007 to 2013.
  // Adding a method or a genre in the middle shifts all later numbers.
  int sort_order = kFirstThemeSortOrder;
  for (const auto& row : builtin_theme_agent_discovery_table()) {
    const auto agent =
        row.make([](const std::string&, const std::string&) { return std::string(); });
    for (const auto& method : kThemeNodeMethods) {
      nodes.push_back({"theme-" + agent->genre_key() + "-" + method.method,
                       agent->genre_name() + "题材·" + method.label,
                       agent->genre_name() + "题材的" + method.purpose +
                           "（题材 Agent 运行时读取，编辑后下一章生效）",
                       theme_built_in_text(*agent, method.method), sort_order++});
    }
  }
  return nodes;
}

std::string theme_node_package_yaml(const ThemeNodeText& node) {
  // The key is written unquoted, so it must stay a plain YAML scalar. Name and description are
  // quoted because they carry free text.
  return "id: " + node.node_key + "\n" + "name: " + theme_yaml_quoted(node.name) + "\n" +
         "description: " + theme_yaml_quoted(node.description) + "\n" +
         "category: creative\n"
         "source: builtin\n"
         "output_format: text\n"
         "sort_order: " +
         std::to_string(node.sort_order) + "\n" +
         "tags:\n"
         "  - \"题材\"\n";
}

}  // namespace vellumor::application::chapter_craft
