#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vellumor::engine {

// The engine's own chapter types, apart from the domain's chapter entity.
enum class ChapterStatus { kDraft, kReviewing, kCompleted };

std::string_view to_text(ChapterStatus status);

struct Paragraph {
  std::string content{};
  int position = 0;
  std::string paragraph_type = "narrative";
  std::optional<std::string> advances_goal{};

  // Characters of the content without blanks (U+0020), line feeds and tabs.
  std::size_t word_count() const;
};

// The quality guardrail's scores of a chapter.
struct ChapterQualityScore {
  double language_style = 0.0;
  double character_consistency = 0.0;
  double plot_density = 0.0;
  double rhythm = 0.0;
  double overall = 0.0;
  std::vector<std::string> violations;

  // overall >= 0.6 and no violation.
  bool is_passing() const;
};

struct Chapter {
  int chapter_number = 0;
  std::string title;
  std::string outline;
  std::string content;
  std::vector<Paragraph> paragraphs;
  ChapterStatus status = ChapterStatus::kDraft;
  double plot_tension = 50.0;
  double emotional_tension = 50.0;
  double pacing_tension = 50.0;
  double tension_score = 50.0;
  std::optional<ChapterQualityScore> quality_score;
  std::string chapter_goal;
  std::string chapter_hook;

  // Counted on the content when it is non-empty, else the paragraphs' sum.
  std::size_t word_count() const;
  // Sets the paragraph's position to the number held, then appends it.
  void add_paragraph(Paragraph paragraph);
  // The contents ordered by position (stable), joined by "\n\n".
  void update_content_from_paragraphs();
  // Clamps each given value to 0..100, then recomputes the score as
  // 0.4 plot + 0.35 emotional + 0.15 pacing + 0.1 min of the three.
  void update_tension(std::optional<double> plot = std::nullopt,
                      std::optional<double> emotional = std::nullopt,
                      std::optional<double> pacing = std::nullopt);
  // chapter_number, title, status, word_count, tension_score, quality_score
  // (its overall, or null), paragraph_count.
  nlohmann::ordered_json to_dict() const;
};

}  // namespace vellumor::engine
