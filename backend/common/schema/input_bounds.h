#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

// The limits every value taken from a request meets unless its schema sets
// its own: a text member is bounded by its name, an integer by the range the
// program holds it in. Request validation applies them (see
// `ValidateOptions::bounded`); model answers and stored documents are not
// bounded here.
namespace vellumor::schema {

// Lengths in code points.
inline constexpr std::size_t kIdLength = 128;        // ids, slugs, keys of stored rows
inline constexpr std::size_t kNameLength = 200;      // names, titles, labels, kinds
inline constexpr std::size_t kNoteLength = 20000;    // descriptions, notes, summaries
inline constexpr std::size_t kProseLength = 100000;  // chapter text, templates, any other text

// Most code points a text member called `name` may hold. A list of texts is
// bounded by the list's name; texts inside a free-form value by kProseLength.
std::size_t text_bound(std::string_view name);

struct IntegerRange {
  std::int64_t min;
  std::int64_t max;
};

// The range of every integer a request carries. Each one (chapter numbers
// and counts, word targets, orders, time limits) is held as int; the
// database column would take more, the program's fields would wrap.
inline constexpr IntegerRange kIntegerRange{std::numeric_limits<std::int32_t>::min(),
                                            std::numeric_limits<std::int32_t>::max()};

}  // namespace vellumor::schema
