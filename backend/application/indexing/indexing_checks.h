#pragma once

#include <string>

// Argument checks shared by the indexing services. Each throws
// std::invalid_argument with the text the callers rely on.
namespace vellumor::application::indexing {

// "novel_id cannot be empty"; an id that no book may have (see
// novel_id_rules.h) is refused as "invalid novel_id: ...".
void require_novel_id(const std::string& novel_id);
// Whether `require_novel_id` accepts the id.
bool is_indexable_novel_id(const std::string& novel_id);
// "chapter_number must be >= 1".
void require_chapter_number(int chapter_number);
// `message` when `text` is empty or only white space.
void require_text(const std::string& text, const char* message);

}  // namespace vellumor::application::indexing
