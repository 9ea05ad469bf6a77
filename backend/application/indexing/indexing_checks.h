#pragma once

#include <string>

// Argument checks shared by the indexing services. Each throws
// std::invalid_argument with the text the callers rely on.
namespace vellumor::application::indexing {

// "书的编号为空：请求没有指明是哪本书，请从书库重新打开这本书后再试"; an id that no book may have
// (see novel_id_rules.h) is refused as "书的编号「…」无效…".
void require_novel_id(const std::string& novel_id);
// Whether `require_novel_id` accepts the id.
bool is_indexable_novel_id(const std::string& novel_id);
// "章节号须从 1 起，请选择一个已有的章节后再试".
void require_chapter_number(int chapter_number);
// `message` when `text` is empty or only white space.
void require_text(const std::string& text, const char* message);

}  // namespace vellumor::application::indexing
