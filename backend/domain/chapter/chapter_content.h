#pragma once

#include <cstdint>
#include <string>

namespace vellumor::domain {

// A chapter text that is known to be non-blank. Immutable.
class ChapterContent {
 public:
  // Throws std::invalid_argument "章节正文为空，请先写入正文再保存" for an
  // empty or blank text.
  explicit ChapterContent(std::string raw_text);

  const std::string& raw_text() const { return raw_text_; }
  // Number of code points of the text.
  std::int64_t word_count() const;
  // The whole text up to 50 code points; else its first 50 and "...".
  std::string to_string() const;

  bool operator==(const ChapterContent&) const = default;

 private:
  std::string raw_text_;
};

}  // namespace vellumor::domain
