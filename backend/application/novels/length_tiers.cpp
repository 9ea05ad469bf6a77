/*
 * Turns a tier or explicit counts into a book's chapter count and chapter length, writes the
 * planning block from such numbers, and reads genre and world tone back out of a premise. Both
 * branches of resolve_v1_length_params clamp the chapter length to the shared range. Nothing is
 * kept between calls except constant tiers and compiled patterns.
 */
#include "application/novels/length_tiers.h"

#include <algorithm>

#include <fmt/format.h>

#include "application/novels/chapter_target_limits.h"
#include "common/text/code_points.h"
#include "common/text/regex.h"
#include "common/text/unicode.h"
#include "common/text/value_text.h"

namespace vellumor::application {

namespace {

constexpr LengthTier kTiers[] = {
    {"short", "短篇快穿 / 脑洞文", 300000, 2000},
    {"standard", "标准商业连载", 1000000, 2000},
    {"epic", "宏大史诗巨著", 3000000, 2000},
};

// Rounds up for a non-negative numerator and a positive denominator: 1000000 words at 3000 each
// give 334 chapters, not 333.
int ceil_div(long long numerator, long long denominator) {
  return static_cast<int>((numerator + denominator - 1) / denominator);
}

}  // namespace

int clamp_chapter_target_words(double words) {
  const double truncated = words < 0 ? -static_cast<double>(static_cast<long long>(-words))
                                     : static_cast<double>(static_cast<long long>(words));
  // Clamping while still a double keeps large values from overflowing int: 1999.9 gives 1999, 120
  // gives 500, 1e6 gives 20000.
  return static_cast<int>(
      std::clamp<double>(truncated, CHAPTER_TARGET_WORDS_MIN, CHAPTER_TARGET_WORDS_MAX));
}

const LengthTier* find_length_tier(std::string_view key) {
  for (const auto& tier : kTiers) {
    if (tier.key == key) return &tier;
  }
  return nullptr;
}

LengthParams resolve_v1_length_params(std::optional<std::string_view> length_tier,
                                      std::optional<int> target_chapters,
                                      std::optional<int> target_words_per_chapter) {
  // A missing tier becomes an empty key, which matches no tier and so falls through to the
  // explicit counts.
  const std::string key = length_tier ? text::to_lower(text::strip(*length_tier)) : std::string();
  LengthParams params;
  if (const LengthTier* tier = find_length_tier(key)) {
    int words = target_words_per_chapter && *target_words_per_chapter > 0
                    ? *target_words_per_chapter
                    : tier->default_chapter_words;
    params.words_per_chapter = clamp_chapter_target_words(words);
    // Divides by the clamped length, so "short" with 100 words asked gives 300000 / 500 = 600
    // chapters. The caller's target_chapters is ignored here.
    params.target_chapters =
        std::max(1, ceil_div(tier->approx_total_words, params.words_per_chapter));
    params.tier = key;
    return params;
  }
  // Zero and negative counts are treated as not given.
  params.target_chapters = target_chapters && *target_chapters > 0 ? *target_chapters : 100;
  params.words_per_chapter = clamp_chapter_target_words(
      target_words_per_chapter && *target_words_per_chapter > 0 ? *target_words_per_chapter : 2500);
  return params;
}

std::string build_v1_structure_black_box_hint(std::string_view tier_key, int target_chapters,
                                              int words_per_chapter) {
  const long long approx_book = static_cast<long long>(target_chapters) * words_per_chapter;
  // One volume per started hundred chapters, at most 5: 150 chapters give 2 volumes of 75, 1500
  // give 5 of 300.
  const int vols = std::min(5, std::max(1, (target_chapters + 99) / 100));
  const int ch_per_vol = std::max(1, ceil_div(target_chapters, vols));
  std::string tier_label;
  // The key must match exactly, as it is not trimmed or lower-cased here; an unknown one just
  // leaves the label out.
  if (const LengthTier* tier = find_length_tier(tier_key))
    tier_label = fmt::format("（体量档：{}）", tier->label_zh);
  return fmt::format(
      "【系统内部·叙事结构规划{}（勿向读者展示本段标题与标签）】\n"
      "规划目标体量：约 {} 字；目标分章约 {} 章；每章写作目标约 {} 字。\n"
      "宏观节奏：建议按约 {} 卷推进，每卷大致 {} 章量级；每卷宜安排 2～3 "
      "个大高潮节点（幕级转折），卷末留强钩子。\n"
      "骨架：采用「目标—阻力—转折—结果」的动态节奏在章内落地；长篇层面按作者梗概、题材赛道和世界规"
      "则自然推进，不预设固定神话旅程。\n"
      "写作约束：避免用空话凑字；每章应完成可指认的情节推进或人物关系变化，环境/"
      "对白需服务于冲突与信息增量。",
      tier_label, text::thousands(static_cast<std::int64_t>(approx_book)), target_chapters,
      words_per_chapter, vols, ch_per_vol);
}

GenreWorld parse_genre_world_from_premise(std::string_view premise) {
  static const text::Regex kBoth(
      R"(【类型：\s*([^】；]+?)\s*[；;]\s*世界观基调：\s*([^】]+?)\s*】)");
  static const text::Regex kGenreOnly(R"(【类型：\s*([^】]+?)\s*】)");
  static const text::Regex kPlain(
      R"(类型：\s*([^\n；;]+?)\s*[；;]\s*世界观基调：\s*([^\n]+?)\s*(?:\n|$))");
  const std::string text = text::strip(premise);
  if (text.empty()) return {};
  // The order matters: kGenreOnly would also match the full form and take the world tone into the
  // genre, and kPlain would keep the closing 】 in the tone.
  if (auto match = kBoth.search(text))
    return {text::strip(match->group(1)), text::strip(match->group(2))};
  if (auto match = kGenreOnly.search(text)) return {text::strip(match->group(1)), ""};
  if (auto match = kPlain.search(text))
    return {text::strip(match->group(1)), text::strip(match->group(2))};
  return {};
}

}  // namespace vellumor::application
