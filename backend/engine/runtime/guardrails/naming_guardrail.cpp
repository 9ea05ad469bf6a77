/*
 * Checks character names against fixed character tables and draws replacement suggestions from
 * similar tables. check() applies up to three rules to each name, depending on the era, and lowers
 * one score shared by the whole cast. suggest_name() combines surnames and given-name characters
 * using a random engine that the process shares under a mutex. The suggestion tables have no
 * character in common with the over-used surnames or the modern-sounding characters, so suggested
 * names don't trigger those two rules; edits to the tables should preserve that.
 */
#include "engine/runtime/guardrails/naming_guardrail.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <random>

#include "common/text/code_points.h"
#include "common/text/unicode.h"

namespace vellumor::engine::guardrails {
namespace {

// Tested against a name's first code point only.
constexpr std::u32string_view kClicheSurnames = U"刘吴周张李杨林王赵陈";
constexpr std::array<std::string_view, 16> kCompoundSurnames = {
    "诸葛", "司马", "慕容", "东方", "独孤", "令狐", "轩辕", "上官",
    "欧阳", "南宫", "皇甫", "公孙", "西门", "端木", "赫连", "尉迟"};
// Entries listed twice are drawn twice as often.
constexpr std::u32string_view kAncientMale = U"渊逸轩霖昊墨辰煜凌尘铮厉奕恒骞珏铮熙澈珩";
constexpr std::u32string_view kAncientFemale = U"婉清若霜芸璃萱澜霜霓绮芷莲琴蝶蓉芙月雪灵";
// Tested against the whole name, surname included.
constexpr std::u32string_view kModernChars = U"伟军刚勇华国帅平建强志敏文明民洋浩磊鑫静";
constexpr std::u32string_view kOtherSurnames = U"苏沈顾陆裴秦萧楚江谢";
constexpr std::u32string_view kModernSuggestionChars = U"晨悦霖然轩";

// The one random source of name suggestions, shared by the process.
std::mt19937& random_source(std::unique_lock<std::mutex>& lock) {
  static std::mt19937 engine{std::random_device{}()};
  static std::mutex mutex;
  lock = std::unique_lock<std::mutex>(mutex);
  return engine;
}

}  // namespace

std::string NamingViolation::type_name() const {
  static const std::map<std::string, std::string, std::less<>> kNames = {
      {"cliche_surname", "俗套姓氏"},
      {"era_mismatch", "时代背景不匹配"},
      {"missing_compound_surname", "建议使用复姓"}};
  auto found = kNames.find(violation_type);
  return found == kNames.end() ? violation_type : found->second;
}

NamingResult NamingGuardrail::check(const std::vector<std::string>& character_names,
                                    std::string_view era) const {
  NamingResult result;
  auto& out = result.violations;
  for (const auto& name : character_names) {
    // An empty name has no surname to read, so it is skipped without a finding.
    if (name.empty()) continue;
    std::u32string chars = text::to_u32(name);
    if (kClicheSurnames.find(chars[0]) != std::u32string_view::npos) {
      out.push_back({"cliche_surname", 0.3, name,
                     "姓氏'" + text::to_utf8(chars[0]) + "'过于常见，考虑使用更有个性的姓氏"});
    }
    if (era == "ancient" || era == "mixed") {
      for (char32_t c : chars) {
        if (kModernChars.find(c) != std::u32string_view::npos) {
          out.push_back({"era_mismatch", 0.5, name,
                         "名字中的'" + text::to_utf8(c) + "'偏现代感，与古风背景不太匹配"});
          // One modern character is enough; further ones in the same name add no finding.
          break;
        }
      }
    }
    // Length is counted in code points, not bytes. A two-character name that is itself a compound
    // surname, such as 诸葛, is exempt.
    if (era == "ancient" && chars.size() == 2 &&
        std::none_of(kCompoundSurnames.begin(), kCompoundSurnames.end(),
                     [&](std::string_view surname) { return text::starts_with(name, surname); })) {
      out.push_back({"missing_compound_surname", 0.2, name,
                     "两字名辨识度较低，可考虑复姓如诸葛、司马、慕容+名"});
    }
  }
  double severities = 0.0;
  for (const auto& violation : out) severities += violation.severity;
  // Severities add up over the cast and are not averaged, so long lists can score lower. 张伟 in an
  // ancient setting breaks all three rules: 0.3 + 0.5 + 0.2 = 1.0, for a score of 0.9.
  result.score = out.empty() ? 1.0 : std::max(0.0, 1.0 - 0.1 * severities);
  return result;
}

std::vector<std::string> NamingGuardrail::suggest_name(std::string_view era,
                                                       std::string_view gender) const {
  // Any gender other than 女 uses the male table.
  std::u32string_view given = gender == "女" ? kAncientFemale : kAncientMale;
  std::unique_lock<std::mutex> lock;
  std::mt19937& random = random_source(lock);
  auto pick = [&](std::size_t count) {
    // `count` must be at least 1: with 0 the subtraction wraps round and the index would run far
    // outside the table.
    return std::uniform_int_distribution<std::size_t>(0, count - 1)(random);
  };
  std::vector<std::string> names;
  for (int index = 0; index < 5; ++index) {
    // In an ancient setting about 40% of the names take a compound surname; other eras skip this
    // draw.
    bool compound =
        era == "ancient" && std::uniform_real_distribution<double>(0.0, 1.0)(random) > 0.6;
    if (compound) {
      names.push_back(std::string(kCompoundSurnames[pick(kCompoundSurnames.size())]) +
                      text::to_utf8(given[pick(given.size())]));
    } else {
      // Outside the ancient era the given character ignores gender. Draws are independent, so the
      // five names may repeat.
      std::u32string_view chars = era == "ancient" ? given : kModernSuggestionChars;
      names.push_back(text::to_utf8(kOtherSurnames[pick(kOtherSurnames.size())]) +
                      text::to_utf8(chars[pick(chars.size())]));
    }
  }
  return names;
}

}  // namespace vellumor::engine::guardrails
