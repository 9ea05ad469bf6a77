/*
 * Stores header fields in one vector and finds them by a linear scan that ignores case. Replacing
 * a field is a removal of every match followed by an append, so the new one lands at the end.
 */
#include "interfaces/http/headers.h"

#include <algorithm>

namespace vellumor::http {

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t idx = 0; idx < a.size(); ++idx) {
    // The cast matters: std::tolower is undefined for a negative char, which bytes above 127 can
    // be.
    const auto lower_a = std::tolower(static_cast<unsigned char>(a[idx]));
    const auto lower_b = std::tolower(static_cast<unsigned char>(b[idx]));
    if (lower_a != lower_b) return false;
  }
  return true;
}

std::optional<std::string_view> Headers::find(std::string_view name) const {
  for (const Entry& entry : entries_) {
    // The view points into the stored entry, so it holds only until the fields are changed.
    if (equals_ignore_case(entry.first, name)) return std::string_view(entry.second);
  }
  return std::nullopt;
}

std::string Headers::get(std::string_view name) const {
  const auto value = find(name);
  return value ? std::string(*value) : std::string();
}

void Headers::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  entries_.emplace_back(std::string(name), std::string(value));
}

void Headers::remove(std::string_view name) {
  entries_.erase(
      std::remove_if(entries_.begin(), entries_.end(),
                     [&](const Entry& entry) { return equals_ignore_case(entry.first, name); }),
      entries_.end());
}

}  // namespace vellumor::http
