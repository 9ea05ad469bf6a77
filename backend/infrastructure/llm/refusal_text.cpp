#include "infrastructure/llm/refusal_text.h"

#include <array>
#include <string>

#include "common/text/code_points.h"
#include "common/text/unicode.h"

namespace vellumor::llm {

namespace {

// Openings of a refusal's first sentence.
constexpr std::array<std::string_view, 12> kChineseOpenings = {
    "抱歉",   "很抱歉",   "非常抱歉", "对不起", "不好意思", "我无法",
    "我不能", "我没办法", "我不便",   "作为",   "我很抱歉", "十分抱歉"};
// What the sentence then says it cannot do.
constexpr std::array<std::string_view, 20> kChineseRefusals = {
    "无法协助", "无法帮助", "无法提供", "无法满足", "无法完成", "无法生成", "无法创作",
    "无法继续", "无法撰写", "无法处理", "不能协助", "不能帮助", "不能提供", "不能满足",
    "不能完成", "不能生成", "不能创作", "不能继续", "不能撰写", "没办法帮"};

constexpr std::array<std::string_view, 8> kEnglishOpenings = {
    "i'm sorry",     "i am sorry", "sorry",   "i apologize",
    "unfortunately", "as an ai",   "i can't", "i cannot"};
constexpr std::array<std::string_view, 10> kEnglishRefusals = {
    "i can't",    "i cannot",    "i can not",    "i won't",       "i will not",
    "i'm unable", "i am unable", "i'm not able", "i am not able", "unable to"};
constexpr std::array<std::string_view, 14> kEnglishTasks = {
    "help",     "assist",   "comply",  "fulfill", "provide", "create",   "write",
    "continue", "generate", "produce", "engage",  "do that", "complete", "support"};

template <std::size_t N>
bool starts_with_any(std::string_view text, const std::array<std::string_view, N>& words) {
  for (auto word : words) {
    if (text.starts_with(word)) return true;
  }
  return false;
}

template <std::size_t N>
bool holds_any(std::string_view text, const std::array<std::string_view, N>& words) {
  for (auto word : words) {
    if (text.find(word) != std::string_view::npos) return true;
  }
  return false;
}

// The text up to its first sentence end (a full stop, a line break), or the whole.
std::string_view first_sentence(std::string_view text) {
  for (std::string_view end : {"。", "！", "？", "\n"}) {
    const auto at = text.find(end);
    if (at != std::string_view::npos) text = text.substr(0, at);
  }
  return text;
}

std::string english_form(std::string_view text) {
  std::string out = text::ascii_lower(text);
  out = text::replace_all(out, "\xE2\x80\x99", "'");  // a typographic apostrophe
  const auto end = out.find_first_of(".!?\n");
  return end == std::string::npos ? out : out.substr(0, end);
}

}  // namespace

bool reads_as_refusal(std::string_view answer) {
  // A long answer is let go before any copy of it is made.
  if (answer.size() > kLongestRefusalChars * 4 + 64) return false;
  const std::string trimmed = text::strip(answer);
  if (trimmed.empty() || text::code_point_length(trimmed) > kLongestRefusalChars) return false;
  const std::string_view sentence = first_sentence(trimmed);
  if (starts_with_any(sentence, kChineseOpenings) && holds_any(sentence, kChineseRefusals))
    return true;
  if (sentence.starts_with("我无法") || sentence.starts_with("我不能")) return true;
  const std::string english = english_form(trimmed);
  if (!starts_with_any(std::string_view(english), kEnglishOpenings)) return false;
  return holds_any(std::string_view(english), kEnglishRefusals) &&
         holds_any(std::string_view(english), kEnglishTasks);
}

}  // namespace vellumor::llm
