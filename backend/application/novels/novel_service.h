#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// The preferences patch is a free map; this header is included only by the
// novel routes and their tests.
#include <nlohmann/json.hpp>

#include "application/novels/manuscript_hooks.h"
#include "application/novels/novel_dto.h"
#include "application/novels/novel_statistics.h"
#include "domain/novel/novel_stage.h"

namespace vellumor::domain {
class ChapterRepository;
class Novel;
class NovelId;
class NovelRepository;
class StoryNodeRepository;
}  // namespace vellumor::domain

namespace vellumor::application {

class NovelStageStore;
class ReadSnapshot;
class WriteBarrier;

// The author's setup of a new book.
struct CreateNovelInput {
  std::string novel_id;
  std::string title;
  std::string author;
  int target_chapters = 100;  // 0 or less: derived (from the tier, else 100)
  std::string premise;
  std::string genre;
  std::string world_preset;
  std::string story_structure;
  std::string pacing_control;
  std::string writing_style;
  std::string special_requirements;
  std::optional<std::string> length_tier;  // "short", "standard", "epic"
  std::optional<int> target_words_per_chapter;
};

// The editable fields of a book; absent fields stay as they are.
struct NovelUpdate {
  std::optional<std::string> title;
  std::optional<std::string> author;
  std::optional<int> target_chapters;
  std::optional<std::string> premise;           // stored as given (not trimmed)
  std::optional<int> target_words_per_chapter;  // clamped to 500..20000
  // Merged into the stored preferences (only known keys are taken).
  std::optional<nlohmann::ordered_json> generation_prefs;
};

// What the novel use cases need besides the repositories.
struct NovelServiceSupport {
  NovelStageStore* stage_store = nullptr;  // explicit stages; update_novel_stage needs one
  WriteBarrier* write_barrier = nullptr;   // nullptr: writes are not awaited
  ReadSnapshot* read_snapshot = nullptr;   // nullptr: a record's queries each read on their own
  ManuscriptHooks hooks;                   // ports of other subsystems
  // `has_bible` when no bible port is installed: the novel's bible row exists.
  std::function<bool(const std::string&)> bible_row_exists;
  // The same for the book list, in one query: the novels with a bible row.
  std::function<std::set<std::string>()> novels_with_bible_rows;
};

// The use cases on a book as a whole: create, read, list, delete, append a
// chapter, edit, set the stage and the auto-approve mode, and the book's
// statistics. Writes to the novel row touch only the columns of the fields
// changed (never the autopilot's runtime columns), and every mutating call
// waits for its own writes, so the next request reads what it answered.
// Creating an id that exists, or appending a chapter id that exists, is
// refused with ManuscriptConflictError instead of overwriting.
//
// Keeps no state between calls: one instance serves every thread, as long as
// its repositories and support do. Check-then-write
// sequences on one novel are serialised within the process
// (novel_write_lock.h).
class NovelService {
 public:
  // The repositories must outlive the service; `story_nodes` may be null
  // (then the structure steps are skipped and has_outline is false).
  NovelService(domain::NovelRepository& novels, domain::ChapterRepository& chapters,
               domain::StoryNodeRepository* story_nodes, NovelServiceSupport support = {});
  ~NovelService();

  // Throws std::invalid_argument "书的编号为空：请求没有指明是哪本书，请从书库重新打开这本书后再试"
  // for a blank id, InvalidNovelIdError for another id that may not name a novel,
  // ManuscriptConflictError when the id is taken.
  NovelDTO create_novel(const CreateNovelInput& input);
  // nullopt when no novel has the id. Fills has_bible and has_outline.
  std::optional<NovelDTO> get_novel(const std::string& novel_id);
  // Whether a novel has the id; reads none of its chapters, so a check
  // before other work costs the same for a long book as for a short one.
  bool has_novel(const std::string& novel_id);
  // get_novel's record as its JSON text (NovelDTO::to_json_text), the
  // chapters written as they are read from the store; nullopt as get_novel.
  // `complete` (when given) says whether the chapters could be read: a record
  // answered without them is no answer to keep.
  std::optional<std::string> get_novel_text(const std::string& novel_id, bool* complete = nullptr);
  // get_novel_text's record handed to `write` in pieces as it is made (a
  // long book's record is tens of megabytes; no piece is much larger than
  // `batch` bytes). False, with nothing written, when no novel has the id.
  // A read failure after the first piece has gone is raised: the pieces
  // given so far are then no whole record.
  bool write_novel_text(const std::string& novel_id,
                        const std::function<void(std::string_view)>& write, std::size_t batch);
  // How many chapters the novel has (0 for an unknown id).
  std::size_t count_chapters(const std::string& novel_id);
  // Reads the novel's first chapter row and drops it: a chapters table the
  // store cannot read fails here, on the caller's thread, before an answer
  // that goes out in pieces has sent its status. Throws what the store throws.
  void check_chapters_readable(const std::string& novel_id);
  // The JSON list of the novel's chapters (ChapterDTO::to_json, ascending
  // number; "[]" for an unknown id) handed to `write` in pieces, read
  // `window` chapters at a time in one read snapshot, so a long book's list
  // is never held whole. A read failure after the first piece is raised.
  void write_chapter_list(const std::string& novel_id,
                          const std::function<void(std::string_view)>& write, std::size_t window);
  // get_novel_text's record without its "chapters" list, total_word_count
  // summed from the store's kept counts, so a long book's record is read
  // without its texts. nullopt as get_novel.
  std::optional<std::string> get_novel_summary_text(const std::string& novel_id,
                                                    bool* complete = nullptr);
  // The JSON list of the novel's chapters without their text (ascending
  // number; "[]" for an unknown id): each its id, novel_id, number, title,
  // word_count (the kept text::count_words), status and has_content (a
  // word count above 0), read without the texts.
  std::string chapter_headings_text(const std::string& novel_id);
  // Newest created first, each with has_bible and has_outline.
  std::vector<NovelDTO> list_novels();
  // list_novels as the JSON text of its list, each record as to_json_text
  // writes it but for the chapters' text: a chapter is its id, number, title
  // and word count. The page's book list shows counts only; a chapter's text
  // is read through its own route.
  std::string list_novels_text();
  // Nothing happens for an unknown id.
  void delete_novel(const std::string& novel_id);
  // Throws ChapterAppendRefused "小说不存在: {novel_id}", its
  // ChapterNumberRefused (domain::chapter_number_gap_message), and
  // ManuscriptConflictError when `chapter_id` is taken or another writer's
  // row took `number` first; WriteNotStoredError when the writer kept
  // nothing under the number; WriteNotConfirmedError when the writer did
  // not answer in time (the chapter may still be stored). The same create
  // sent again once its chapter is stored (same id, number, title and text)
  // answers as the first one did.
  NovelDTO add_chapter(const std::string& novel_id, const std::string& chapter_id, int number,
                       const std::string& title, const std::string& content);
  // The same, answering the record as its JSON text (as get_novel_text).
  std::string add_chapter_text(const std::string& novel_id, const std::string& chapter_id,
                               int number, const std::string& title, const std::string& content);
  // Throws domain::EntityNotFoundError ("Novel", id) for an unknown id.
  NovelDTO update_novel(const std::string& novel_id, const NovelUpdate& update);
  // Throws domain::EntityNotFoundError for an unknown id, then
  // std::invalid_argument when `stage` is no NovelStage text.
  NovelDTO update_novel_stage(const std::string& novel_id, const std::string& stage);
  NovelDTO update_auto_approve_mode(const std::string& novel_id, bool auto_approve_mode);
  BookStatistics get_novel_statistics(const std::string& novel_id);
  // Adds the act "第一幕" when the novel's tree has no act.
  void ensure_default_act_for_chapters(const std::string& novel_id);

 private:
  // The novel with its stored explicit stage, or nullopt.
  std::optional<domain::Novel> find(const std::string& novel_id);
  // The record's fields but its chapters, with has_bible and has_outline.
  NovelDTO record_fields(const domain::Novel& novel);
  // The record of the novel as every view shows it: from_domain, with the
  // stage settled by settle_finished_stage.
  NovelDTO dto_of(domain::Novel&& novel);
  // A book the autopilot finished reads "completed" only once its done
  // chapters (ChapterWordFigures::accepted, the top bar's 完成章节) reach its
  // target; finished on drafts still to accept, it reads "reviewing".
  void settle_finished_stage(NovelDTO& dto, domain::NovelStage current_stage);
  domain::Novel require(const std::string& novel_id);
  void hydrate(domain::Novel& novel);
  // Stores the chapter (the checks and steps of add_chapter); the novel to
  // answer, without its chapters.
  domain::Novel append_chapter(const std::string& novel_id, const std::string& chapter_id,
                               int number, const std::string& title, const std::string& content);
  // The record of `fields` (every field but the chapters and the total) with
  // the novel's stored chapters; `growth`: bytes added to the book since its
  // last record was answered.
  std::string record_text(const NovelDTO& fields, const domain::NovelId& novel_id,
                          std::size_t growth, bool* complete = nullptr);
  // Every book, newest created first, with its stored explicit stage and
  // what the list says of its bible and outline; its chapters are not read.
  struct Shelf {
    std::vector<domain::Novel> novels;
    std::vector<domain::NovelId> ids;
    std::set<std::string> with_bible;
    std::set<std::string> with_outline;
  };
  Shelf read_shelf();
  bool has_bible(const std::string& novel_id);
  std::set<std::string> novels_with_bible(const std::vector<std::string>& novel_ids);
  std::set<std::string> novels_with_outline(const std::vector<std::string>& novel_ids);
  bool has_outline(const std::string& novel_id);
  void sync_chapter_to_structure(const std::string& novel_id, int number, const std::string& title,
                                 const std::string& content);
  void wait_for_writes();

  domain::NovelRepository& novels_;
  domain::ChapterRepository& chapters_;
  domain::StoryNodeRepository* story_nodes_;
  NovelServiceSupport support_;
};

}  // namespace vellumor::application
