#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vellumor::domain {
class Novel;
struct StoryNode;
}  // namespace vellumor::domain

namespace vellumor::engine::autopilot {

class DaemonHost;

// Voice thresholds of the audit: a strict one for rewriting, a lenient one
// for warnings and the hard voice failure of the chapter-end gate.
inline constexpr double VOICE_REWRITE_THRESHOLD = 0.68;
inline constexpr double VOICE_WARNING_DEFAULT_THRESHOLD = 0.75;
inline constexpr int VOICE_REWRITE_MAX_ATTEMPTS = 3;
inline constexpr long long MACRO_DIAGNOSIS_WORD_INTERVAL = 60000;

// {drift_alert: false, similarity_score: null}: nothing could be measured.
nlohmann::ordered_json neutral_voice_score();
// The score's similarity when it is a number.
std::optional<double> similarity_of(const nlohmann::ordered_json& score);
// A similarity below 0.68 (0.68 itself is kept).
bool should_attempt_voice_rewrite(const nlohmann::ordered_json& score);
// A similarity below the warning threshold; false without one.
bool similarity_below_warning_threshold(std::optional<double> similarity,
                                        double threshold = VOICE_WARNING_DEFAULT_THRESHOLD);
// 1.5 tokens per character of the text, bounded to 4096..8192.
int voice_rewrite_token_cap(std::string_view text);
// The model's voice rewrite as a chapter, or nullopt: blank, a structured
// answer (one JSON value would replace the chapter) or the unchanged text.
std::optional<std::string> usable_voice_rewrite(const std::string& answer,
                                                const std::string& current);

// The leading digit run of a 1-to-10 tension answer (after leading blanks),
// clamped to 1..10; 5 when the answer starts with no digit. "7/10" reads 7.
int parse_legacy_tension(std::string_view answer);

// Whether the macro diagnosis runs after an audit: a volume ending at the
// completed count, else 60000 more completed characters than the anchor.
// `volumes` are (chapter_end, label) in tree order.
std::pair<bool, std::string> macro_diagnosis_decision(
    const std::vector<std::pair<int, std::string>>& volumes, int completed_count,
    long long completed_words, long long anchor_words);

// --- host operations; none of them throws ---

// The chapter's voice score through the host's voice service; the neutral
// score without one, for blank text, or on any error.
nlohmann::ordered_json score_voice_only(DaemonHost& host, const std::string& novel_id,
                                        int chapter_number, const std::string& text);
// Up to three rewrites of a drifted chapter, each stored at once and scored
// again. Returns the final text and the last score.
std::pair<std::string, nlohmann::ordered_json> apply_voice_rewrite_loop(
    DaemonHost& host, domain::Novel& novel, int chapter_number, const std::string& outline,
    std::string text, const nlohmann::ordered_json& pre_score);
// The legacy 1-to-10 tension score of a chapter; nullopt for a short text,
// a failed call or an answer without a number (nothing was scored).
std::optional<int> score_legacy_tension(DaemonHost& host, const std::string& text);
// What the desk shows of an anti-AI report beside the guardrail's verdict:
// {assessment, severity_score, suggestions}, the suggestions being the
// report's non-blank recommendations (at most three, trimmed). Null for a
// report that is no map.
nlohmann::ordered_json anti_ai_verdict(const nlohmann::ordered_json& report);
// The anti-AI report of the chapter, or nullopt when no scanner is installed
// or the scan failed.
std::optional<nlohmann::ordered_json> run_anti_ai_audit(DaemonHost& host,
                                                        const std::string& novel_id,
                                                        int chapter_number,
                                                        const std::string& text);
// The voice score of an audit without an after-chapter pipeline; queues the
// voice and extraction tasks when a background task service is installed.
nlohmann::ordered_json fallback_auditing_tasks(DaemonHost& host, const domain::Novel& novel,
                                               int chapter_number, const std::string& text);
// Extracts the chapter's bridge through the host's bridge extractor.
void extract_chapter_bridge(DaemonHost& host, const std::string& novel_id, int chapter_number,
                            const std::string& text);
// Decides and starts the book-level macro diagnosis. `story_tree`: the book's
// parts, volumes and acts (get_structure_nodes, or those due after
// `completed_count` chapters: get_structure_nodes_due) when the caller read
// them already (null: read here); `completed_characters`: the completed
// chapters' kept lengths when the caller read them already (nullopt: read
// here).
void auto_trigger_macro_diagnosis(DaemonHost& host, const domain::Novel& novel, int completed_count,
                                  const std::vector<domain::StoryNode>* story_tree = nullptr,
                                  std::optional<long long> completed_characters = std::nullopt);

}  // namespace vellumor::engine::autopilot
