#include "engine/runtime/autopilot/invocation_gate.h"

#include "application/ai/invocation/variable_hub_port.h"
#include "domain/novel/novel.h"
#include "engine/runtime/autopilot/daemon_host.h"
#include "engine/runtime/autopilot/stage_failure.h"

namespace vellumor::engine::autopilot {

namespace {

// The text at `payload[part][field]`, or "" when any step is missing.
std::string part_text(const nlohmann::ordered_json& payload, const char* part, const char* field) {
  if (!payload.is_object()) return "";
  const auto found = payload.find(part);
  if (found == payload.end() || !found->is_object()) return "";
  const auto text = found->find(field);
  return text != found->end() && text->is_string() ? text->get<std::string>() : "";
}

}  // namespace

void write_hub_input(const HubInput& input) {
  application::invocation::HubValueWrite write;
  write.key = input.key;
  write.value = domain::JsonMap(input.value);
  write.context_key = input.context_key;
  write.source_node_key = input.node_key;
  write.source_trace_id = input.node_key;
  write.value_type = input.value_type;
  write.display_name = input.display_name.empty() ? input.key : input.display_name;
  write.scope = input.scope;
  write.stage = input.stage;
  application::invocation::variable_hub_port().set_value(write);
}

bool stops_for_author(const std::string& status) {
  return status == "failed" || status == "blocked" || status == "cancelled" ||
         status == "awaiting_commit" || status == "awaiting_acceptance" ||
         status == "awaiting_pre_call_review";
}

void raise_if_call_failed(const pipeline::AutopilotInvocationOutcome& outcome) {
  // An answer that arrived but could not be taken up (a list where a plan
  // was asked, a plan without its fields) waits for no one when its
  // continuation refused it or when nobody reviews the direct policy's
  // sessions: it is a failed step like a failed call. (A refused commit
  // reads "failed" while its session reads "blocked".)
  const auto& payload = outcome.payload;
  if (outcome.status == "blocked" && (part_text(payload, "commit", "status") == "failed" ||
                                      part_text(payload, "session", "policy") == "DIRECT")) {
    const std::string error = part_text(payload, "commit", "error");
    throw StageFailure(error.empty() ? "模型的回答无法采用" : error);
  }
  if (outcome.status != "failed") return;
  std::string error = part_text(payload, "attempt", "error");
  if (error.empty()) error = part_text(payload, "commit", "error");
  throw StageFailure(error.empty() ? "AI 请求失败，模型没有返回结果" : error);
}

void pause_book(DaemonHost& host, domain::Novel& novel, const std::string& session_id) {
  host.pause_for_session(novel.novel_id.value(), session_id);
  novel.current_stage = domain::NovelStage::kPausedForReview;
  novel.autopilot_status = domain::AutopilotStatus::kRunning;
  host.flush_novel(novel);
}

void pause_for_invocation(DaemonHost& host, domain::Novel& novel,
                          const pipeline::AutopilotInvocationOutcome& outcome,
                          const nlohmann::ordered_json& extra) {
  const std::string policy = part_text(outcome.payload, "session", "policy");
  nlohmann::ordered_json fields{
      {"active_invocation_session_id", outcome.session_id},
      {"active_invocation_operation", outcome.operation},
      {"active_invocation_node_key", outcome.node_key},
      {"active_invocation_status", outcome.status},
      {"active_invocation_policy", policy.empty() ? "AUTOPILOT_PAUSE" : policy},
      {"has_active_invocation", true},
      {"requires_ai_review", true},
      {"autopilot_pause_reason", outcome.autopilot_pause_reason.empty()
                                     ? "awaiting_ai_review"
                                     : outcome.autopilot_pause_reason}};
  fields.update(extra);
  host.update_shared_state(novel.novel_id.value(), std::move(fields));
  pause_book(host, novel, outcome.session_id);
}

}  // namespace vellumor::engine::autopilot
