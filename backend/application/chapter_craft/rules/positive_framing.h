#pragma once

#include <string>
#include <vector>

// The first rule layer against machine-sounding prose: every banned prose
// habit restated as a situation and the action the writer takes in it, so a
// prompt names the wanted behaviour instead of repeating the banned words.
namespace vellumor::application::chapter_craft::rules {

struct FramingRule {
  std::string name;       // the prohibition, the rule's key
  std::string condition;  // the situation
  std::string action;     // what the writer must do in it
  // The first two are rendered: a counter-example ("反例：…") and a
  // suggestion ("建议：…").
  std::vector<std::string> examples;
};

// The eight framing rules, in their fixed order. Constant.
const std::vector<FramingRule>& positive_framing_map();

}  // namespace vellumor::application::chapter_craft::rules
