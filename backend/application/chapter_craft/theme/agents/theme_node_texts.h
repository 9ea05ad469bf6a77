#pragma once

#include <string>
#include <vector>

// The prompt-library nodes that carry the built-in genres' runtime texts:
// per genre "theme-<key>-system_persona", "-writing_rules" and
// "-ctx_<directive field>", each with the agent's built-in text as its system
// text. tools/theme_nodes writes them into the prompt packages; a test keeps
// the shipped files equal to these.
namespace vellumor::application::chapter_craft {

struct ThemeNodeText {
  std::string node_key;
  std::string name;
  std::string description;
  std::string system;  // the built-in text, no trailing line feed
  int sort_order = 0;
};

// Eleven genres in discovery order, seven nodes each.
std::vector<ThemeNodeText> builtin_theme_node_texts();

// The node's package.yaml (category "creative", source "builtin").
std::string theme_node_package_yaml(const ThemeNodeText& node);

}  // namespace vellumor::application::chapter_craft
