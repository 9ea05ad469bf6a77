/*
 * Reads and changes a novel's chapters and hands them out as DTOs. Writers take the novel's lock,
 * store the change and then tell the listener, waiting in between on the write barrier where the
 * path calls for it. Text saves let their lock go as soon as the write is queued, while the other
 * writes keep theirs until the barrier has passed. On updates a missing chapter raises
 * EntityNotFoundError, whereas lookups answer with an empty optional and a delete simply returns.
 */
#include "application/novels/chapter_service.h"

#include "application/novels/chapter_ids.h"

#include <fmt/format.h>

#include "application/novels/chapter_review_store.h"
#include "application/novels/chapter_structure.h"
#include "application/novels/chapter_text_version.h"
#include "application/novels/manuscript_errors.h"
#include "application/novels/manuscript_hooks.h"
#include "application/novels/novel_write_lock.h"
#include "application/novels/write_barrier.h"
#include "common/ids/ids.h"
#include "common/text/unicode.h"
#include "common/time/timestamps.h"
#include "domain/chapter/chapter_repository.h"
#include "domain/novel/novel_repository.h"
#include "domain/shared/errors.h"

namespace vellumor::application {

namespace {

// The id in the error names the place, not a row: novel "n1" and number 3 give "n1/chapter-3".
domain::EntityNotFoundError chapter_not_found(const std::string& novel_id, int chapter_number) {
  return domain::EntityNotFoundError("Chapter",
                                     fmt::format("{}/chapter-{}", novel_id, chapter_number));
}

}  // namespace

// The pointers in support may be null; each use tests for that and leaves the step out.
ChapterService::ChapterService(domain::ChapterRepository& chapters, domain::NovelRepository& novels,
                               ChapterServiceSupport support)
    : chapters_(chapters), novels_(novels), support_(support) {}

ChapterDTO ChapterService::update_chapter_content(const std::string& chapter_id,
                                                  const std::string& content) {
  if (text::is_blank(chapter_id)) throw domain::EntityNotFoundError("Chapter", chapter_id);
  auto chapter = chapters_.get_by_id(domain::ChapterId(chapter_id));
  if (!chapter) throw domain::EntityNotFoundError("Chapter", chapter_id);
  // The first read serves to find the novel whose lock is needed. The chapter is read again under
  // the lock because it may have been changed or deleted while this call waited.
  TextWriteLock lock(chapter->novel_id.value());
  chapter = chapters_.get_by_id(domain::ChapterId(chapter_id));
  if (!chapter) throw domain::EntityNotFoundError("Chapter", chapter_id);
  chapter->update_content(content);
  store_text_and_announce(*chapter, lock);
  return ChapterDTO::from_domain(*chapter);
}

std::vector<ChapterDTO> ChapterService::list_chapters_by_novel(const std::string& novel_id) {
  std::vector<ChapterDTO> answer;
  if (text::is_blank(novel_id)) return answer;
  for (const auto& chapter : chapters_.list_by_novel(domain::NovelId(novel_id))) {
    answer.push_back(ChapterDTO::from_domain(chapter));
  }
  return answer;
}

std::optional<ChapterDTO> ChapterService::get_chapter(const std::string& chapter_id) {
  if (text::is_blank(chapter_id)) return std::nullopt;
  auto chapter = chapters_.get_by_id(domain::ChapterId(chapter_id));
  if (!chapter) return std::nullopt;
  return ChapterDTO::from_domain(*chapter);
}

void ChapterService::delete_chapter(const std::string& chapter_id) {
  if (text::is_blank(chapter_id)) return;
  const domain::ChapterId id(chapter_id);
  auto chapter = chapters_.get_by_id(id);
  if (!chapter) return;
  const std::string novel_id = chapter->novel_id.value();
  auto lock = lock_novel_writes(novel_id);
  // Read again under the lock: another delete may have removed the chapter or moved its number,
  // and the side data must be shifted from the number it has now.
  chapter = chapters_.get_by_id(id);
  if (!chapter) return;
  const int deleted_number = chapter->number;
  chapters_.delete_(id);
  // The delete has to pass the barrier before the lock is released and the listener runs, or
  // either could lead to a read of the old rows.
  wait_for_writes();
  lock.unlock();
  // Announced without a number, since a delete can move the numbers of later chapters as well.
  announce(novel_id);
  // Runs last and outside the lock. The number saved above is passed on because the row can no
  // longer be asked for it.
  if (support_.renumber_coordinator != nullptr) {
    support_.renumber_coordinator->on_chapter_deleted(novel_id, deleted_number);
  }
}

std::optional<ChapterDTO> ChapterService::get_chapter_by_novel_and_number(
    const std::string& novel_id, int chapter_number) {
  auto chapter = find_by_number(novel_id, chapter_number);
  if (!chapter) return std::nullopt;
  return ChapterDTO::from_domain(*chapter);
}

ChapterDTO ChapterService::update_chapter_by_novel_and_number(const std::string& novel_id,
                                                              int chapter_number,
                                                              std::string content) {
  TextWriteLock lock(novel_id);
  // The stored text is replaced whole and the write touches nothing else:
  // the store finds the row as it writes it, and the lock is let go once the
  // write is queued behind the ones before it.
  auto chapter =
      text::is_blank(novel_id)
          ? std::nullopt
          : chapters_.replace_text(domain::NovelId(novel_id), chapter_number, std::move(content),
                                   [&lock] { lock.release_queued(); });
  // Comes before the empty check, so it also runs when no chapter was found.
  lock.settled();
  if (!chapter) throw chapter_not_found(novel_id, chapter_number);
  announce(novel_id, chapter_number);
  return ChapterDTO::from_domain(std::move(*chapter));
}

// Saves only while the chapter is still the one, and the text still the one, that the caller
// started from. The first read is judged by refusal_of, the conditional write repeats the check on
// the row, and a failed write leads to a second read and judgement. Refusals come back as an
// outcome, not as an exception.
GuardedChapterSave ChapterService::update_chapter_if_current(const std::string& novel_id,
                                                             int chapter_number,
                                                             std::string content,
                                                             const ChapterSaveBase& base) {
  TextWriteLock lock(novel_id);
  auto stored = find_by_number(novel_id, chapter_number);
  // The content is moved away only when the refusal is for a newer text, so it is still whole for
  // the write below.
  if (auto refusal = refusal_of(stored, base, novel_id, content)) return std::move(*refusal);
  // Reached without a chapter only when the base names no id; with an id, a missing chapter has
  // already been refused as kOtherChapter.
  if (!stored) throw chapter_not_found(novel_id, chapter_number);
  // Deletes and the autopilot's worker write without this process's lock,
  // and what was read here may be older than a delete already answered: the
  // row is checked again by the statement that writes it, on the writer.
  // The text is copied only when a refusal may have to keep it.
  auto saved = chapters_.replace_text_if_unchanged(
      domain::NovelId(novel_id), chapter_number, base.version ? content : std::move(content),
      stored->id(), base.version ? &stored->content() : nullptr,
      [&lock] { lock.release_queued(); });
  lock.settled();
  if (!saved) {
    // Another writer came between the read and the write: refused as what it
    // made of the chapter, and as a newer text when it wrote the same text
    // back.
    auto now = find_by_number(novel_id, chapter_number);
    if (auto refusal = refusal_of(now, base, novel_id, content)) return std::move(*refusal);
    if (!now) throw chapter_not_found(novel_id, chapter_number);
    GuardedChapterSave refused;
    refused.outcome = GuardedChapterSave::Outcome::kNewerText;
    refused.stored = std::move(now);
    refused.refused_content = std::move(content);
    return refused;
  }
  announce(novel_id, chapter_number);
  GuardedChapterSave answer;
  answer.chapter = ChapterDTO::from_domain(std::move(*saved));
  return answer;
}

// Compares the stored chapter with the caller's base; nullopt lets the save go on. The id is
// checked first, because comparing text versions of two different chapters would mean nothing. For
// example, after number 4 is deleted, the chapter opened as number 5 sits at 4 and another one
// holds 5: a save to 5 gives kOtherChapter with moved_to 4.
std::optional<GuardedChapterSave> ChapterService::refusal_of(std::optional<domain::Chapter>& stored,
                                                             const ChapterSaveBase& base,
                                                             const std::string& novel_id,
                                                             std::string& content) {
  if (base.chapter_id && (!stored || stored->id() != *base.chapter_id)) {
    GuardedChapterSave refused;
    refused.outcome = GuardedChapterSave::Outcome::kOtherChapter;
    if (!text::is_blank(*base.chapter_id)) {
      // Filled only when the opened chapter still exists in this same novel, so the caller is not
      // sent to a number of another one.
      const auto opened = chapters_.get_by_id(domain::ChapterId(*base.chapter_id));
      if (opened && opened->novel_id.value() == novel_id) refused.moved_to = opened->number;
    }
    return refused;
  }
  // A base without a version asks for no text check. On a mismatch both the stored chapter and the
  // refused text move into the answer, so the caller must not use its own copies afterwards.
  if (stored && base.version && chapter_text_version(stored->content()) != *base.version) {
    GuardedChapterSave refused;
    refused.outcome = GuardedChapterSave::Outcome::kNewerText;
    refused.stored = std::move(stored);
    refused.refused_content = std::move(content);
    return refused;
  }
  return std::nullopt;
}

ChapterDTO ChapterService::update_chapter_generation_hint(const std::string& novel_id,
                                                          int chapter_number,
                                                          const std::string& hint) {
  // Held from the read to the save, so that no other holder of this lock can change the chapter in
  // between and have its change overwritten.
  auto lock = lock_novel_writes(novel_id);
  domain::Chapter chapter = require_by_number(novel_id, chapter_number);
  chapter.update_generation_hint(hint);
  store_and_announce(chapter);
  return ChapterDTO::from_domain(chapter);
}

ChapterReviewDTO ChapterService::get_chapter_review(const std::string& novel_id,
                                                    int chapter_number) {
  // Called for its exception: a chapter that does not exist has no review, not even the default
  // one.
  require_by_number(novel_id, chapter_number);
  if (support_.reviews != nullptr) {
    if (auto review = support_.reviews->get(novel_id, chapter_number)) return *review;
  }
  // The default is not stored, so an unreviewed chapter answers with the current time on each
  // read.
  const auto now = timestamps::Clock::now();
  return ChapterReviewDTO{"draft", "", now, now};
}

ChapterReviewDTO ChapterService::save_chapter_review(const std::string& novel_id,
                                                     int chapter_number, const std::string& status,
                                                     const std::string& memo) {
  auto lock = lock_novel_writes(novel_id);
  domain::Chapter chapter = require_by_number(novel_id, chapter_number);
  // Stays empty for a status outside these three. Such a status, say "rejected", is still stored
  // with the review, but the chapter keeps its own status and nothing is announced.
  std::optional<domain::ChapterStatus> chapter_status;
  if (status == "approved") chapter_status = domain::ChapterStatus::kCompleted;
  if (status == "reviewed") chapter_status = domain::ChapterStatus::kReviewing;
  if (status == "draft") chapter_status = domain::ChapterStatus::kDraft;
  // Approving a chapter that is already completed writes the review alone.
  if (chapter_status && *chapter_status != chapter.status) {
    chapter.status = *chapter_status;
    chapters_.save(chapter);
  }
  ChapterReviewDTO review;
  if (support_.reviews != nullptr) {
    review = support_.reviews->upsert(novel_id, chapter_number, status, memo);
  } else {
    const auto now = timestamps::Clock::now();
    review = ChapterReviewDTO{status, memo, now, now};
  }
  wait_for_writes();
  // Tests for a recognised status, not for a change, so approving the same chapter twice announces
  // it twice.
  if (chapter_status) announce(novel_id, chapter_number);
  return review;
}

ChapterStructureDTO ChapterService::get_chapter_structure(const std::string& novel_id,
                                                          int chapter_number) {
  return analyze_chapter_structure(require_by_number(novel_id, chapter_number).content());
}

// Answers with the chapter of that number, creating it when there is none. A repeated call returns
// the existing chapter and ignores the title it was given.
ChapterDTO ChapterService::ensure_chapter(const std::string& novel_id, int chapter_number,
                                          const std::string& title) {
  if (text::is_blank(novel_id) || !novels_.exists(domain::NovelId(novel_id))) {
    throw domain::EntityNotFoundError("Novel", novel_id);
  }
  auto lock = lock_novel_writes(novel_id);
  // Checked under the lock, so two callers that take it in turn do not both create the number.
  if (auto existing = find_by_number(novel_id, chapter_number))
    return ChapterDTO::from_domain(*existing);

  // A title of blanks counts as none; for number 3 it becomes "第3章".
  std::string chapter_title = text::strip(title);
  if (chapter_title.empty()) chapter_title = fmt::format("第{}章", chapter_number);
  const std::string chapter_id = free_chapter_id(novel_id, chapter_number);
  domain::Chapter chapter(chapter_id, domain::NovelId(novel_id), chapter_number, chapter_title);
  store_and_announce(chapter);
  // The row is read back after the barrier because reaching this line does not prove that the
  // insert landed. Id, novel and number must all match what was asked for.
  const auto stored = chapters_.get_by_id(domain::ChapterId(chapter_id));
  if (!stored || stored->novel_id.value() != novel_id || stored->number != chapter_number) {
    const auto holder = find_by_number(novel_id, chapter_number);
    // Another id at this number means a different writer took it, which is reported as a conflict;
    // otherwise the write itself is reported as not stored.
    if (holder && holder->id() != chapter_id)
      throw ManuscriptConflictError(chapter_taken_message(chapter_number));
    throw WriteNotStoredError(chapter_not_stored_message(chapter_number));
  }
  return ChapterDTO::from_domain(chapter);
}

// A blank novel id counts as no chapter and is not turned into a NovelId.
std::optional<domain::Chapter> ChapterService::find_by_number(const std::string& novel_id,
                                                              int chapter_number) {
  if (text::is_blank(novel_id)) return std::nullopt;
  return chapters_.find_by_number(domain::NovelId(novel_id), chapter_number);
}

// The order matters: the listener may read the chapter at once, so the save has to pass the
// barrier first. Callers hold the novel's lock throughout, so the listener runs under it.
void ChapterService::store_and_announce(const domain::Chapter& chapter) {
  chapters_.save(chapter);
  wait_for_writes();
  announce(chapter.novel_id.value(), chapter.number);
}

// Stores the text and releases the lock once the write is queued, so that other writers of the
// novel need not sit out the wait. The lock is settled only after the barrier, and the listener
// comes last.
void ChapterService::store_text_and_announce(const domain::Chapter& chapter, TextWriteLock& lock) {
  chapters_.save_text(chapter);
  lock.release_queued();
  wait_for_writes();
  lock.settled();
  announce(chapter.novel_id.value(), chapter.number);
}

domain::Chapter ChapterService::require_by_number(const std::string& novel_id, int chapter_number) {
  auto chapter = find_by_number(novel_id, chapter_number);
  if (!chapter) throw chapter_not_found(novel_id, chapter_number);
  return std::move(*chapter);
}

// For novel "n1" and number 3 the base is "chapter-n1-3"; if a moved chapter still has that id,
// the answer is "chapter-n1-3-2". The call is qualified because the plain name would find this
// member instead.
std::string ChapterService::free_chapter_id(const std::string& novel_id, int chapter_number) {
  return application::free_chapter_id(chapters_,
                                      fmt::format("chapter-{}-{}", novel_id, chapter_number));
}

// Returns at once when no barrier was given.
void ChapterService::wait_for_writes() {
  if (support_.write_barrier != nullptr) support_.write_barrier->wait();
}

void ChapterService::announce(const std::string& novel_id, std::optional<int> chapter_number) {
  if (support_.chapter_listener != nullptr)
    support_.chapter_listener->chapters_changed(novel_id, chapter_number);
}

}  // namespace vellumor::application
