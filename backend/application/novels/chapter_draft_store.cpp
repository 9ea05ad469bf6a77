/*
 * Stores copies of chapter text in `chapter_drafts` and reads them back. A record is made first,
 * then expressed as an insert and a pruning statement, which either run through an executor or
 * join a caller's batch. Saving runs both in a transaction and then waits on the barrier, if there
 * is one. The function that guards a rewrite takes this same path with a barrier of its own, after
 * looking up the chapter's id and outline.
 */
#include "application/novels/chapter_draft_store.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "application/novels/write_barrier.h"
#include "common/ids/ids.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "common/text/whole_message.h"
#include "common/text/word_count.h"
#include "common/time/timestamps.h"
#include "infrastructure/persistence/database/database_connection.h"

namespace vellumor::application {

namespace {

// A NULL column arrives as a JSON null, on which get<std::string>() would throw; it reads as empty
// text instead.
std::string text_of(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : "";
}

}  // namespace

nlohmann::ordered_json ChapterDraft::to_json() const {
  return {{"id", id},
          {"novel_id", novel_id},
          {"chapter_id", chapter_id},
          {"chapter_number", chapter_number},
          {"content", content},
          {"outline", outline},
          {"source", source},
          {"word_count", word_count},
          {"created_at", created_at}};
}

std::int64_t draft_word_count(const std::string& content) { return text::count_words(content); }

ChapterDraftStore::ChapterDraftStore(persistence::DatabaseConnection& db, WriteBarrier* barrier)
    : db_(db), barrier_(barrier) {}

ChapterDraft ChapterDraftStore::make_draft(const std::string& novel_id,
                                           const std::string& chapter_id, int chapter_number,
                                           const std::string& content, const std::string& outline,
                                           const std::string& source) {
  // The values are matched to the fields by position alone. Most are strings, so two swapped ones
  // would still compile and end up in the wrong columns.
  return ChapterDraft{ids::uuid4(),
                      novel_id,
                      chapter_id,
                      chapter_number,
                      content,
                      outline,
                      source,
                      draft_word_count(content),
                      timestamps::iso_utc_naive()};
}

// The insert must come first, so that the new draft counts among those kept: with 10 ordinary
// drafts stored it makes 11, and the delete then removes the oldest. The source filter stands
// twice for two reasons: the outer one keeps backups from being deleted, the inner one keeps them
// from using up the 10 places. Equal times are settled by rowid, the later insert counting as
// newer. Parameters are bound by position, so their order must follow the question marks.
nlohmann::json ChapterDraftStore::staged_operations(const ChapterDraft& draft) {
  return nlohmann::json::array(
      {{{"sql",
         "INSERT INTO chapter_drafts (id, novel_id, chapter_id, chapter_number, content, outline, "
         "source, "
         "word_count, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"},
        {"params", nlohmann::json::array({draft.id, draft.novel_id, draft.chapter_id,
                                          draft.chapter_number, draft.content, draft.outline,
                                          draft.source, draft.word_count, draft.created_at})}},
       // The backups of deleted chapters are the only copy of their text:
       // they neither count against the kept drafts nor go.
       {{"sql",
         "DELETE FROM chapter_drafts WHERE novel_id = ? AND chapter_number = ? AND source NOT IN "
         "(?, ?) AND id NOT IN ("
         "SELECT id FROM chapter_drafts WHERE novel_id = ? AND chapter_number = ? AND source NOT "
         "IN (?, ?) "
         "ORDER BY created_at DESC, rowid DESC LIMIT ?)"},
        {"params",
         nlohmann::json::array({draft.novel_id, draft.chapter_number, kHardResetSource,
                                kSnapshotRollbackSource, draft.novel_id, draft.chapter_number,
                                kHardResetSource, kSnapshotRollbackSource, kKeptDrafts})}}});
}

// Runs the operations in array order and opens no transaction itself; insert and pruning stand or
// fall together only through the caller's.
void ChapterDraftStore::stage(persistence::StatementExecutor& executor, const ChapterDraft& draft) {
  for (const nlohmann::json& operation : staged_operations(draft)) {
    executor.execute(operation["sql"].get<std::string>(), operation["params"]);
  }
}

ChapterDraft ChapterDraftStore::save_draft(const std::string& novel_id,
                                           const std::string& chapter_id, int chapter_number,
                                           const std::string& content, const std::string& outline,
                                           const std::string& source) {
  // Checked before anything is written, so a refused draft neither adds a row nor pushes out an
  // older one.
  if (text::is_blank(content)) throw vellumor::text::InvalidArgument(kEmptyDraft);
  ChapterDraft draft = make_draft(novel_id, chapter_id, chapter_number, content, outline, source);
  db_.transaction([&](persistence::StatementExecutor& executor) { stage(executor, draft); });
  // Waiting comes after the transaction is handed over, because only then is there a write for the
  // barrier to cover.
  if (barrier_ != nullptr) barrier_->wait();
  return draft;
}

std::vector<ChapterDraft> ChapterDraftStore::list_drafts(const std::string& novel_id,
                                                         int chapter_number, int limit) {
  std::vector<ChapterDraft> drafts;
  // Numbered parameters let the novel and chapter number be used twice while being bound once. If
  // chapter "a" had number 5 and "b" holds it now, drafts of "b" and drafts without a chapter id
  // are listed, and those of "a" are left out. If no chapter has the number, the subquery gives
  // NULL, COALESCE compares the id with itself, and every draft under that number is listed.
  for (const auto& row : db_.fetch_all(
           "SELECT id, novel_id, chapter_id, chapter_number, content, outline, source, word_count, "
           "created_at "
           "FROM chapter_drafts WHERE novel_id = ?1 AND chapter_number = ?2 "
           // A deleted chapter's drafts keep the number it had: they are not
           // the drafts of the chapter that moved into it.
           "AND (COALESCE(chapter_id, '') = '' OR chapter_id = "
           "COALESCE((SELECT id FROM chapters WHERE novel_id = ?1 AND number = ?2), chapter_id)) "
           "ORDER BY created_at DESC, rowid DESC LIMIT ?3",
           nlohmann::json::array({novel_id, chapter_number, limit}))) {
    ChapterDraft draft;
    draft.id = text_of(row["id"]);
    draft.novel_id = text_of(row["novel_id"]);
    draft.chapter_id = text_of(row["chapter_id"]);
    // Anything but an integer, such as NULL, reads as 0 instead of throwing; the word count below
    // does the same.
    draft.chapter_number =
        row["chapter_number"].is_number_integer() ? row["chapter_number"].get<int>() : 0;
    draft.content = text_of(row["content"]);
    draft.outline = text_of(row["outline"]);
    draft.source = text_of(row["source"]);
    draft.word_count =
        row["word_count"].is_number_integer() ? row["word_count"].get<std::int64_t>() : 0;
    draft.created_at = text_of(row["created_at"]);
    drafts.push_back(std::move(draft));
  }
  return drafts;
}

void keep_text_before_rewrite(persistence::DatabaseConnection& db, const std::string& novel_id,
                              int chapter_number, const std::string& text) {
  // Returning here matters because save_draft throws on blank text, which would stop the rewrite
  // of a chapter that has nothing to lose.
  if (text::is_blank(text)) return;
  const auto row =
      db.fetch_one("SELECT id, outline FROM chapters WHERE novel_id = ? AND number = ?",
                   nlohmann::json::array({novel_id, chapter_number}));
  // Without a chapter row the text is still kept, with an empty id and outline; list_drafts
  // accepts empty ids, so such a draft can still be found.
  const std::string chapter_id = row ? text_of((*row)["id"]) : "";
  const std::string outline = row ? text_of((*row)["outline"]) : "";
  // The local barrier outlives the temporary store that points to it, and it makes save_draft wait
  // before the caller goes on to replace the text.
  PersistenceWriteBarrier barrier(db);
  ChapterDraftStore(db, &barrier)
      .save_draft(novel_id, chapter_id, chapter_number, text, outline,
                  ChapterDraftStore::kAutopilotRewriteSource);
}

}  // namespace vellumor::application
