#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vellumor::domain {
class Novel;
}

namespace vellumor::engine::autopilot {

class DaemonHost;

// One audit pass over the novel's latest completed chapter: voice check with
// up to three rewrites, the chapter audit and after-chapter extraction
// invocations (each may pause the book for the AI request panel), the
// after-chapter work (reused when the writer already did it for the same
// text), tension, the anti-AI scan, the chapter-end gate, the book's
// completion and the audit snapshot; then the bridge, the macro-diagnosis
// trigger and the summaries. No chapter is ever deleted or rolled back.
// Errors of the Variable Hub, the orchestrator or the chapter read propagate
// (the router counts them; the stage stays "auditing").
void run_chapter_audit(DaemonHost& host, domain::Novel& novel);

// The chapter-end review gate of an audit.
struct ChapterEndGate {
  bool hard_voice = false;  // drift alert with a similarity below the warning threshold
  bool hard_fail = false;   // hard voice, or the narrative sync did not pass
  bool anti_ai_severe = false;
  bool open = false;  // never in auto-approve mode
};
struct ChapterEndGateInput {
  bool auto_approve_mode = false;
  bool pause_after_each_chapter_audit = false;
  bool audit_pause_on_hard_fail = false;
  bool audit_pause_on_anti_ai_severe = false;
  bool narrative_sync_ok = true;
  bool drift_alert = false;
  std::optional<double> similarity;
  std::optional<std::string> anti_ai_assessment;
};
ChapterEndGate chapter_end_gate(const ChapterEndGateInput& input);

// How the audit treats the writer's after-chapter result: reused when it is
// for the very text audited, rebuilt when the voice loop changed the text,
// else calibrated by a fresh run.
enum class AftermathReuse { kReuse, kRebuild, kCalibrate };
AftermathReuse aftermath_reuse(const std::optional<nlohmann::ordered_json>& pending,
                               bool text_changed, const std::string& stored_digest);

// The continuation result of an outcome's commit (payload → commit → result
// → continuation), or an empty map when a link is missing.
nlohmann::ordered_json commit_continuation(const nlohmann::ordered_json& payload);

}  // namespace vellumor::engine::autopilot
