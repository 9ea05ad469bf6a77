/*
 * Scans the draft folder, recovers the novel id and chapter number from each file name and moves
 * the text into the chapters table. For each file the order is fixed: replay the text, set the
 * novel's resume position, then delete the draft with its beat note. Deletion comes last, so an
 * interrupted run is simply repeated, and replaying the same text again leaves the same content.
 * Each file has its own try block, so one failure does not hold up the others.
 */
#include "infrastructure/runtime/drafts/draft_recovery.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/runtime/drafts/chapter_draft_files.h"

namespace vellumor::runtime {

namespace fs = std::filesystem;

namespace {

// Must match the suffix that ChapterDraftFiles::path_for writes, or no draft is found.
constexpr const char* kDraftSuffix = ".draft";

auto draft_recovery_log() {
  static auto log = logging::get_logger("infrastructure.runtime.draft_recovery");
  return log;
}

// A missing column, a NULL and a non-string value all read as empty text, so callers need no
// separate null checks.
std::string column_text(const nlohmann::json& row, const char* column) {
  auto it = row.find(column);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Writes the draft into its chapter; the call returns once it is committed.
void replay_chapter(persistence::DatabaseConnection& db, const std::string& novel_id,
                    long long number, const std::string& text) {
  // Counted in code points, not bytes: a Chinese character takes three bytes in UTF-8 but adds one
  // here. The same number is stored as word_count.
  const auto length = static_cast<long long>(text::code_point_length(text));
  auto stored =
      db.fetch_one("SELECT id, content, status FROM chapters WHERE novel_id = ? AND number = ?",
                   nlohmann::json::array({novel_id, number}));
  if (stored) {
    const auto stored_length = static_cast<long long>(
        text::code_point_length(text::strip(column_text(*stored, "content"))));
    // Equal length keeps the stored text: against 1000 stored characters a draft of 1000 changes
    // nothing, one of 1001 replaces them. The caller still moves the resume position and deletes
    // the file after this return.
    if (length <= stored_length) return;
    // A completed chapter stays completed and gets autopilot_draft 0; any other status, a missing
    // one included, becomes "draft" with the flag at 1.
    const std::string status =
        column_text(*stored, "status") == "completed" ? "completed" : "draft";
    // The replayed beats are the autopilot's unfinished chapter: marked so,
    // the writer takes them up again at its next start.
    db.execute_and_wait(
        "UPDATE chapters SET content = ?, status = ?, word_count = ?, autopilot_draft = ?, "
        "updated_at = CURRENT_TIMESTAMP WHERE id = ?",
        nlohmann::json::array(
            {text, status, length, status == "completed" ? 0 : 1, stored->at("id")}));
    return;
  }

  // Defaults for a chapter without a planning node; the lookup below overrides them where it finds
  // values.
  std::string id = fmt::format("chapter-{}-{}", novel_id, number);
  std::string title = fmt::format("第 {} 章（AOF 恢复）", number);
  std::string outline;
  try {
    auto node = db.fetch_one(
        "SELECT id, title, outline FROM story_nodes WHERE novel_id = ? AND node_type = 'chapter' "
        "AND number = ? "
        "ORDER BY order_index LIMIT 1",
        nlohmann::json::array({novel_id, number}));
    if (node) {
      // The chapter row takes over the node's id, so both tables know the chapter by the same id.
      id = column_text(*node, "id");
      if (!column_text(*node, "title").empty()) title = column_text(*node, "title");
      outline = column_text(*node, "outline");
    }
  } catch (const std::exception&) {
    // Without the planning node the defaults stay.
  }
  db.execute_and_wait(
      "INSERT INTO chapters (id, novel_id, number, title, content, outline, status, word_count, "
      "autopilot_draft, "
      "tension_score, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, 'draft', ?, 1, 50.0, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)",
      nlohmann::json::array({id, novel_id, number, title, text, outline, length}));
}

// The position goes past the beats the file holds. The stored one may lag
// behind (a kill before the last beat's position reached the database): the
// file's own count wins. Without one, at least the first beat is not
// written again.
void correct_resume_position(persistence::DatabaseConnection& db, const std::string& novel_id,
                             std::optional<long long> beats_in_file) {
  // Errors end here because the prose is already committed. Letting one out would skip the
  // caller's delete_file and its count.
  try {
    // The index names the next beat to write, counted from 0: a file with 3 beats holds beats 0 to
    // 2, so the index becomes 3. Without a count, NULL or 0 becomes 1, while a stored 4 stays 4.
    if (beats_in_file) {
      db.execute_and_wait(
          "UPDATE novels SET current_beat_index = ?, beats_completed = 0, updated_at = "
          "CURRENT_TIMESTAMP WHERE id = ?",
          nlohmann::json::array({*beats_in_file, novel_id}));
      return;
    }
    db.execute_and_wait(
        "UPDATE novels SET current_beat_index = CASE WHEN current_beat_index IS NULL OR "
        "current_beat_index <= 0 "
        "THEN 1 ELSE current_beat_index END, beats_completed = 0, updated_at = CURRENT_TIMESTAMP "
        "WHERE id = ?",
        nlohmann::json::array({novel_id}));
  } catch (const std::exception& error) {
    VLOG_DEBUG(draft_recovery_log(), "[AOF] 恢复断点状态修正失败 novel={}: {}", novel_id,
               error.what());
  }
}

// The draft and the note of its beats beside it.
void delete_file(const fs::path& path) {
  // Errors are dropped: a draft that cannot be removed is just replayed at the next start, and a
  // missing note is normal.
  std::error_code ignored;
  fs::remove(path, ignored);
  fs::remove(fs::path(path).replace_extension(".beats"), ignored);
}

}  // namespace

int recover_all_drafts(const ChapterDraftFiles& drafts, persistence::DatabaseConnection& database) {
  std::error_code error;
  fs::create_directories(drafts.folder(), error);
  // Paths are collected before any work, because the loop below deletes files and a directory
  // iterator need not reflect changes made while it runs.
  std::vector<fs::path> files;
  // If the folder cannot be opened, the iterator equals the end, so nothing is replayed and the
  // result is 0.
  for (const auto& entry : fs::directory_iterator(drafts.folder(), error)) {
    if (entry.path().extension() == kDraftSuffix) files.push_back(entry.path());
  }

  int recovered = 0;
  for (const fs::path& path : files) {
    const std::string stem = path.stem().string();
    // The last "_ch" is the separator, so an id may contain one itself: "my_ch_book_ch12" splits
    // into "my_ch_book" and "12".
    const auto split = stem.rfind("_ch");
    if (split == std::string::npos) {
      VLOG_WARN(draft_recovery_log(), "[AOF] 无法解析 .draft 文件名: {}", path.filename().string());
      continue;
    }
    const std::string novel_id = stem.substr(0, split);
    try {
      const std::string number_text = stem.substr(split + 3);
      // Checked first because stoll would accept "12abc" as 12 and also take signs and leading
      // spaces. A number too large for long long still throws, and the file stays.
      if (number_text.empty() || number_text.find_first_not_of("0123456789") != std::string::npos) {
        throw std::invalid_argument("invalid chapter number: '" + number_text + "'");
      }
      const long long number = std::stoll(number_text);
      std::ifstream in(path, std::ios::binary);
      if (!in) throw std::runtime_error("cannot read the file");
      const std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
      in.close();
      if (text::is_blank(text)) {
        VLOG_INFO(draft_recovery_log(), "[AOF] 空文件，直接删除: {}", path.string());
        delete_file(path);
        continue;
      }
      // A draft whose novel is gone has nowhere to go.
      if (!database.fetch_one("SELECT 1 AS found FROM novels WHERE id = ?",
                              nlohmann::json::array({novel_id}))) {
        delete_file(path);
        VLOG_INFO(draft_recovery_log(), "[AOF] 已删除孤立 .draft 文件（小说已不存在）: {}",
                  path.string());
        continue;
      }
      replay_chapter(database, novel_id, number, text);
      // Must run before delete_file: the count comes from the note and from the size of the draft,
      // which are both still on disk here.
      correct_resume_position(database, novel_id, drafts.beats_in_draft(novel_id, number));
      delete_file(path);
      // Counts each draft handled to the end, including one whose stored chapter was already as
      // long.
      ++recovered;
      VLOG_INFO(draft_recovery_log(), "[AOF] 已恢复 .draft 到 DB: novel={}, ch={}, {} 字", novel_id,
                number, text::code_point_length(text));
    } catch (const std::exception& failure) {
      VLOG_ERROR(draft_recovery_log(), "[AOF] 恢复 .draft 失败: {}: {}", path.string(),
                 failure.what());
      // The kind of failure is known only from the message text. A foreign-key error is treated
      // like the missing novel above and the draft is deleted; after any other error the file is
      // kept.
      if (std::string_view(failure.what()).find("FOREIGN KEY") != std::string_view::npos) {
        delete_file(path);
        VLOG_INFO(draft_recovery_log(), "[AOF] 已删除孤立 .draft 文件（小说已不存在）: {}",
                  path.string());
      }
    }
  }
  if (recovered > 0) VLOG_INFO(draft_recovery_log(), "[AOF] 共恢复 {} 个章节的草稿数据", recovered);
  return recovered;
}

// The temporary drafts object lives until the call returns, so passing it by reference is fine.
int recover_all_drafts() {
  return recover_all_drafts(ChapterDraftFiles::in_data_dir(), persistence::get_database());
}

}  // namespace vellumor::runtime
