#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumor::http {

// HTTP header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  // The first value of `name`, or nullopt.
  std::optional<std::string_view> find(std::string_view name) const;
  // The first value of `name`, or an empty text.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const { return find(name).has_value(); }

  // Replaces every field of that name by one.
  void set(std::string_view name, std::string_view value);
  // Adds a field, keeping existing ones of the same name.
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);

  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// ASCII case-insensitive comparison, for header names and tokens.
bool equals_ignore_case(std::string_view a, std::string_view b);

}  // namespace vellumor::http
