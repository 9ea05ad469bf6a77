/*
 * Turns a model's JSON reply about one chapter into a report of reader feedback, and turns such a
 * report back into JSON. Reading is strict about structure but lenient about values: a wrong shape
 * is collected as an error and thrown, while an odd score or hook strength is mapped to a usable
 * value. Personas the reply left out get default feedback, so later code finds the whole fixed set
 * once there is at least one feedback. Averages are not stored in the report; they are worked out
 * from its feedbacks when the JSON is written.
 */
#include "application/reader/reader_report.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "common/time/timestamps.h"

namespace vellumor::application::reader {

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Verdict for a persona absent from an otherwise usable reply; a failed simulation puts its reason
// there instead.
constexpr char kMissingVerdict[] = "（该读者视角的反馈未能生成）";

double one_decimal(double value) { return text::round_half_even(value, 1); }

// A missing key or a value that is not an array gives an empty list, not a validation error. Items
// that are not strings are converted to text rather than dropped.
template <typename AnyJson>
std::vector<std::string> text_list(const AnyJson& object, const char* key) {
  std::vector<std::string> items;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_array()) return items;
  for (const auto& item : *found) items.push_back(text::str(item));
  return items;
}

// A dimension absent from the reply keeps its struct default, so a missing churn_risk stays 30,
// while one that is present but null goes through reader_score and becomes 50.
ReaderDimensionScores read_scores(const OrderedJson& scores) {
  ReaderDimensionScores result;
  const auto take = [&scores](const char* key, double& target) {
    const auto found = scores.find(key);
    if (found != scores.end()) target = reader_score(Json(*found));
  };
  take("suspense_retention", result.suspense_retention);
  take("thrill_score", result.thrill_score);
  take("churn_risk", result.churn_risk);
  take("emotional_resonance", result.emotional_resonance);
  return result;
}

// Scores keep their struct defaults and the lists stay empty, so these neutral values also enter
// the averages.
ReaderFeedback default_feedback(std::string_view persona, const std::string& verdict) {
  ReaderFeedback feedback;
  feedback.persona = std::string(persona);
  feedback.persona_label = persona_label(feedback.persona);
  feedback.one_line_verdict = verdict;
  return feedback;
}

}  // namespace

std::string persona_label(const std::string& persona) {
  if (persona == "hardcore") return "硬核粉";
  if (persona == "casual") return "休闲读者";
  if (persona == "nitpicker") return "挑刺党";
  return persona;
}

// A string counts only if all of it is a number: "72" gives 72, but for "72/100" the parse stops
// after 2 of 6 characters and the result is 50. Booleans give 1 or 0.
double reader_score(const Json& value) {
  double number = 50.0;
  if (value.is_number()) {
    number = value.get<double>();
  } else if (value.is_string()) {
    try {
      std::size_t used = 0;
      const std::string stripped = text::strip(value.get<std::string>());
      number = std::stod(stripped, &used);
      if (used != stripped.size()) number = 50.0;
    } catch (const std::exception&) {
      // std::stod throws both for text that does not start with a number, the empty string
      // included, and for a number out of range.
      number = 50.0;
    }
  } else if (value.is_boolean()) {
    number = value.get<bool>() ? 1.0 : 0.0;
  }
  // Must come before the clamp: comparisons with NaN are false, so std::clamp would hand it back
  // unchanged.
  if (std::isnan(number)) return 50.0;
  return std::clamp(number, 0.0, 100.0);
}

std::string reader_persona(const Json& value) {
  if (value.is_null()) return "casual";
  const std::string persona = text::to_lower(text::strip(text::str(value)));
  if (persona == "hardcore" || persona == "硬核粉" || persona == "硬核") return "hardcore";
  if (persona == "casual" || persona == "休闲读者" || persona == "休闲") return "casual";
  if (persona == "nitpicker" || persona == "挑刺党" || persona == "挑刺") return "nitpicker";
  // An unknown persona is kept in its trimmed, lower-case form instead of being rejected; it does
  // not stand in for one of the fixed personas in read_reader_reply.
  return persona;
}

std::string hook_strength(const Json& value) {
  if (value.is_null()) return "medium";
  const std::string hook = text::to_lower(text::strip(text::str(value)));
  if (hook == "weak" || hook == "弱" || hook == "w") return "weak";
  if (hook == "strong" || hook == "强" || hook == "s") return "strong";
  return "medium";
}

ReaderDimensionScores average_scores(const std::vector<ReaderFeedback>& feedbacks) {
  if (feedbacks.empty()) return {0.0, 0.0, 0.0, 0.0};
  // The zeros must be spelled out, since a default-constructed value would start the sums at 50
  // and 30.
  ReaderDimensionScores sum{0.0, 0.0, 0.0, 0.0};
  for (const auto& feedback : feedbacks) {
    sum.suspense_retention += feedback.scores.suspense_retention;
    sum.thrill_score += feedback.scores.thrill_score;
    sum.churn_risk += feedback.scores.churn_risk;
    sum.emotional_resonance += feedback.scores.emotional_resonance;
  }
  // Default feedbacks count as well. If only one persona replied, with suspense_retention 80, the
  // two filled in bring 50 each and the mean is (80 + 50 + 50) / 3 = 60.
  const auto count = static_cast<double>(feedbacks.size());
  return {one_decimal(sum.suspense_retention / count), one_decimal(sum.thrill_score / count),
          one_decimal(sum.churn_risk / count), one_decimal(sum.emotional_resonance / count)};
}

// Feedback scores are held as read and rounded only here, on the way out.
OrderedJson scores_json(const ReaderDimensionScores& scores) {
  return {{"suspense_retention", one_decimal(scores.suspense_retention)},
          {"thrill_score", one_decimal(scores.thrill_score)},
          {"churn_risk", one_decimal(scores.churn_risk)},
          {"emotional_resonance", one_decimal(scores.emotional_resonance)}};
}

OrderedJson feedback_json(const ReaderFeedback& feedback) {
  return {{"persona", feedback.persona},
          {"persona_label", feedback.persona_label},
          {"scores", scores_json(feedback.scores)},
          {"one_line_verdict", feedback.one_line_verdict},
          {"highlights", feedback.highlights},
          {"pain_points", feedback.pain_points},
          {"suggestions", feedback.suggestions}};
}

OrderedJson report_json(const ChapterReaderReport& report) {
  // Starts as an explicit array so that a report without feedbacks writes [] and not null.
  OrderedJson feedbacks = OrderedJson::array();
  for (const auto& feedback : report.feedbacks) feedbacks.push_back(feedback_json(feedback));
  return {{"novel_id", report.novel_id},
          {"chapter_number", report.chapter_number},
          {"feedbacks", std::move(feedbacks)},
          {"overall_readability", one_decimal(report.overall_readability)},
          {"chapter_hook_strength", report.chapter_hook_strength},
          {"pacing_verdict", report.pacing_verdict},
          {"analyzed_at", report.analyzed_at ? OrderedJson(*report.analyzed_at) : OrderedJson()},
          {"avg_scores", scores_json(average_scores(report.feedbacks))},
          {"is_error_placeholder", report.is_error_placeholder},
          {"error_message", report.error_message}};
}

// The scores look like ordinary middling ones (50, and 30 for churn_risk), so callers must tell a
// failure by is_error_placeholder, not by the numbers.
ChapterReaderReport error_placeholder(const std::string& novel_id, int chapter_number,
                                      const std::string& reason) {
  ChapterReaderReport report;
  report.novel_id = novel_id;
  report.chapter_number = chapter_number;
  for (const auto persona : kPersonas)
    report.feedbacks.push_back(default_feedback(persona, reason));
  report.pacing_verdict = reason;
  report.error_message = reason;
  report.is_error_placeholder = true;
  report.analyzed_at = timestamps::iso_utc_naive();
  return report;
}

ChapterReaderReport read_reader_reply(const OrderedJson& reply, const std::string& novel_id,
                                      int chapter_number) {
  // Errors are gathered over the whole reply before anything is thrown, so one exception names
  // every structural problem found.
  std::vector<std::string> errors;
  const auto feedbacks = reply.find("feedbacks");
  // A missing or null list is not an error; it leads to a report without feedbacks, which the
  // caller must handle.
  if (feedbacks != reply.end() && !feedbacks->is_null() && !feedbacks->is_array()) {
    errors.emplace_back("feedbacks: Input should be a valid list");
  }
  ChapterReaderReport report;
  report.novel_id = novel_id;
  report.chapter_number = chapter_number;
  if (feedbacks != reply.end() && feedbacks->is_array()) {
    for (std::size_t index = 0; index < feedbacks->size(); ++index) {
      const OrderedJson& item = (*feedbacks)[index];
      const std::string where = "feedbacks." + std::to_string(index);
      if (!item.is_object()) {
        errors.push_back(where + ": Input should be a valid dictionary");
        continue;
      }
      const auto persona = item.find("persona");
      const auto scores = item.find("scores");
      if (persona == item.end()) errors.push_back(where + ".persona: Field required");
      if (scores == item.end()) errors.push_back(where + ".scores: Field required");
      if (scores != item.end() && !scores->is_object())
        errors.push_back(where + ".scores: Input should be a valid dictionary");
      // The errors are already noted; skipping here keeps read_scores from being given anything
      // but an object.
      if (persona == item.end() || scores == item.end() || !scores->is_object()) continue;
      ReaderFeedback feedback;
      feedback.persona = reader_persona(Json(*persona));
      feedback.persona_label = persona_label(feedback.persona);
      feedback.scores = read_scores(*scores);
      const auto verdict = item.find("one_line_verdict");
      if (verdict != item.end() && !verdict->is_null())
        feedback.one_line_verdict = text::str(*verdict);
      feedback.highlights = text_list(item, "highlights");
      feedback.pain_points = text_list(item, "pain_points");
      feedback.suggestions = text_list(item, "suggestions");
      report.feedbacks.push_back(std::move(feedback));
    }
  }
  // One message per line; ReaderSimulationService::simulate splits the text at the line breaks
  // again.
  if (!errors.empty()) throw std::invalid_argument(text::join(errors, "\n"));
  if (const auto found = reply.find("overall_readability"); found != reply.end()) {
    report.overall_readability = reader_score(Json(*found));
  }
  if (const auto found = reply.find("chapter_hook_strength"); found != reply.end()) {
    report.chapter_hook_strength = hook_strength(Json(*found));
  }
  if (const auto found = reply.find("pacing_verdict"); found != reply.end() && !found->is_null()) {
    report.pacing_verdict = text::str(*found);
  }
  // Returned before the filling below, so the caller can still see that the model gave no feedback
  // at all.
  if (report.feedbacks.empty()) return report;
  // Repeated personas are not merged. A reply with "casual" twice and "硬核" keeps those three and
  // gains only a nitpicker, making four feedbacks.
  for (const auto persona : kPersonas) {
    const bool present = std::any_of(
        report.feedbacks.begin(), report.feedbacks.end(),
        [persona](const ReaderFeedback& feedback) { return feedback.persona == persona; });
    if (!present) report.feedbacks.push_back(default_feedback(persona, kMissingVerdict));
  }
  report.analyzed_at = timestamps::iso_utc_naive();
  return report;
}

}  // namespace vellumor::application::reader
