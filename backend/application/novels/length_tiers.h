#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "domain/novel/premise_prefixes.h"

// Book length tiers, from which a new book's chapter count is derived when
// the author picks a tier instead of a count, and the server-generated premise
// prefixes (structure-planning block, genre line).
namespace vellumor::application {

struct LengthTier {
  std::string_view key;
  std::string_view label_zh;
  int approx_total_words;
  int default_chapter_words;
};

// "short", "standard", "epic", in this order.
const LengthTier* find_length_tier(std::string_view key);

struct LengthParams {
  int target_chapters = 100;
  int words_per_chapter = 2500;
  std::optional<std::string> tier;  // the normalised tier, when one applied
};

LengthParams resolve_v1_length_params(std::optional<std::string_view> length_tier,
                                      std::optional<int> target_chapters,
                                      std::optional<int> target_words_per_chapter);

// The structure-planning block that a stored premise may carry in front.
std::string build_v1_structure_black_box_hint(std::string_view tier_key, int target_chapters,
                                              int words_per_chapter);

// The premise without the structure-planning block and the genre line.
using domain::strip_generated_premise_prefixes;
inline std::string strip_v1_structure_black_box_hint(std::optional<std::string_view> premise) {
  return strip_generated_premise_prefixes(premise);
}

struct GenreWorld {
  std::string genre;
  std::string world_tone;
};

// Reads 【类型：…；世界观基调：…】 (or its plain or genre-only forms) back out.
GenreWorld parse_genre_world_from_premise(std::string_view premise);

}  // namespace vellumor::application
