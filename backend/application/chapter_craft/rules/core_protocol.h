#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "application/chapter_craft/rules/positive_framing.h"

// The second rule layer: the five laws P1 to P5, and the rendering of the
// first two layers as the behaviour protocol's lines.
namespace vellumor::application::chapter_craft::rules {

// The protocol text before the P3 habit line (from the core-protocol heading
// through P3's fixed lines), without a trailing line feed. Constant.
const std::string& core_protocol_head();

// The protocol text after the P3 habit line: P4, P5 and the replacement
// strategy of the framing map (R1 to R8), ending with the empty line after
// the last rule. Constant.
const std::string& core_protocol_tail();

// The P3 content line naming each character's nervous habit.
std::string nervous_habits_line(std::string_view nervous_habits);

// The replacement-strategy lines of `rules`: per rule with a condition and an
// action, "R<n>. 场景：…", "    动作：…", the first two examples and an
// empty line (n counts every rule of the list, rendered or not).
std::vector<std::string> replacement_strategy_lines(const std::vector<FramingRule>& rules);

}  // namespace vellumor::application::chapter_craft::rules
