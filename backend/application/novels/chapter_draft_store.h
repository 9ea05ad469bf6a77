#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace vellumor::persistence {
class DatabaseConnection;
class StatementExecutor;
}  // namespace vellumor::persistence

namespace vellumor::application {

class WriteBarrier;

// A copy of a chapter's prose taken before a regeneration or on request.
struct ChapterDraft {
  std::string id;
  std::string novel_id;
  std::string chapter_id;
  int chapter_number = 0;
  std::string content;
  std::string outline;
  std::string source;
  std::int64_t word_count = 0;  // code points without ASCII blanks
  std::string created_at;       // ISO-8601 UTC without offset

  nlohmann::ordered_json to_json() const;
};

// History drafts in table `chapter_drafts`; at most the 10 newest of a
// chapter are kept, besides the backups of chapters that a hard reset or a
// snapshot rollback deleted, which are never pruned.
class ChapterDraftStore {
 public:
  static constexpr int kKeptDrafts = 10;
  static constexpr const char* kEmptyDraft = "不能保存空内容的草稿";
  static constexpr const char* kHardResetSource = "hard_reset";
  static constexpr const char* kSnapshotRollbackSource = "snapshot_rollback";
  // The text an unattended rewrite by the autopilot replaced.
  static constexpr const char* kAutopilotRewriteSource = "autopilot_rewrite";

  // A new draft record (fresh id, word count, time) for the statements below.
  static ChapterDraft make_draft(const std::string& novel_id, const std::string& chapter_id,
                                 int chapter_number, const std::string& content,
                                 const std::string& outline, const std::string& source);
  // The insert of `draft` and the pruning of its chapter's older drafts,
  // through the caller's transaction.
  static void stage(persistence::StatementExecutor& executor, const ChapterDraft& draft);
  // The same two statements as `sql` / `params` operations, for a writer's
  // batch that commits them with other statements.
  static nlohmann::json staged_operations(const ChapterDraft& draft);

  // `db` and `barrier` must outlive the store. With a barrier, save_draft
  // returns once the draft is stored; without one the write may be queued.
  explicit ChapterDraftStore(persistence::DatabaseConnection& db, WriteBarrier* barrier = nullptr);

  // Stores a draft under a new random id and drops the chapter's drafts
  // beyond the 10 newest, in one transaction (queued off the writer thread).
  // Throws std::invalid_argument kEmptyDraft for blank content.
  ChapterDraft save_draft(const std::string& novel_id, const std::string& chapter_id,
                          int chapter_number, const std::string& content,
                          const std::string& outline = "",
                          const std::string& source = "manual_save");

  // Newest first, at most `limit`.
  std::vector<ChapterDraft> list_drafts(const std::string& novel_id, int chapter_number,
                                        int limit = kKeptDrafts);

 private:
  persistence::DatabaseConnection& db_;
  WriteBarrier* barrier_;
};

// The draft's words (text::count_words), as every length the author sees.
std::int64_t draft_word_count(const std::string& content);

// Keeps `text`, which an unattended rewrite of the chapter is about to
// replace, among the chapter's history drafts (source
// kAutopilotRewriteSource, the row's id and outline) and returns once it is
// stored. Blank text is nothing to keep. Throws when it cannot be kept: the
// rewrite must then leave the chapter as it is.
void keep_text_before_rewrite(persistence::DatabaseConnection& db, const std::string& novel_id,
                              int chapter_number, const std::string& text);

}  // namespace vellumor::application
