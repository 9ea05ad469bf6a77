#pragma once

#include <optional>
#include <string_view>

#include "domain/chapter/chapter_repository.h"

namespace vellumor::persistence {

class DatabaseConnection;

// A book's chapter and word figures (domain::ChapterWordFigures) as every
// screen names them: each row's kept word count (text::count_words), from
// the sums the database keeps per book and status (read_chapter_totals),
// and a text counted only where its row keeps no count (written since the
// last start by a path that does not keep it). A long book's figures read
// no page of its texts and no entry per chapter. `status`: only the
// chapters of that status. Throws the database's errors.
domain::ChapterWordFigures read_chapter_word_figures(
    DatabaseConnection& db, std::string_view novel_id,
    std::optional<std::string_view> status = std::nullopt);

}  // namespace vellumor::persistence
