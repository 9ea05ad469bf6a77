#include "application/novels/novel_id_rules.h"

#include "common/text/code_points.h"
#include "common/text/unicode.h"

namespace vellumor::application {

namespace {

bool is_control(char32_t code_point) {
  return code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F);
}

}  // namespace

std::optional<std::string> new_novel_id_problem(std::string_view novel_id) {
  if (text::is_blank(novel_id)) return std::string(kNovelIdEmpty);
  // "." alone names the current folder in a draft path, and a browser drops
  // it from every request path, so such a book could never be opened or deleted.
  if (novel_id == "." || novel_id.find('/') != std::string_view::npos ||
      novel_id.find('\\') != std::string_view::npos ||
      novel_id.find("..") != std::string_view::npos) {
    return std::string(kNovelIdUnsafe);
  }
  std::size_t length = 0;
  for (std::size_t offset = 0; offset < novel_id.size();) {
    if (is_control(text::decode_next(novel_id, offset))) return std::string(kNovelIdUnsafe);
    ++length;
  }
  if (length > kMaxNovelIdLength) return std::string(kNovelIdTooLong);
  return std::nullopt;
}

}  // namespace vellumor::application
