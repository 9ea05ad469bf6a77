#pragma once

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

// The continuation result of an outcome's commit (payload → commit → result
// → continuation), or an empty map when a link is missing.
nlohmann::ordered_json commit_continuation(const nlohmann::ordered_json& payload);

}  // namespace vellumor::engine::autopilot
