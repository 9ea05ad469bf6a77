/*
 * Answers the autopilot's questions about a book from its `novels` row, its chapters, its story
 * nodes and the stored AI sessions. The single-row reads bind their values as a JSON array and
 * turn a missing row or an unusable column into nullopt, false or an empty string. The per-status
 * counts come from read_chapter_totals instead, and the word total from read_chapter_word_figures.
 * No result is kept in the object, so two calls in a row can see different states of the book.
 */
#include "infrastructure/persistence/repositories/autopilot_reads.h"

#include <nlohmann/json.hpp>

#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/chapter_totals.h"
#include "infrastructure/persistence/repositories/chapter_word_figures.h"

namespace vellumor::persistence {

namespace {

// MIN and MAX over no matching rows still give one row, holding NULL. The number check therefore
// matters as much as the row check: it turns that NULL into nullopt instead of letting get()
// throw.
std::optional<long long> autopilot_reads_number(const std::optional<Row>& row, const char* column) {
  if (!row) return std::nullopt;
  auto it = row->find(column);
  if (it == row->end() || !it->is_number()) return std::nullopt;
  return it->get<long long>();
}

// Copies the view into a one-element array, the bound value for statements whose single
// placeholder is the book id.
nlohmann::json autopilot_reads_ids(std::string_view novel_id) {
  return nlohmann::json::array({std::string(novel_id)});
}

}  // namespace

std::optional<std::string> AutopilotReads::autopilot_status(std::string_view novel_id) {
  auto row = db_.fetch_one("SELECT autopilot_status FROM novels WHERE id = ?",
                           autopilot_reads_ids(novel_id));
  if (!row) return std::nullopt;
  // A row whose status is not text gives an empty string, so a caller can tell a book without a
  // status from a missing book, which gives nullopt. current_stage makes no such distinction.
  const auto& value = (*row)["autopilot_status"];
  return value.is_string() ? value.get<std::string>() : std::string();
}

std::optional<std::string> AutopilotReads::current_stage(std::string_view novel_id) {
  auto row =
      db_.fetch_one("SELECT current_stage FROM novels WHERE id = ?", autopilot_reads_ids(novel_id));
  if (!row) return std::nullopt;
  const auto found = row->find("current_stage");
  if (found == row->end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Counts empty planned drafts too, unlike highest_written_draft_chapter_number. With drafts 4
// (empty), 5 (text) and 6 (empty), this gives 4 and the other gives 5.
std::optional<long long> AutopilotReads::lowest_draft_chapter_number(std::string_view novel_id) {
  return autopilot_reads_number(
      db_.fetch_one("SELECT MIN(number) AS n FROM chapters WHERE novel_id = ? AND status = 'draft'",
                    autopilot_reads_ids(novel_id)),
      "n");
}

std::optional<long long> AutopilotReads::highest_written_draft_chapter_number(
    std::string_view novel_id) {
  return autopilot_reads_number(
      db_.fetch_one("SELECT MAX(number) AS n FROM chapters WHERE novel_id = ? AND status = 'draft' "
                    "AND content_length > 0",
                    autopilot_reads_ids(novel_id)),
      "n");
}

std::optional<std::string> AutopilotReads::interrupted_at(std::string_view novel_id) {
  auto row = db_.fetch_one("SELECT autopilot_interrupted_at FROM novels WHERE id = ?",
                           autopilot_reads_ids(novel_id));
  if (!row) return std::nullopt;
  const auto& value = (*row)["autopilot_interrupted_at"];
  // NULL and an empty string both mean that no interruption is recorded.
  if (!value.is_string() || value.get<std::string>().empty()) return std::nullopt;
  return value.get<std::string>();
}

// Folds the per-status groups into one record. With completed at 4 chapters holding text and 8000
// characters, and draft at 1 and 500, it gives 4 completed, 5 manuscript chapters, 8500 characters
// in total and 8000 completed. A group of another status adds to total_characters alone.
ChapterStats AutopilotReads::chapter_stats(std::string_view novel_id) {
  ChapterStats stats;
  for (const ChapterStatusTotals& group : read_chapter_totals(db_, novel_id)) {
    stats.total_characters += group.characters;
    // A completed chapter emptied since is no finished chapter of the book.
    if (group.status == "completed") {
      stats.completed_chapters += group.with_text;
      stats.completed_characters += group.characters;
    }
    // Act planning lays down empty draft rows ahead of the writer: only a
    // chapter that holds text is part of the manuscript.
    if (group.status == "completed" || group.status == "draft")
      stats.manuscript_chapters += group.with_text;
  }
  stats.total_words = kept_word_total(novel_id);
  return stats;
}

long long AutopilotReads::kept_word_total(std::string_view novel_id) {
  return read_chapter_word_figures(db_, novel_id).words;
}

// Picks the completed group for completed_characters and count_completed_chapters, so both rest on
// the same figures as chapter_stats. A book with no completed group gets default totals.
ChapterStatusTotals AutopilotReads::completed_totals(std::string_view novel_id) {
  for (ChapterStatusTotals& group : read_chapter_totals(db_, novel_id)) {
    if (group.status == "completed") return std::move(group);
  }
  return {};
}

long long AutopilotReads::completed_characters(std::string_view novel_id) {
  return completed_totals(novel_id).characters;
}

std::optional<long long> AutopilotReads::latest_completed_chapter_number(
    std::string_view novel_id) {
  auto number = autopilot_reads_number(
      db_.fetch_one(
          "SELECT MAX(number) AS max_num FROM chapters WHERE novel_id = ? AND status = 'completed' "
          "AND content_length > 0",
          autopilot_reads_ids(novel_id)),
      "max_num");
  // A chapter numbered 0 counts as no completed chapter.
  if (!number || *number == 0) return std::nullopt;
  return number;
}

long long AutopilotReads::count_completed_chapters(std::string_view novel_id) {
  return completed_totals(novel_id).with_text;
}

// A draft holding text wins even when a higher chapter is completed: draft 7 beside completed 12
// gives 7. Without such a draft, completed 12 gives 13. Empty drafts are passed over here, while a
// completed chapter counts even when its text is empty.
std::optional<long long> AutopilotReads::current_chapter_number(std::string_view novel_id) {
  auto draft = autopilot_reads_number(
      db_.fetch_one("SELECT MAX(number) AS number FROM chapters WHERE novel_id = ? AND "
                    "status = 'draft' AND content_length > 0",
                    autopilot_reads_ids(novel_id)),
      "number");
  if (draft && *draft != 0) return draft;
  auto done = autopilot_reads_number(
      db_.fetch_one(
          "SELECT MAX(number) AS number FROM chapters WHERE novel_id = ? AND status = 'completed'",
          autopilot_reads_ids(novel_id)),
      "number");
  if (done) return *done + 1;
  return std::nullopt;
}

std::optional<ActNodeText> AutopilotReads::act_node(std::string_view novel_id,
                                                    long long act_number) {
  auto row = db_.fetch_one(
      "SELECT title, description FROM story_nodes WHERE novel_id = ? AND node_type = 'act' AND "
      "number = ? "
      "ORDER BY order_index LIMIT 1",
      nlohmann::json::array({std::string(novel_id), act_number}));
  if (!row) return std::nullopt;
  ActNodeText text;
  // A NULL title or description leaves that field empty; the node itself still counts as found.
  if ((*row)["title"].is_string()) text.title = (*row)["title"].get<std::string>();
  if ((*row)["description"].is_string())
    text.description = (*row)["description"].get<std::string>();
  return text;
}

// When the book has no act of that number, the inner select yields NULL, no parent_id equals it,
// and the answer is false. The inner ordering must stay the same as in act_node, or the two could
// speak of different acts sharing one number.
bool AutopilotReads::act_has_chapter_nodes(std::string_view novel_id, long long act_number) {
  // The first act of that number, as the structure tree orders its acts.
  auto row = db_.fetch_one(
      "SELECT EXISTS (SELECT 1 FROM story_nodes c WHERE c.node_type = 'chapter' AND c.parent_id = ("
      "SELECT a.id FROM story_nodes a WHERE a.novel_id = ? AND a.node_type = 'act' AND a.number = "
      "? "
      "ORDER BY a.order_index LIMIT 1)) AS has_chapters",
      nlohmann::json::array({std::string(novel_id), act_number}));
  return autopilot_reads_number(row, "has_chapters").value_or(0) != 0;
}

std::optional<std::string> AutopilotReads::chapter_id(std::string_view novel_id,
                                                      long long chapter_number) {
  auto row = db_.fetch_one("SELECT id FROM chapters WHERE novel_id = ? AND number = ? LIMIT 1",
                           nlohmann::json::array({std::string(novel_id), chapter_number}));
  if (!row || !(*row)["id"].is_string()) return std::nullopt;
  return (*row)["id"].get<std::string>();
}

bool AutopilotReads::has_volume_node(std::string_view novel_id) {
  auto row = db_.fetch_one(
      "SELECT EXISTS (SELECT 1 FROM story_nodes WHERE novel_id = ? AND node_type = 'volume') AS "
      "has_volume",
      autopilot_reads_ids(novel_id));
  return autopilot_reads_number(row, "has_volume").value_or(0) != 0;
}

// The join drops a chapter node without a parent, and a parent of another type, such as a volume,
// is refused below. Both cases give nullopt.
std::optional<long long> AutopilotReads::act_number_of_chapter(std::string_view novel_id,
                                                               long long chapter_number) {
  auto row = db_.fetch_one(
      "SELECT p.node_type AS parent_type, p.number AS parent_number FROM story_nodes c "
      "JOIN story_nodes p ON p.id = c.parent_id WHERE c.novel_id = ? AND c.node_type = 'chapter' "
      "AND c.number = ? "
      "LIMIT 1",
      nlohmann::json::array({std::string(novel_id), chapter_number}));
  if (!row || !(*row)["parent_type"].is_string() ||
      (*row)["parent_type"].get<std::string>() != "act") {
    return std::nullopt;
  }
  return autopilot_reads_number(row, "parent_number");
}

// A session with malformed JSON in either column cannot match, nor can one whose metadata lacks
// the outline hash, since a comparison with NULL is not true. Matching on the hash keeps an answer
// accepted for a different outline from being returned. The latest acceptance wins, and equal
// times fall back to the session's last update.
std::optional<std::string> AutopilotReads::accepted_chapter_answer(
    std::string_view operation, std::string_view novel_id, long long chapter_number,
    std::string_view source_outline_hash) {
  // The chapter number may be stored as a number or as its text.
  auto row = db_.fetch_one(
      "SELECT d.accepted_content AS content FROM ai_invocation_sessions s "
      "JOIN ai_adoption_decisions d ON d.session_id = s.id "
      "WHERE s.status = 'completed' AND s.operation = ? AND d.decision = 'accepted' "
      "AND json_valid(s.context_json) AND json_valid(s.metadata_json) "
      "AND json_extract(s.context_json, '$.novel_id') = ? "
      "AND CAST(json_extract(s.context_json, '$.chapter_number') AS INTEGER) = ? "
      "AND json_extract(s.metadata_json, '$.source_outline_hash') = ? "
      "ORDER BY d.accepted_at DESC, s.updated_at DESC LIMIT 1",
      nlohmann::json::array({std::string(operation), std::string(novel_id), chapter_number,
                             std::string(source_outline_hash)}));
  if (!row) return std::nullopt;
  const auto& content = (*row)["content"];
  if (!content.is_string()) return std::nullopt;
  return content.get<std::string>();
}

}  // namespace vellumor::persistence
