#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Extensions and provenance are open JSON maps that travel with the plan.
#include <nlohmann/json.hpp>

#include "domain/shared/errors.h"

// The chapter execution plan: the one document between a chapter outline and
// the runtime beats it is written in. An envelope of identity and budget, the
// ordered narrative units ("atoms", one per beat), and open maps for
// extensions and provenance. Values; safe to copy between threads.
//
// JSON form (keys in this order; null for an absent optional; `weight`
// always with a fraction; non-ASCII unescaped):
//   {"schema_version": "vellumor.chapter_plan.v1",
//    "envelope": {"novel_id": "n1", "chapter_number": 3, "target_chapter_words": 2500,
//                 "source_outline_hash": "3f2a…"},
//    "atoms": [{"id": "b1", "intent": "雨夜渡口相遇", "weight": 1.0, "source_hint": null,
//               "extensions": {"decomposition_mode": "structured_outline"}}],
//    "extensions": {}, "provenance": {"node_hint": "context_builder_sync",
//                                      "mode": "structured_outline", "atom_count": 1}}
namespace vellumor::application::chapter_craft {

// A plan, envelope or atom that breaks a rule. `field()` names it as the JSON
// form does: "envelope.target_chapter_words", "atoms[3].weight".
class PlanValidationError : public domain::ValidationError {
 public:
  PlanValidationError(std::string field, const std::string& problem);
  const std::string& field() const { return field_; }
  // The same problem with `prefix` and "." in front of the field.
  PlanValidationError nested_in(const std::string& prefix) const;

 private:
  PlanValidationError(std::string field, std::string problem, int);
  std::string field_;
  std::string problem_;
};

inline constexpr char kChapterPlanSchemaVersion[] = "vellumor.chapter_plan.v1";
inline constexpr int kMinTargetChapterWords = 200;
inline constexpr int kMaxTargetChapterWords = 100000;
inline constexpr double kMinAtomWeight = 0.01;
inline constexpr double kMaxAtomWeight = 100.0;
inline constexpr std::size_t kMaxAtomIdLength = 64;  // code points

// The sources a plan's atoms were decomposed from. Stored as open texts:
// readers accept any other text in `mode` and `decomposition_mode`.
enum class PlanDecompositionMode {
  kBeatSheet,
  kStructuredOutline,
  kLlmOutlineDecompose,
  kRawOutlineSingle,
  kEmptyOutline,
  kErrorSingleOutline,
};
// "beat_sheet", "structured_outline", "llm_outline_decompose",
// "raw_outline_single", "empty_outline", "error_single_outline".
std::string_view to_text(PlanDecompositionMode mode);

struct PlanningEnvelope {
  // Throws PlanValidationError("target_chapter_words") outside 200..100000.
  explicit PlanningEnvelope(std::optional<std::string> novel_id = std::nullopt,
                            std::optional<long long> chapter_number = std::nullopt,
                            int target_chapter_words = 2500,
                            std::optional<std::string> source_outline_hash = std::nullopt);

  std::optional<std::string> novel_id;
  std::optional<long long> chapter_number;
  int target_chapter_words = 2500;
  // First 16 hex digits of the SHA-256 of the trimmed outline (outline_fingerprint).
  std::optional<std::string> source_outline_hash;
};

// One narrative unit: an event or a step forward, never a cut at sentence
// punctuation.
struct PlanAtomSpec {
  // Throws PlanValidationError naming "id" (1..64 code points), "intent" (not
  // empty; one blank is accepted) or "weight" (0.01..100).
  PlanAtomSpec(std::string id, std::string intent, double weight = 1.0,
               std::optional<std::string> source_hint = std::nullopt,
               nlohmann::ordered_json extensions = nlohmann::ordered_json::object());

  std::string id;
  std::string intent;
  double weight = 1.0;  // relative share of the chapter's words
  std::optional<std::string> source_hint;
  nlohmann::ordered_json extensions;  // always an object
};

struct ChapterExecutionPlan {
  explicit ChapterExecutionPlan(
      PlanningEnvelope envelope, std::vector<PlanAtomSpec> atoms = {},
      nlohmann::ordered_json extensions = nlohmann::ordered_json::object(),
      nlohmann::ordered_json provenance = nlohmann::ordered_json::object(),
      std::string schema_version = kChapterPlanSchemaVersion);

  std::string schema_version;
  PlanningEnvelope envelope;
  std::vector<PlanAtomSpec> atoms;
  nlohmann::ordered_json extensions;  // always an object
  nlohmann::ordered_json provenance;  // always an object
};

nlohmann::ordered_json to_json(const PlanningEnvelope& envelope);
nlohmann::ordered_json to_json(const PlanAtomSpec& atom);
nlohmann::ordered_json to_json(const ChapterExecutionPlan& plan);

// Reads the JSON form, validating every field; keys the records do not
// declare are dropped. Throws PlanValidationError naming the first field
// that breaks a rule ("envelope" when missing, "atoms[2].intent", …).
ChapterExecutionPlan plan_from_json(const nlohmann::ordered_json& value);

}  // namespace vellumor::application::chapter_craft
