#include "application/indexing/indexing_checks.h"

#include <stdexcept>

#include "application/novels/novel_id_rules.h"
#include "common/text/unicode.h"
#include "common/text/whole_message.h"

namespace vellumor::application::indexing {

void require_novel_id(const std::string& novel_id) {
  if (novel_id.empty())
    throw vellumor::text::InvalidArgument(
        "书的编号为空：请求没有指明是哪本书，请从书库重新打开这本书后再试");
  // Any id a book may have is indexed (its collection name is derived
  // safely); one that no book may have (a path, a control character) is not.
  if (new_novel_id_problem(novel_id))
    throw vellumor::text::InvalidArgument("书的编号「" + novel_id +
                                          "」无效，请从书库重新打开这本书后再试");
}

bool is_indexable_novel_id(const std::string& novel_id) {
  return !novel_id.empty() && !new_novel_id_problem(novel_id);
}

void require_chapter_number(int chapter_number) {
  if (chapter_number < 1)
    throw vellumor::text::InvalidArgument("章节号须从 1 起，请选择一个已有的章节后再试");
}

void require_text(const std::string& text, const char* message) {
  if (text::strip(text).empty()) throw vellumor::text::InvalidArgument(message);
}

}  // namespace vellumor::application::indexing
