#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// The records of one reader simulation and the rules that read the model's
// reply into them.
namespace vellumor::application::reader {

// Persona keys in their fixed order.
inline constexpr std::array<std::string_view, 3> kPersonas = {"hardcore", "casual", "nitpicker"};

// "硬核粉", "休闲读者", "挑刺党"; an unrecognised persona is its own label.
std::string persona_label(const std::string& persona);

// Four dimensions, 0..100 each.
struct ReaderDimensionScores {
  double suspense_retention = 50.0;
  double thrill_score = 50.0;
  double churn_risk = 30.0;  // lower is better
  double emotional_resonance = 50.0;
};

struct ReaderFeedback {
  std::string persona;
  std::string persona_label;
  ReaderDimensionScores scores;
  std::string one_line_verdict;
  std::vector<std::string> highlights;
  std::vector<std::string> pain_points;
  std::vector<std::string> suggestions;
};

struct ChapterReaderReport {
  std::string novel_id;
  int chapter_number = 0;
  std::vector<ReaderFeedback> feedbacks;
  double overall_readability = 50.0;
  std::string chapter_hook_strength = "medium";
  std::string pacing_verdict;
  std::optional<std::string> analyzed_at;  // UTC ISO-8601 without offset
  bool is_error_placeholder = false;
  std::string error_message;
};

// Score rule: null or unreadable gives 50, else the number clamped to 0..100.
double reader_score(const nlohmann::json& value);
// Persona rule: trimmed, lower-cased, Chinese names mapped to their keys;
// null gives "casual".
std::string reader_persona(const nlohmann::json& value);
// Hook rule: "weak", "medium" or "strong" (also 弱/中/强, w/m/s); anything
// else "medium".
std::string hook_strength(const nlohmann::json& value);

// The mean of each dimension over the feedbacks, one decimal; all 0 without
// feedback.
ReaderDimensionScores average_scores(const std::vector<ReaderFeedback>& feedbacks);

nlohmann::ordered_json scores_json(const ReaderDimensionScores& scores);
nlohmann::ordered_json feedback_json(const ReaderFeedback& feedback);
nlohmann::ordered_json report_json(const ChapterReaderReport& report);

// A report standing for a failed simulation: three default feedbacks whose
// verdict is the reason. Never stored.
ChapterReaderReport error_placeholder(const std::string& novel_id, int chapter_number,
                                      const std::string& reason);

// The validated reply read into a report (feedbacks in the model's order,
// missing personas filled in). Throws std::invalid_argument with the
// validation messages ("feedbacks[0]: persona is required", ...) for a
// reply that breaks the schema.
ChapterReaderReport read_reader_reply(const nlohmann::ordered_json& reply,
                                      const std::string& novel_id, int chapter_number);

}  // namespace vellumor::application::reader
