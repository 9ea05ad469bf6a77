#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "application/ports/autopilot_services.h"
#include "application/ports/chapter_context_ports.h"

namespace vellumor::domain {
class LLMService;
}
namespace vellumor::persistence {
class DatabaseConnection;
}

// The seam between two chapters: what a chapter's end leaves open (hook,
// lingering emotion, scene, positions, unfinished actions), stored per
// chapter in `chapter_bridges`, read back for the next chapter's context and
// for the continuity check of its opening. Lengths count code points.
namespace vellumor::application {

struct ChapterContinuityPolicy {
  double warn_threshold = 0.6;      // needs attention below
  double auto_fix_threshold = 0.4;  // the opening may be rewritten below
  int max_fix_rounds = 2;

  bool needs_attention(double score) const { return score < warn_threshold; }
};

struct ChapterBridge {
  std::string suspense_hook;
  std::string emotional_residue;
  int emotional_intensity = 5;  // 0..10 as the model gave it (not clamped)
  std::string scene_state;
  std::string character_positions;
  std::string unfinished_actions;
  std::string tail_text;  // the last 800 code points of the trimmed chapter
  int chapter_number = 0;
  std::string created_at;  // UTC, seconds, "+00:00"

  bool has_dimensions() const;
};

struct ContinuityCheckResult {
  double score = 0.0;
  std::vector<std::string> issues;
  std::string suggested_fix;  // at most 300 code points
  // False when the check could not be made (model failure or no JSON): the
  // score is then the neutral 0.7, which callers must not read as a pass.
  bool evaluated = true;
};

// Short-lived: build one per use. Without a database the table is neither
// written nor read; without a model service or an invoker factory the model
// is never called (heuristic extraction, check 1.0, fix unchanged).
class ChapterBridgeService {
 public:
  ChapterBridgeService(std::shared_ptr<domain::LLMService> llm, persistence::DatabaseConnection* db,
                       ChapterContinuityPolicy policy = {},
                       ports::AutopilotHelperInvokerFactory invokers = {});

  // Blank content: a bridge with only the chapter number, nothing stored.
  // An unavailable prompt or invocation contract is thrown; any other model
  // failure falls back to the heuristic.
  ChapterBridge extract_bridge(const std::string& novel_id, int chapter_number,
                               const std::string& content);

  std::string build_opening_directive(const std::optional<ChapterBridge>& bridge) const;
  std::string build_bridge_summary_for_context(const std::optional<ChapterBridge>& bridge) const;

  ContinuityCheckResult check_continuity(const std::string& novel_id, int chapter_number,
                                         const std::string& content,
                                         const std::optional<ChapterBridge>& prev_bridge);
  bool should_auto_fix_opening(const ContinuityCheckResult& result) const {
    return result.score < policy_.auto_fix_threshold;
  }
  // One rewrite of the opening; the content unchanged when the score does
  // not call for it, without a model, on failure or for a reply shorter
  // than 50 code points.
  std::string auto_fix_opening(const std::string& novel_id, int chapter_number,
                               const std::string& content,
                               const std::optional<ChapterBridge>& prev_bridge,
                               const ContinuityCheckResult& result, int max_rounds = 2);

  // No model call: the seam between two beats of one chapter.
  std::pair<double, std::string> check_beat_continuity(const std::string& novel_id,
                                                       int chapter_number, int beat_index,
                                                       const std::string& prior_beat_text,
                                                       const std::string& new_beat_text) const;

  std::optional<ChapterBridge> get_bridge(const std::string& novel_id, int chapter_number);
  std::optional<ChapterBridge> get_prev_chapter_bridge(const std::string& novel_id,
                                                       int chapter_number);

  const ChapterContinuityPolicy& policy() const { return policy_; }

 private:
  std::shared_ptr<ports::AutopilotHelperInvoker> invoker() const;
  std::string invoke(const std::string& novel_id, int chapter_number, const char* operation,
                     const char* node_key, nlohmann::ordered_json variables, int max_tokens,
                     double temperature) const;
  void store(const std::string& novel_id, const ChapterBridge& bridge);

  std::shared_ptr<domain::LLMService> llm_;
  persistence::DatabaseConnection* db_;
  ChapterContinuityPolicy policy_;
  ports::AutopilotHelperInvokerFactory invokers_;
};

// The rule-based dimensions of a chapter's tail (hook, residue, scene).
void extract_bridge_heuristic(const std::string& tail, ChapterBridge& bridge);
// Where the opening of `text` (already trimmed) ends, in code points.
std::size_t opening_cut_point(const std::u32string& text);
// The bridge's JSON object as stored in `bridge_data`.
nlohmann::ordered_json bridge_to_json(const ChapterBridge& bridge);
// A stored object back; missing keys keep their defaults, a missing chapter
// number becomes `chapter_number`.
ChapterBridge bridge_from_json(const nlohmann::json& data, int chapter_number);

// The context sources' reader of the previous chapter's bridge over the
// process database.
class StoredChapterBridgeReader final : public ports::ChapterBridgeReader {
 public:
  explicit StoredChapterBridgeReader(persistence::DatabaseConnection& db) : db_(db) {}
  std::optional<ports::ChapterBridgeFields> bridge_after(const std::string& novel_id,
                                                         int chapter_number) override;

 private:
  persistence::DatabaseConnection& db_;
};

}  // namespace vellumor::application
