#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace vellumor::persistence {

class DatabaseConnection;

// Writes an accepted chapter text into the chapters table from a projection
// plan ({novel_id, chapter_number, content, word_count, projection_key}).
// Answers {"blocked": true, "reason": "missing_projection_context"} without a
// novel id or a positive chapter number, and "empty_content_refuses_overwrite"
// for a blank text (a chapter is never replaced by nothing). A new chapter
// follows the chapter routes' rule: {"blocked": true, "reason":
// "chapter_append_refused", "error": domain::chapter_number_gap_message} (or
// NovelNotFoundError's text) unless it comes right after the book's last
// chapter. Otherwise inserts
// the row (title "第<n>章") or updates content, status "draft" and word count
// of the existing one (the title stays), in one upsert on (novel_id, number),
// so two projections of one chapter leave one row. The write is committed
// before the call returns, in either write mode; its errors are thrown.
// Throws std::invalid_argument for a chapter number text that is no integer.
nlohmann::json project_chapter_prose_to_chapters(DatabaseConnection& db,
                                                 const nlohmann::json& plan);

// The words of `content` (text::count_words).
long long prose_word_count(const std::string& content);

}  // namespace vellumor::persistence
