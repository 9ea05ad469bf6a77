#pragma once

#include <optional>
#include <string>
#include <vector>

#include "application/novels/chapter_dto.h"
#include "domain/chapter/chapter.h"

namespace vellumor::domain {
class ChapterRepository;
class NovelRepository;
}  // namespace vellumor::domain

namespace vellumor::application {

class ChapterChangeListener;
class ChapterRenumberCoordinator;
class ChapterReviewStore;
class TextWriteLock;
class WriteBarrier;

// What the chapter use cases need besides the repositories; each may be null.
struct ChapterServiceSupport {
  ChapterReviewStore* reviews = nullptr;                       // null: reviews are not stored
  ChapterRenumberCoordinator* renumber_coordinator = nullptr;  // null: side data is not renumbered
  WriteBarrier* write_barrier = nullptr;                       // null: writes are not awaited
  ChapterChangeListener* chapter_listener = nullptr;  // null: nobody is told of committed changes
};

// What a save names of the text it replaces (update_chapter_if_current);
// either may be left out.
struct ChapterSaveBase {
  std::optional<std::string> chapter_id;  // the chapter the client opened
  std::optional<std::string>
      version;  // chapter_text_version() of the text the client based its edit on
};

// What update_chapter_if_current() did.
struct GuardedChapterSave {
  enum class Outcome {
    kSaved,
    kOtherChapter,  // the number holds another chapter than the one opened, or none
    kNewerText,     // the chapter holds another text than the one the edit was based on
  };
  Outcome outcome = Outcome::kSaved;
  std::optional<ChapterDTO> chapter;  // kSaved: the stored record
  std::optional<int>
      moved_to;  // kOtherChapter: the opened chapter's number now, when it still exists
  std::optional<domain::Chapter> stored;  // kNewerText: the chapter as it is stored
  std::string refused_content;            // kNewerText: the text that was not written
};

// The use cases of one chapter: read and list, replace the prose, the
// generation hint, the author's review, the structure analysis, ensure a
// chapter exists, and delete with renumbering. A chapter is addressed by its
// id or by novel id and number (the first chapter of the novel with that
// number). Read-modify-write sequences run under the novel's write lock and
// wait for their own writes, so the next request reads what was answered.
//
// A chapter missing by number is reported as domain::EntityNotFoundError
// ("Chapter", "{novel_id}/chapter-{chapter_number}").
//
// Keeps no state between calls: one instance serves every thread, as long
// as its repositories and support do.
class ChapterService {
 public:
  // The repositories must outlive the service.
  ChapterService(domain::ChapterRepository& chapters, domain::NovelRepository& novels,
                 ChapterServiceSupport support = {});

  // Throws EntityNotFoundError ("Chapter", chapter_id).
  ChapterDTO update_chapter_content(const std::string& chapter_id, const std::string& content);
  // Number order; empty for an unknown or blank novel id.
  std::vector<ChapterDTO> list_chapters_by_novel(const std::string& novel_id);
  std::optional<ChapterDTO> get_chapter(const std::string& chapter_id);
  // Deletes the chapter with its side rows, moves every later chapter one
  // number down, then lets the renumber coordinator shift side data. An
  // unknown id does nothing.
  void delete_chapter(const std::string& chapter_id);
  std::optional<ChapterDTO> get_chapter_by_novel_and_number(const std::string& novel_id,
                                                            int chapter_number);
  ChapterDTO update_chapter_by_novel_and_number(const std::string& novel_id, int chapter_number,
                                                std::string content);
  // update_chapter_by_novel_and_number() for a save that names its base:
  // nothing is written when the number no longer holds the opened chapter or
  // the chapter no longer holds the text the edit was based on, checked as
  // the text is written. Without a chapter id a missing chapter throws
  // EntityNotFoundError as there.
  GuardedChapterSave update_chapter_if_current(const std::string& novel_id, int chapter_number,
                                               std::string content, const ChapterSaveBase& base);
  // Stores the hint without surrounding white space.
  ChapterDTO update_chapter_generation_hint(const std::string& novel_id, int chapter_number,
                                            const std::string& hint);
  // The stored review, else "draft" with an empty memo and now as both times.
  ChapterReviewDTO get_chapter_review(const std::string& novel_id, int chapter_number);
  // "approved" completes the chapter, "reviewed" puts it under review,
  // "draft" sets it back; any other status leaves the chapter as it is and is
  // still stored.
  ChapterReviewDTO save_chapter_review(const std::string& novel_id, int chapter_number,
                                       const std::string& status, const std::string& memo);
  ChapterStructureDTO get_chapter_structure(const std::string& novel_id, int chapter_number);
  // The chapter with this number, created empty when missing (title: the
  // trimmed `title`, else "第{n}章"). Any positive number may be ensured. The
  // new chapter's id is "chapter-{novel_id}-{n}", or, when a chapter whose
  // number has moved holds that id, the first free "chapter-{novel_id}-{n}-{k}"
  // (k = 2, 3, ...). Throws EntityNotFoundError ("Novel", id) for an unknown
  // novel, whose chapter the store would refuse; ManuscriptConflictError when
  // another writer's row took the number first, WriteNotStoredError when the
  // writer kept nothing under it.
  ChapterDTO ensure_chapter(const std::string& novel_id, int chapter_number,
                            const std::string& title = "");

  // The domain chapter with this number (outline included), or nullopt.
  std::optional<domain::Chapter> find_by_number(const std::string& novel_id, int chapter_number);

 private:
  // Saves `chapter`, waits until it is readable, then tells the chapter
  // listener that its novel's chapters changed.
  void store_and_announce(const domain::Chapter& chapter);
  // The same for a write of the text alone (ChapterRepository::save_text),
  // letting go of the novel's lock once the write is queued.
  void store_text_and_announce(const domain::Chapter& chapter, TextWriteLock& lock);
  domain::Chapter require_by_number(const std::string& novel_id, int chapter_number);
  // The refusal of a save with `base` over `stored` (the chapter now at its
  // number), which takes `stored` and `content` over; nullopt, both left as
  // they are, when the save may go ahead.
  std::optional<GuardedChapterSave> refusal_of(std::optional<domain::Chapter>& stored,
                                               const ChapterSaveBase& base,
                                               const std::string& novel_id, std::string& content);
  std::string free_chapter_id(const std::string& novel_id, int chapter_number);
  void wait_for_writes();
  // Tells the chapter listener, if any, that the novel's chapters changed:
  // only the one numbered `chapter_number`, when given.
  void announce(const std::string& novel_id, std::optional<int> chapter_number = std::nullopt);

  domain::ChapterRepository& chapters_;
  domain::NovelRepository& novels_;
  ChapterServiceSupport support_;
};

}  // namespace vellumor::application
