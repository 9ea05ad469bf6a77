#pragma once

#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "application/audit/cliche_scanner.h"

// Candidate machine-sounding phrasings that the fixed table does not cover,
// learned from audited chapters: structural templates counted across chapters
// and the text around known hits that holds a trigger word. An author approves
// or rejects them; approved ones come out as cliche table rows. Everything is
// held in this process's memory.
namespace vellumor::application::audit {

struct LearnedPattern {
  // A regular expression matching the concrete phrase (an escaped literal):
  // an approved candidate flags that phrase, never its whole template.
  std::string pattern;
  std::string name;
  int hit_count = 0;
  std::vector<int> chapter_occurrences;  // distinct, in order of first occurrence
  int avg_surrounding_chars = 0;         // no operation computes it
  std::set<std::string> co_occurrence_categories;
  double confidence = 0.0;         // 0 to 1
  std::string status = "pending";  // "pending", "approved" or "rejected"
  std::string suggested_severity = "warning";
  std::string suggested_category;
};

struct LearningReport {
  std::string novel_id;
  int total_chapters_analyzed = 0;
  int new_patterns_discovered = 0;  // pending candidates of the whole process
  int patterns_approved = 0;
  int patterns_rejected = 0;
  int severity_adjustments = 0;  // always 0
  std::vector<LearnedPattern> top_patterns;
  std::vector<std::string> recommendations;
};

// Thread-safe: every operation holds `mu_`, so an analysis never interleaves
// with another caller's change.
class AntiAILearningService {
 public:
  static constexpr double kMinConfidence = 0.5;
  static constexpr std::size_t kMaxCandidates = 50;

  AntiAILearningService() = default;
  AntiAILearningService(const AntiAILearningService&) = delete;
  AntiAILearningService& operator=(const AntiAILearningService&) = delete;

  // Feeds one audited chapter; answers the structural candidates this call
  // created (as they stand before the pool is cleaned, so a candidate the
  // clean-up dropped is still answered).
  std::vector<LearnedPattern> analyze_chapter_audit(std::string_view novel_id, int chapter_number,
                                                    std::string_view content,
                                                    const std::vector<ClicheHit>& hits);
  LearningReport generate_learning_report(std::string_view novel_id) const;
  // The candidate after the change, or nullopt for an unknown key.
  std::optional<LearnedPattern> approve_pattern(const std::string& pattern_key);
  std::optional<LearnedPattern> reject_pattern(const std::string& pattern_key);
  // Approved candidates in order of approval, as table rows with the hint
  // "从学习服务导入".
  std::vector<ClichePatternRow> get_approved_patterns() const;
  // Pending candidates with confidence of at least 0.5, in insertion order.
  std::vector<LearnedPattern> get_pending_patterns() const;
  // Pattern name → suggested severity, for rows of `known_patterns` whose
  // share of chapters hit calls for more: "warning" → "critical" from 0.5,
  // "info" → "warning" from 0.3. Empty for `total_chapters` of 0 or less.
  std::vector<std::pair<std::string, std::string>> compute_severity_adjustments(
      std::string_view novel_id, const std::vector<ClichePatternRow>& known_patterns,
      const std::map<std::string, int, std::less<>>& chapter_hit_counts, int total_chapters) const;

  std::size_t candidate_count() const;

 private:
  using Candidates = std::list<std::pair<std::string, LearnedPattern>>;

  void learn_structures(int chapter_number, std::string_view content,
                        const std::vector<ClicheHit>& hits, const std::set<std::string>& categories,
                        std::vector<std::string>& created);
  void learn_co_occurrences(int chapter_number, std::string_view content,
                            const std::vector<ClicheHit>& hits,
                            const std::set<std::string>& categories);
  LearnedPattern& insert(const std::string& key, LearnedPattern pattern);
  std::optional<LearnedPattern> set_status(const std::string& key, const char* status);
  void clean_up();

  mutable std::mutex mu_;
  // Guarded by mu_.
  Candidates candidates_;  // insertion order
  std::unordered_map<std::string, Candidates::iterator> index_;
  std::vector<std::string> approved_keys_;
  std::map<std::string, std::vector<int>, std::less<>> chapter_history_;
};

// Escapes every character with a meaning in a regular expression.
std::string escape_regex_literal(std::string_view text);

// The process-wide service, created on first use.
AntiAILearningService& get_anti_ai_learning_service();

}  // namespace vellumor::application::audit
