#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "domain/chapter/chapter_status.h"
#include "domain/chapter/word_count.h"
#include "domain/shared/base_entity.h"
#include "domain/shared/identifiers.h"

namespace vellumor::domain {

class TensionDimensions;

// One numbered unit of a book's manuscript. The id is by convention also the
// id of the chapter's node in the story structure tree. Mutable; `content`
// changes only through update_content.
class Chapter : public BaseEntity {
 public:
  static constexpr double kDefaultTension = 50.0;

  // Accepts any title, outline and status; numbers are checked by the novel.
  Chapter(std::string id, NovelId novel_id, int number, std::string title, std::string content = "",
          std::string outline = "", ChapterStatus status = ChapterStatus::kDraft);

  const std::string& content() const { return content_; }
  // Moves the text out of a chapter that is no longer needed (an answer built
  // from it), sparing a copy of what may be megabytes over a long book.
  std::string take_content() && { return std::move(content_); }

  // The chapter's length in code points; 0 for empty or blank content. The
  // one measure of length throughout the domain.
  WordCount word_count() const;

  // Replaces the text (empty is allowed for drafts) and stamps updated_at.
  void update_content(std::string content);

  // Stores the hint without surrounding white space and stamps updated_at.
  void update_generation_hint(std::string_view hint);

  // Throws std::invalid_argument with tension_score_out_of_range_message and
  // changes nothing unless 0 <= score <= 100.
  void update_tension_score(double score);

  // Copies the three scores and takes the composite as the overall score. No
  // range test: the unevaluated marker -1 is stored as it comes.
  void update_tension_dimensions(const TensionDimensions& dimensions);

  NovelId novel_id;
  int number;
  std::string title;
  std::string outline;
  ChapterStatus status;
  // The stored tension, 0..100, -1 for "not evaluated". A new chapter keeps
  // the composite's 50.0 but no dimension scores: a null plot tension beside
  // a composite of 50.0 tells a never-scored chapter from a scored one. A
  // stored null stays null.
  std::optional<double> tension_score = kDefaultTension;  // composite
  std::optional<double> plot_tension;
  std::optional<double> emotional_tension;
  std::optional<double> pacing_tension;
  // The author's hand-written constraint, put verbatim into the model's context.
  std::string generation_hint;

 private:
  std::string content_;
};

// A tension score outside 0..100: "张力分须在 0 到 100 之间（收到 {score}），…".
std::string tension_score_out_of_range_message(double score);

}  // namespace vellumor::domain
