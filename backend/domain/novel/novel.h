#pragma once

#include <optional>
#include <string>
#include <vector>

// The last-audit snapshot keeps free maps whose key order is shown back to the
// author, so the novel holds real JSON values.
#include <nlohmann/json.hpp>

#include "domain/chapter/chapter.h"
#include "domain/chapter/word_count.h"
#include "domain/novel/generation_preferences.h"
#include "domain/novel/novel_stage.h"
#include "domain/novel/story_phase.h"
#include "domain/shared/base_entity.h"
#include "domain/shared/identifiers.h"

namespace vellumor::domain {

// The root record of one book: identity and metadata, the autopilot's stage
// machine, the last audit snapshot, the generation preferences and, when a
// caller loaded them, the chapters. Mutable; performs no input or output.
class Novel : public BaseEntity {
 public:
  static constexpr int kDefaultMaxAutoChapters = 9999;
  static constexpr int kDefaultTargetWordsPerChapter = 2500;

  // The base id is the text of `novel_id`. Every other field starts at its
  // default below and may be assigned.
  Novel(NovelId novel_id, std::string title, std::string author, int target_chapters);

  // Appends `chapter` when its number is the count of held chapters plus one.
  // Otherwise throws InvalidOperationError (chapter_number_gap_message) and
  // keeps the list.
  void add_chapter(Chapter chapter);

  // Held chapters whose status is completed.
  int completed_chapters() const;
  // Sum of the held chapters' word counts.
  WordCount get_total_word_count() const;
  // target_chapters × target_words_per_chapter.
  std::int64_t get_expected_total_words() const;

  // Opening when target_chapters <= 0; otherwise from the share of completed
  // chapters (drafts and chapters under review do not advance it).
  StoryPhase get_story_phase() const;
  // True in the opening and development phases.
  bool is_new_foreshadow_allowed() const;
  // True in the opening and development phases: from convergence on the book
  // closes threads instead of opening new arcs.
  bool is_new_plot_arc_allowed() const;

  // Head of the story checkpoints, held in memory only.
  void set_checkpoint_head(std::optional<std::string> checkpoint_id);
  const std::optional<std::string>& get_checkpoint_head() const { return current_checkpoint_id_; }

  NovelId novel_id;
  std::string title;
  std::string author;
  int target_chapters;
  std::string premise;
  // Coarse stage kept in memory only: a novel read from the store has
  // "planning" here whatever its current_stage.
  NovelStage stage = NovelStage::kPlanning;
  AutopilotStatus autopilot_status = AutopilotStatus::kStopped;
  bool auto_approve_mode = false;                    // the autopilot passes review gates alone
  NovelStage current_stage = NovelStage::kPlanning;  // the stage the autopilot drives
  int current_act = 0;
  int current_chapter_in_act = 0;
  int max_auto_chapters = kDefaultMaxAutoChapters;  // ceiling of one autopilot run
  int current_auto_chapters = 0;
  int last_chapter_tension = 0;
  int consecutive_error_count = 0;
  int current_beat_index = 0;
  bool beats_completed = false;
  std::optional<int> last_audit_chapter_number;
  std::optional<double> last_audit_similarity;
  bool last_audit_drift_alert = false;
  bool last_audit_narrative_ok = true;
  std::optional<std::string> last_audit_at;
  bool last_audit_vector_stored = false;
  bool last_audit_foreshadow_stored = false;
  bool last_audit_triples_extracted = false;
  // Map of score name to real number.
  nlohmann::ordered_json last_audit_quality_scores = nlohmann::ordered_json::object();
  // List of maps of text to text.
  nlohmann::ordered_json last_audit_issues = nlohmann::ordered_json::array();
  int target_words_per_chapter = kDefaultTargetWordsPerChapter;
  std::optional<std::string> audit_progress;
  GenerationPreferences generation_prefs;
  // Empty unless a caller loaded them; the novel store does not.
  std::vector<Chapter> chapters;

 private:
  std::optional<std::string> current_checkpoint_id_;
};

}  // namespace vellumor::domain
