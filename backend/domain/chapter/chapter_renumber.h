#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

// The one rule by which a stored chapter reference follows a chapter delete:
// later chapters move down by one, a reference to the deleted chapter moves
// to the chapter before it (never below 1), earlier ones stay. The chapter
// store applies it to numbered columns; callers apply it to chapter numbers
// inside stored JSON with renumber_chapter_integers_in_json.
namespace vellumor::domain {

// One chapter delete.
struct ChapterRenumberSpec {
  std::string novel_id;
  std::int64_t deleted_chapter_number = 0;

  // n > d: n - 1; n == d: max(1, d - 1); n < d: n.
  std::int64_t shift_chapter_ref(std::int64_t chapter_number) const;
  // nullopt stays nullopt; anything else as shift_chapter_ref.
  std::optional<std::int64_t> shift_optional_chapter_ref(
      std::optional<std::int64_t> chapter_number) const;
};

// JSON keys whose integer values are chapter numbers.
inline constexpr std::array<std::string_view, 14> kDefaultChapterIntegerJsonKeys = {
    "chapter",
    "chapter_number",
    "current_chapter",
    "first_appearance",
    "planted_in_chapter",
    "target_chapter_start",
    "target_chapter_end",
    "consumed_at_chapter",
    "resolved_in_chapter",
    "last_updated_chapter",
    "estimated_chapter_start",
    "estimated_chapter_end",
    "resolve_chapter_window",
    "suggested_resolve_chapter",
};

// A copy of `value` in which every integer stored directly under one of
// `keys`, in objects at any depth (arrays included), is shifted by `spec`.
// Booleans, reals (5.0 stays 5.0) and integers that are not directly under
// such a key are left alone; object key order is kept. The input is not
// changed.
nlohmann::ordered_json renumber_chapter_integers_in_json(
    const nlohmann::ordered_json& value, const ChapterRenumberSpec& spec,
    std::span<const std::string_view> keys = kDefaultChapterIntegerJsonKeys);
nlohmann::json renumber_chapter_integers_in_json(
    const nlohmann::json& value, const ChapterRenumberSpec& spec,
    std::span<const std::string_view> keys = kDefaultChapterIntegerJsonKeys);

}  // namespace vellumor::domain
