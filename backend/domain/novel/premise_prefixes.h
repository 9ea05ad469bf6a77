#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vellumor::domain {

// The premise without what the server once put in front of it: a
// structure-planning block ("【系统内部·叙事结构规划…" up to the first blank
// line) and a generated genre line ("【类型：…" or "【世界观基调：…" within the
// first 120 characters, up to the first blank line). The text comes back
// trimmed; a prefix without a blank line after it stays. Absent is empty.
std::string strip_generated_premise_prefixes(std::optional<std::string_view> premise);

}  // namespace vellumor::domain
