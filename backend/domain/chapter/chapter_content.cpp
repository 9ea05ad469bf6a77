/*
 * Wraps a chapter text that has passed a blank check, and derives its length and a short preview.
 */
#include "domain/chapter/chapter_content.h"

#include <stdexcept>
#include <utility>

#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "common/text/whole_message.h"
#include "common/text/word_count.h"

namespace vellumor::domain {
namespace {

constexpr std::size_t kPreviewLength = 50;

}  // namespace

ChapterContent::ChapterContent(std::string raw_text) : raw_text_(std::move(raw_text)) {
  // Reads the member because the parameter has already been moved from.
  if (text::is_blank(raw_text_))
    throw vellumor::text::InvalidArgument("章节正文为空，请先写入正文再保存");
}

std::int64_t ChapterContent::word_count() const { return text::count_words(raw_text_); }

// Counts code points, not bytes, so a multi-byte character is never cut.
std::string ChapterContent::to_string() const {
  if (text::code_point_length(raw_text_) <= kPreviewLength) return raw_text_;
  return text::head(raw_text_, kPreviewLength) + "...";
}

}  // namespace vellumor::domain
