/*
 * Derives, from a loosely typed status map, the gate that says what holds the autopilot and
 * whether it can go on. The rules in review_gate_from_status run in order and the first match
 * wins: a halted autopilot, a pending AI call, a macro plan being persisted, then the review
 * stage. with_review_gate stores the result in the map. resume_block_reason_from_status reads that
 * stored gate and does not derive it, so with_review_gate has to run first for the gate to count.
 * Nothing is kept between calls.
 */
#include "infrastructure/runtime/query/review_gate.h"

#include <string>

#include <nlohmann/json.hpp>

#include "common/json/json_fields.h"
#include "common/text/unicode.h"
#include "infrastructure/runtime/shared_state/novel_state.h"

namespace vellumor::runtime {

namespace {

// These texts serve twice: as a gate's message, and, for gates that cannot resume, as the refusal
// that resume_block_reason_from_status returns word for word.
constexpr const char* kMacroFailedMessage =
    "宏观结构生成或提交失败，尚无可确认的大纲结构。请处理 AI 结果或停止后重新生成。";
constexpr const char* kActFailedMessage =
    "章节规划生成或提交失败，尚无可确认的章节规划。请处理 AI 结果或停止后重新生成。";
constexpr const char* kInvocationFailedMessage = "AI 请求处理失败，当前没有可继续确认的产物。";
constexpr const char* kAwaitingReviewMessage =
    "AI 请求正在生成、等待审阅、采纳或提交，完成后自动驾驶才能继续。";
constexpr const char* kMacroPersistingMessage =
    "宏观结构已提交，正在写入结构树；结构出现后才能确认继续。";
constexpr const char* kMacroGeneratingMessage =
    "宏观结构正在生成或写入结构树，当前还没有可确认的大纲结构。";
constexpr const char* kMacroMissingMessage =
    "宏观结构尚未生成，当前没有可确认的大纲结构。请重新生成结构树。";

std::string trimmed(const Json& status, const char* key) {
  return text::strip(json_fields::string_field(status, key));
}

bool truthy(const Json& status, const char* key) {
  auto it = status.find(key);
  return it != status.end() && is_truthy(*it);
}

// Compares as double, so both 0 and 0.0 match an expected 0. A missing key, null, a boolean or the
// string "0" does not match.
bool is_integer(const Json& status, const char* key, long long expected) {
  auto it = status.find(key);
  return it != status.end() && it->is_number() &&
         it->get<double>() == static_cast<double>(expected);
}

bool is_null_or_missing(const Json& status, const char* key) {
  auto it = status.find(key);
  return it == status.end() || it->is_null();
}

// Taking the array by reference lets N be deduced, so a status list can grow without a separate
// count. Comparing through string_view compares characters, not pointers, and is case-sensitive.
template <std::size_t N>
bool contains(const char* const (&list)[N], std::string_view value) {
  for (const char* item : list) {
    if (value == item) return true;
  }
  return false;
}

// Builds the five keys common to every gate; callers add the message and any extra keys
// afterwards, which fixes the order in which keys are inserted.
Json gate(const std::string& type, const char* status, const char* artifact_status, bool can_resume,
          const char* primary_action) {
  Json out = Json::object();
  out["type"] = type;
  out["status"] = status;
  out["artifact_status"] = artifact_status;
  out["can_resume"] = can_resume;
  out["primary_action"] = primary_action;
  return out;
}

// The one builder here that sets can_resume to true; the direct calls to gate all pass false.
Json ready_gate(const std::string& type, const char* action_label, const char* message) {
  Json out = gate(type, "ready", "ready", true, "resume");
  out["action_label"] = action_label;
  out["message"] = message;
  return out;
}

}  // namespace

std::string review_type_for_operation(std::string_view operation_in,
                                      std::string_view writing_substep) {
  const std::string operation = text::strip(std::string(operation_in));
  const std::string sub_step = text::strip(std::string(writing_substep));
  // The tests go from specific to general, and either argument is enough. An unrecognised
  // operation with sub-step "act_planning" is therefore still "act_plan", and "ai_invocation" is
  // reached only when neither argument matched.
  if (operation == "autopilot.macro.plan" || sub_step == "macro_planning") return "macro_plan";
  if (operation == "autopilot.act.plan" || sub_step == "act_planning") return "act_plan";
  // "audit" may stand anywhere in the operation, but the sub-step must begin with "audit_"; rfind
  // with position 0 tests just that prefix.
  if (operation.find("audit") != std::string::npos || sub_step.rfind("audit_", 0) == 0)
    return "chapter_review";
  if (!operation.empty()) return "ai_invocation";
  return "manual_review";
}

bool is_waiting_invocation_status(std::string_view status) {
  return contains(INVOCATION_WAITING_STATUSES, status);
}
bool is_failed_invocation_status(std::string_view status) {
  return contains(INVOCATION_FAILED_STATUSES, status);
}
bool is_pending_invocation_status(std::string_view status) {
  return is_waiting_invocation_status(status) || is_failed_invocation_status(status);
}

bool stage_needs_human_review(const Json& stage) {
  // get<std::string>() throws on a value of another type, so a null or numeric stage has to be
  // answered before it.
  if (!stage.is_string()) return false;
  std::string value = text::to_lower(text::strip(stage.get<std::string>()));
  return value == "reviewing" || value == "paused_for_review";
}

std::optional<Json> review_gate_from_status(const Json& status) {
  if (!status.is_object()) return std::nullopt;
  const std::string autopilot_status = text::to_lower(trimmed(status, "autopilot_status"));
  // Comes before every other rule: a stopped or completed run shows no gate, even if a failed AI
  // call is still recorded in the status.
  if (autopilot_status == "stopped" || autopilot_status == "completed") return std::nullopt;

  const std::string operation = trimmed(status, "active_invocation_operation");
  const std::string sub_step = trimmed(status, "writing_substep");
  const std::string type = review_type_for_operation(operation, sub_step);

  const std::string session_id = trimmed(status, "active_invocation_session_id");
  const std::string invocation_status = trimmed(status, "active_invocation_status");
  // A session id alone does not hold the autopilot; a flag or a pending status must confirm it.
  // With only has_active_invocation set and a status in neither list, both branches below are
  // passed over and the later rules decide.
  if (!session_id.empty() &&
      (truthy(status, "has_active_invocation") || truthy(status, "requires_ai_review") ||
       is_pending_invocation_status(invocation_status))) {
    // Takes the gate by value and returns it with the session keys appended, so they follow the
    // five base keys and precede error and message.
    auto with_session = [&](Json out) {
      out["session_id"] = session_id;
      out["operation"] = operation;
      out["node_key"] = json_fields::string_field(status, "active_invocation_node_key");
      return out;
    };
    // Failure is tested before waiting, so a "failed" call with requires_ai_review also set is
    // reported as failed and not as awaiting review.
    if (is_failed_invocation_status(invocation_status)) {
      // A failed planning call leaves no plan to look at, hence "missing"; for other types the
      // artifact itself is marked "failed".
      const bool plan = type == "macro_plan" || type == "act_plan";
      Json out =
          with_session(gate(type, "failed", plan ? "missing" : "failed", false, "open_ai_panel"));
      const std::string reason = json_fields::string_field(status, "autopilot_pause_reason");
      // Without a recorded pause reason the raw status stands in, for example "blocked", so error
      // is never empty here.
      out["error"] = reason.empty() ? invocation_status : reason;
      out["message"] = type == "macro_plan" ? kMacroFailedMessage
                       : type == "act_plan" ? kActFailedMessage
                                            : kInvocationFailedMessage;
      return out;
    }
    if (is_waiting_invocation_status(invocation_status) || truthy(status, "requires_ai_review")) {
      Json out = with_session(gate(type, "awaiting_ai_review", "pending", false, "open_ai_panel"));
      out["message"] = kAwaitingReviewMessage;
      return out;
    }
  }

  // Applies whatever type was derived above and without needs_review being set. Any object counts,
  // even an empty one; null or another type does not.
  if (auto pending = status.find("autopilot_pending_macro_plan");
      pending != status.end() && pending->is_object()) {
    Json out = gate("macro_plan", "persisting", "pending", false, "wait");
    out["message"] = kMacroPersistingMessage;
    return out;
  }

  auto stage = status.find("current_stage");
  const bool review_stage = stage != status.end() && stage_needs_human_review(*stage);
  // From here on a gate needs an explicit request for review: either the flag or a review stage is
  // enough.
  if (!truthy(status, "needs_review") && !review_stage) return std::nullopt;

  const bool macro_ready = truthy(status, "macro_structure_ready");
  // "manual_review" means that neither operation nor sub-step identified the work, so the
  // structure flag is consulted instead. False gives a waiting macro gate, true a ready one, and
  // null or missing ends at the generic confirmation at the bottom.
  if (type == "manual_review" && (!is_null_or_missing(status, "macro_structure_ready") ||
                                  (is_integer(status, "current_auto_chapters", 0) &&
                                   is_null_or_missing(status, "current_chapter_number") &&
                                   is_integer(status, "current_act", 0)))) {
    // Only a known answer decides here: a record that never said whether the
    // structure exists goes on to the later rules instead of waiting forever.
    auto ready = status.find("macro_structure_ready");
    if (ready != status.end() && !ready->is_null()) {
      if (!macro_ready) {
        Json out = gate("macro_plan", "persisting", "pending", false, "wait");
        out["message"] = kMacroGeneratingMessage;
        return out;
      }
      return ready_gate("macro_plan", "确认结构，继续", "宏观结构已生成，请在结构树核对后继续。");
    }
  }
  if (type == "act_plan") {
    auto chapters = status.find("autopilot_pending_act_chapters");
    if (chapters != status.end() && chapters->is_array() && !chapters->empty()) {
      return ready_gate("act_plan", "确认章节规划，继续", "章节规划已生成，请在结构树核对后继续。");
    }
  }
  // Zero chapters and no ready structure mean there is nothing to confirm, so a retry is offered.
  // With current_auto_chapters at 3, or absent, this rule does not match and the ready gate below
  // is returned.
  if (type == "macro_plan" && !macro_ready && is_integer(status, "current_auto_chapters", 0)) {
    Json out = gate("macro_plan", "failed", "missing", false, "retry_generation");
    out["message"] = kMacroMissingMessage;
    return out;
  }
  if (type == "macro_plan")
    return ready_gate(type, "确认结构，继续", "宏观结构已生成，请在结构树核对后继续。");
  if (type == "act_plan")
    return ready_gate(type, "确认章节规划，继续", "章节规划已生成，请在结构树核对后继续。");
  if (type == "chapter_review")
    return ready_gate(type, "确认审阅，继续", "章节审阅已完成，请核对审阅结果后继续。");
  return ready_gate(type, "确认后继续", "当前流程等待人工确认，请核对侧栏产物后继续。");
}

Json with_review_gate(Json status) {
  // Setting or erasing by string key throws on a JSON array or scalar, so such input is handed
  // back unchanged.
  if (!status.is_object()) return status;
  if (auto found = review_gate_from_status(status)) {
    status["review_gate"] = std::move(*found);
  } else {
    // Removes a gate left from an earlier call, which would otherwise go on blocking resumption.
    status.erase("review_gate");
  }
  return status;
}

std::optional<std::string> resume_block_reason_from_status(const Json& status) {
  if (!status.is_object()) return std::nullopt;
  if (auto found = status.find("review_gate"); found != status.end() && found->is_object()) {
    auto can_resume = found->find("can_resume");
    // Only a can_resume that is present and falsy blocks; a gate without the key falls through to
    // the session check.
    if (can_resume != found->end() && !is_truthy(*can_resume)) {
      const std::string message = json_fields::string_field(*found, "message");
      return message.empty() ? std::string("当前审阅闸门没有可继续的产物") : message;
    }
  }
  // Second check, made from the raw fields: it still blocks when the map holds no review_gate or
  // one that allows resuming.
  if (!trimmed(status, "active_invocation_session_id").empty() &&
      is_pending_invocation_status(trimmed(status, "active_invocation_status"))) {
    return std::string("AI 请求尚未成功提交，不能继续自动驾驶");
  }
  return std::nullopt;
}

}  // namespace vellumor::runtime
