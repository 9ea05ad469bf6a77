/*
 * Implements the edits a chapter allows on its text, hint and tension scores. Each update method
 * stores its value and then calls touch(), so the time of change follows the edit. The public
 * fields can also be assigned directly, which bypasses both the range check and that stamp.
 */
#include "domain/chapter/chapter.h"

#include <stdexcept>
#include <utility>

#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "common/text/whole_message.h"
#include "common/text/word_count.h"
#include "domain/shared/enum_text.h"
#include "domain/tension/tension_dimensions.h"

namespace vellumor::domain {
namespace {

constexpr EnumText<ChapterStatus> kStatuses[] = {
    {ChapterStatus::kDraft, "draft"},
    {ChapterStatus::kReviewing, "reviewing"},
    {ChapterStatus::kCompleted, "completed"},
};

}  // namespace

std::string tension_score_out_of_range_message(double score) {
  return "张力分须在 0 到 100 之间（收到 " + text::float_text(score) +
         "），请改为 0 到 100 之间的分数";
}

std::string_view to_text(ChapterStatus status) { return enum_to_text(kStatuses, status); }

ChapterStatus chapter_status_from_text(std::string_view text) {
  return enum_from_text(kStatuses, text, "ChapterStatus");
}

// Leaves the tension fields to their in-class defaults: a composite of 50.0 and no dimension
// scores.
Chapter::Chapter(std::string id, NovelId novel_id_in, int number_in, std::string title_in,
                 std::string content, std::string outline_in, ChapterStatus status_in)
    : BaseEntity(std::move(id)),
      novel_id(std::move(novel_id_in)),
      number(number_in),
      title(std::move(title_in)),
      outline(std::move(outline_in)),
      status(status_in),
      content_(std::move(content)) {}

// Counts the whole text on each call and caches nothing, so keep the result when using it
// repeatedly.
WordCount Chapter::word_count() const { return WordCount(text::count_words(content_)); }

void Chapter::update_content(std::string content) {
  content_ = std::move(content);
  touch();
}

void Chapter::update_generation_hint(std::string_view hint) {
  generation_hint = text::strip(hint);
  touch();
}

void Chapter::update_tension_score(double score) {
  // Tested before any assignment, so a rejected score leaves the old score and time stamp in
  // place. The negated form also catches NaN.
  if (!(score >= 0.0 && score <= 100.0)) {
    throw vellumor::text::InvalidArgument(tension_score_out_of_range_message(score));
  }
  tension_score = score;
  touch();
}

// Sets all four scores together, so the composite stays in line with its parts.
void Chapter::update_tension_dimensions(const TensionDimensions& dimensions) {
  plot_tension = dimensions.plot_tension();
  emotional_tension = dimensions.emotional_tension();
  pacing_tension = dimensions.pacing_tension();
  tension_score = dimensions.composite_score();
  touch();
}

}  // namespace vellumor::domain
