/*
 * Rewrites chapter numbers after one chapter is deleted, singly or throughout a JSON tree. Both
 * public overloads go through the walk template, which rebuilds the tree and passes integers under
 * the chosen keys to the shift rule. Apply it once per delete: with chapter 5 deleted, 7 becomes
 * 6, and a second pass would make it 5.
 */
#include "domain/chapter/chapter_renumber.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

namespace vellumor::domain {
namespace {

template <class Json>
Json shifted_integer(const Json& number, const ChapterRenumberSpec& spec) {
  // An unsigned value beyond the signed range is certainly above the deleted
  // number, so it simply moves down by one.
  if (number.is_number_unsigned()) {
    const auto unsigned_value = number.template get<std::uint64_t>();
    // Read as signed, such a value would turn negative and wrongly count as an earlier chapter.
    if (unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Json(unsigned_value - 1);
    }
  }
  return Json(spec.shift_chapter_ref(number.template get<std::int64_t>()));
}

// Returns the same JSON type it is given, so ordered input keeps its key order.
template <class Json>
Json walk(const Json& value, const ChapterRenumberSpec& spec,
          std::span<const std::string_view> keys) {
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      const bool chapter_key = std::find(keys.begin(), keys.end(), it.key()) != keys.end();
      // The key counts only for an integer directly under it. An array such as {"chapter": [7, 8]}
      // goes to the recursive call, where its bare numbers stay as they are, though objects inside
      // it are still searched.
      if (chapter_key && it.value().is_number_integer()) {
        out[it.key()] = shifted_integer(it.value(), spec);
      } else {
        out[it.key()] = walk(it.value(), spec, keys);
      }
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& element : value) out.push_back(walk(element, spec, keys));
    return out;
  }
  return value;
}

}  // namespace

// With chapter 5 deleted, 7 gives 6, 5 gives 4 and 4 stays. With chapter 1 deleted, both 1 and 2
// give 1, because the reference moves to the new first chapter.
std::int64_t ChapterRenumberSpec::shift_chapter_ref(std::int64_t chapter_number) const {
  if (chapter_number > deleted_chapter_number) return chapter_number - 1;
  if (chapter_number == deleted_chapter_number) {
    return std::max<std::int64_t>(1, deleted_chapter_number - 1);
  }
  return chapter_number;
}

std::optional<std::int64_t> ChapterRenumberSpec::shift_optional_chapter_ref(
    std::optional<std::int64_t> chapter_number) const {
  if (!chapter_number) return std::nullopt;
  return shift_chapter_ref(*chapter_number);
}

nlohmann::ordered_json renumber_chapter_integers_in_json(const nlohmann::ordered_json& value,
                                                         const ChapterRenumberSpec& spec,
                                                         std::span<const std::string_view> keys) {
  return walk(value, spec, keys);
}

nlohmann::json renumber_chapter_integers_in_json(const nlohmann::json& value,
                                                 const ChapterRenumberSpec& spec,
                                                 std::span<const std::string_view> keys) {
  return walk(value, spec, keys);
}

}  // namespace vellumor::domain
