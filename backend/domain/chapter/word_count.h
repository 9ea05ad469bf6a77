#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace vellumor::domain {

// The length of a chapter or book by text::count_words. Immutable.
class WordCount {
 public:
  // Throws std::invalid_argument "字数不能为负数，请刷新后重试".
  explicit WordCount(std::int64_t value);

  std::int64_t value() const { return value_; }
  // The decimal number.
  std::string to_string() const { return std::to_string(value_); }

  WordCount operator+(const WordCount& other) const { return WordCount(value_ + other.value_); }
  auto operator<=>(const WordCount&) const = default;

 private:
  std::int64_t value_;
};

}  // namespace vellumor::domain

template <>
struct std::hash<vellumor::domain::WordCount> {
  std::size_t operator()(const vellumor::domain::WordCount& count) const {
    return std::hash<std::int64_t>{}(count.value());
  }
};
