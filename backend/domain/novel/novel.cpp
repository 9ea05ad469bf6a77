/*
 * Keeps a book's chapter list consecutive and derives progress figures from it. Completed chapters
 * set against the target give the story phase, and the phase in turn decides whether new
 * foreshadowing or plot arcs are allowed. These answers are recomputed from the held chapters on
 * each call, so a novel whose chapters were not loaded counts as having none completed.
 */
#include "domain/novel/novel.h"

#include <utility>

#include "domain/shared/errors.h"

namespace vellumor::domain {

// The base class is initialised first, so it reads the id's text before the id is moved into the
// member.
Novel::Novel(NovelId novel_id_in, std::string title_in, std::string author_in,
             int target_chapters_in)
    : BaseEntity(novel_id_in.value()),
      novel_id(std::move(novel_id_in)),
      title(std::move(title_in)),
      author(std::move(author_in)),
      target_chapters(target_chapters_in) {}

void Novel::add_chapter(Chapter chapter) {
  // Only the count is looked at: numbers run from 1 without gaps.
  const auto expected = static_cast<long long>(chapters.size()) + 1;
  if (chapter.number != expected) {
    throw InvalidOperationError(chapter_number_gap_message(expected, chapter.number));
  }
  chapters.push_back(std::move(chapter));
}

int Novel::completed_chapters() const {
  int count = 0;
  for (const Chapter& chapter : chapters) {
    if (chapter.status == ChapterStatus::kCompleted) ++count;
  }
  return count;
}

WordCount Novel::get_total_word_count() const {
  WordCount total(0);
  for (const Chapter& chapter : chapters) total = total + chapter.word_count();
  return total;
}

std::int64_t Novel::get_expected_total_words() const {
  // Widening before the multiplication avoids int overflow: 1,000,000 chapters of 2,500 words make
  // 2,500,000,000, beyond a 32-bit int.
  return static_cast<std::int64_t>(target_chapters) * target_words_per_chapter;
}

StoryPhase Novel::get_story_phase() const {
  // This also keeps the division below from a zero divisor. With 3 of 12 chapters completed,
  // progress is 0.25.
  if (target_chapters <= 0) return StoryPhase::kOpening;
  const double progress =
      static_cast<double>(completed_chapters()) / static_cast<double>(target_chapters);
  return story_phase_from_progress(progress);
}

bool Novel::is_new_foreshadow_allowed() const { return allow_new_foreshadow(get_story_phase()); }

bool Novel::is_new_plot_arc_allowed() const {
  const StoryPhase phase = get_story_phase();
  return phase == StoryPhase::kOpening || phase == StoryPhase::kDevelopment;
}

void Novel::set_checkpoint_head(std::optional<std::string> checkpoint_id) {
  current_checkpoint_id_ = std::move(checkpoint_id);
}

}  // namespace vellumor::domain
