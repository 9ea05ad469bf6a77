/*
 * Cuts a genre label into its first level and the remaining levels, trying the separators in a
 * fixed order and using just one of them.
 */
#include "application/taxonomy/genre_label.h"

#include <vector>

#include "common/text/unicode.h"

namespace vellumor::application {

std::pair<std::string, std::string> split_genre_label(std::string_view genre_label) {
  static constexpr std::string_view kSeparators[] = {"/", "／", "-", "—", ">", "→"};
  std::string label = text::strip(genre_label);
  if (label.empty()) return {"", ""};
  for (std::string_view separator : kSeparators) {
    if (label.find(separator) == std::string::npos) continue;
    std::vector<std::string> parts;
    for (const auto& piece : text::split(label, separator)) {
      std::string part = text::strip(piece);
      if (!part.empty()) parts.push_back(std::move(part));
    }
    // Reached when the label holds nothing but separators, such as "/".
    if (parts.empty()) return {"", ""};
    std::string first = std::move(parts.front());
    parts.erase(parts.begin());
    // "a/b/c" gives ("a", "b / c"), and "a/" gives ("a", "") because the empty piece was dropped.
    return {std::move(first), text::join(parts, " / ")};
  }
  return {label, ""};
}

}  // namespace vellumor::application
