#pragma once

#include <string_view>

namespace vellumor::application::chapter_craft {

// The header a writer may put in front of an outline excerpt that a beat
// must carry out; the beat merge drops such a header line from the
// descriptions it merges.
inline constexpr std::string_view OUTLINE_OBLIGATION_PREFIX =
    "【章纲节选·须落实】以下要点必须写入正文（可合理扩写，不得跳过核心因果；人物姓名须与 Bible "
    "一致）：\n";

// The bracketed head of OUTLINE_OBLIGATION_PREFIX, which marks such a line.
inline constexpr std::string_view kObligationPrefixHead = OUTLINE_OBLIGATION_PREFIX.substr(
    0, OUTLINE_OBLIGATION_PREFIX.find("】") + std::string_view("】").size());
static_assert(kObligationPrefixHead == "【章纲节选·须落实】");

}  // namespace vellumor::application::chapter_craft
