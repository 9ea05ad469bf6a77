/*
 * Checks how a novel's status record becomes a review gate, and whether that gate lets the
 * autopilot resume. Status records are written as JSON literals that carry only the fields a case
 * depends on, so fields left out are part of the input too. The gate is tested first by itself,
 * then through with_review_gate, which stores it under "review_gate" for
 * resume_block_reason_from_status to read. The expected messages are compared as exact text, so a
 * changed wording has to be changed here as well.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "infrastructure/runtime/query/review_gate.h"

namespace vellumor::runtime {
namespace {

// Several conditions can hold in one record, and the gate comes from the first rule that applies.
// The "stopped" row shows it: needs_review is true, yet the status " Stopped ", once trimmed and
// lowercased, wins and there is no gate.
TEST(ReviewGateTest, FirstMatchingRuleDecidesTheGate) {
  struct Row {
    const char* name;
    // A field that is absent can mean something other than one that is false or null, so add a
    // field to a row only when the case is about it.
    const char* status;
    const char* gate;  // compact JSON, or "null"
  };
  // Near-identical rows mark where one rule ends and the next begins. With no act and no chapters,
  // an absent macro_structure_ready gives a resumable manual_review, while false gives a
  // macro_plan gate that waits; adding needs_review and the macro_planning substep turns that into
  // retry_generation. For failed calls, "error" is the pause reason if the record has one,
  // otherwise the call's own status: "blocked" with a reason reports ai_invocation_retry_required,
  // and "failed" without one reports "failed". A node key that is absent comes out as an empty
  // string.
  const Row rows[] =
      {
          {"stopped", R"({"autopilot_status":" Stopped ","needs_review":true})", "null"},
          {"failed macro invocation",
           R"({"autopilot_status":"running","active_invocation_session_id":"s1","active_invocation_operation":"autopilot.macro.plan",
           "active_invocation_status":"failed","active_invocation_node_key":"k"})",
           R"({"type":"macro_plan","status":"failed","artifact_status":"missing","can_resume":false,"primary_action":"open_ai_panel","session_id":"s1","operation":"autopilot.macro.plan","node_key":"k","error":"failed","message":"宏观结构生成或提交失败，尚无可确认的大纲结构。请处理 AI 结果或停止后重新生成。"})"},
          {"failed audit invocation with reason",
           R"({"active_invocation_session_id":"s1","active_invocation_operation":"autopilot.chapter.audit",
           "active_invocation_status":"blocked","autopilot_pause_reason":"ai_invocation_retry_required"})",
           R"({"type":"chapter_review","status":"failed","artifact_status":"failed","can_resume":false,"primary_action":"open_ai_panel","session_id":"s1","operation":"autopilot.chapter.audit","node_key":"","error":"ai_invocation_retry_required","message":"AI 请求处理失败，当前没有可继续确认的产物。"})"},
          {"awaiting review",
           R"({"active_invocation_session_id":"s1","active_invocation_operation":"autopilot.act.plan","requires_ai_review":true})",
           R"({"type":"act_plan","status":"awaiting_ai_review","artifact_status":"pending","can_resume":false,"primary_action":"open_ai_panel","session_id":"s1","operation":"autopilot.act.plan","node_key":"","message":"AI 请求正在生成、等待审阅、采纳或提交，完成后自动驾驶才能继续。"})"},
          {"pending macro plan", R"({"autopilot_pending_macro_plan":{}})",
           R"({"type":"macro_plan","status":"persisting","artifact_status":"pending","can_resume":false,"primary_action":"wait","message":"宏观结构已提交，正在写入结构树；结构出现后才能确认继续。"})"},
          {"no review", R"({"autopilot_status":"running","current_stage":"writing"})", "null"},
          // Fault: a record that never said whether the structure exists read as
          // "not ready" and gave a persisting gate that could never resume.
          {"manual review before any structure, readiness unknown",
           R"({"current_stage":"paused_for_review","current_auto_chapters":0,"current_chapter_number":null,"current_act":0})",
           R"({"type":"manual_review","status":"ready","artifact_status":"ready","can_resume":true,"primary_action":"resume","action_label":"确认后继续","message":"当前流程等待人工确认，请核对侧栏产物后继续。"})"},
          {"manual review before any structure, structure not ready",
           R"({"current_stage":"paused_for_review","current_auto_chapters":0,"current_act":0,"macro_structure_ready":false})",
           R"({"type":"macro_plan","status":"persisting","artifact_status":"pending","can_resume":false,"primary_action":"wait","message":"宏观结构正在生成或写入结构树，当前还没有可确认的大纲结构。"})"},
          {"manual review with structure",
           R"({"needs_review":true,"macro_structure_ready":true,"current_act":2})",
           R"({"type":"macro_plan","status":"ready","artifact_status":"ready","can_resume":true,"primary_action":"resume","action_label":"确认结构，继续","message":"宏观结构已生成，请在结构树核对后继续。"})"},
          // The commit route publishes a session's end after its continuation
          // woke the worker: the worker may have applied the plan and paused
          // before that, so the committed session is still named at the gate.
          {"macro plan applied, its committed session still named",
           R"({"autopilot_status":"running","current_stage":"paused_for_review","writing_substep":"macro_planning",
           "active_invocation_session_id":"s1","active_invocation_operation":"autopilot.macro.plan",
           "active_invocation_status":"completed","has_active_invocation":false,"requires_ai_review":false,
           "autopilot_pending_macro_plan":null,"macro_structure_ready":true,"current_act":0,"current_auto_chapters":0})",
           R"({"type":"macro_plan","status":"ready","artifact_status":"ready","can_resume":true,"primary_action":"resume","action_label":"确认结构，继续","message":"宏观结构已生成，请在结构树核对后继续。"})"},
          {"act plan ready",
           R"({"needs_review":true,"writing_substep":"act_planning","autopilot_pending_act_chapters":[1]})",
           R"({"type":"act_plan","status":"ready","artifact_status":"ready","can_resume":true,"primary_action":"resume","action_label":"确认章节规划，继续","message":"章节规划已生成，请在结构树核对后继续。"})"},
          {"macro plan missing",
           R"({"needs_review":true,"writing_substep":"macro_planning","macro_structure_ready":false,"current_auto_chapters":0})", R"({"type":"macro_plan","status":"failed","artifact_status":"missing","can_resume":false,"primary_action":"retry_generation","message":"宏观结构尚未生成，当前没有可确认的大纲结构。请重新生成结构树。"})"},
          {"chapter review",
           R"({"current_stage":"reviewing","writing_substep":"audit_voice","current_act":1,"current_auto_chapters":3})",
           R"({"type":"chapter_review","status":"ready","artifact_status":"ready","can_resume":true,"primary_action":"resume","action_label":"确认审阅，继续","message":"章节审阅已完成，请核对审阅结果后继续。"})"},
          {"other manual review",
           R"({"needs_review":true,"current_act":1,"current_auto_chapters":3})",
           R"({"type":"manual_review","status":"ready","artifact_status":"ready","can_resume":true,"primary_action":"resume","action_label":"确认后继续","message":"当前流程等待人工确认，请核对侧栏产物后继续。"})"},
      };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto gate = review_gate_from_status(Json::parse(row.status));
    // Parsing and dumping the expected text drops the literal's spacing but keeps its key order,
    // so the gate must list its keys in the same order too. A missing gate is written as "null",
    // which is also what the "null" literal dumps to.
    EXPECT_EQ(gate ? gate->dump() : "null", Json::parse(row.gate).dump());
  }
}

// Resuming is refused either by the gate, whose message becomes the reason, or by a call that
// still has to be committed. Each row goes through both steps, as with_review_gate has to add the
// gate before the reason can be read from it.
TEST(ReviewGateTest, ResumeIsBlockedByAClosedGateOrAPendingCall) {
  struct Row {
    const char* name;
    const char* status;
    const char* reason;  // "" for none
  };
  // A call named in the record does not block by itself. With status awaiting_commit or failed it
  // does, but a completed one does not, nor does a prompt_compiled one at a chapter audit pause,
  // even with has_active_invocation set. A stopped autopilot gives no reason at all, whatever call
  // is named.
  const Row rows[] = {
      {"stopped with a failed call",
       R"({"autopilot_status":"stopped","active_invocation_session_id":"s"})", ""},
      {"call awaiting commit",
       R"({"current_stage":"paused_for_review","active_invocation_session_id":"s","active_invocation_status":"awaiting_commit"})",
       "AI 请求正在生成、等待审阅、采纳或提交，完成后自动驾驶才能继续。"},
      {"failed act plan",
       R"({"current_stage":"paused_for_review","active_invocation_session_id":"s","active_invocation_operation":"autopilot.act.plan","active_invocation_status":"failed"})",
       "章节规划生成或提交失败，尚无可确认的章节规划。请处理 AI 结果或停止后重新生成。"},
      {"compiled prompt, audit pause",
       R"({"current_stage":"paused_for_review","active_invocation_session_id":"s","has_active_invocation":true,"active_invocation_status":"prompt_compiled","active_invocation_operation":"autopilot.chapter.audit"})",
       ""},
      {"parked macro plan",
       R"({"current_stage":"macro_planning","autopilot_pending_macro_plan":{}})",
       "宏观结构已提交，正在写入结构树；结构出现后才能确认继续。"},
      {"retry generation",
       R"({"current_stage":"paused_for_review","writing_substep":"macro_planning","macro_structure_ready":false,"current_auto_chapters":0})",
       "宏观结构尚未生成，当前没有可确认的大纲结构。请重新生成结构树。"},
      {"act plan ready",
       R"({"current_stage":"paused_for_review","writing_substep":"act_planning","autopilot_pending_act_chapters":[3]})",
       ""},
      {"committed session still named",
       R"({"current_stage":"paused_for_review","active_invocation_session_id":"s","active_invocation_operation":"autopilot.act.plan","active_invocation_status":"completed","has_active_invocation":false})",
       ""},
      {"no stage to review", R"({"current_stage":"writing"})", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto reason = resume_block_reason_from_status(with_review_gate(Json::parse(row.status)));
    // No reason is folded into "" here, so the rows can use plain strings.
    EXPECT_EQ(reason.value_or(""), row.reason);
  }
  // A gate that may resume still yields to a call not yet committed.
  Json status = Json::parse(
      R"({"review_gate":{"can_resume":true},"active_invocation_session_id":"s","active_invocation_status":"awaiting_commit"})");
  // The gate is put in by hand because with_review_gate would build its own, with the longer
  // message seen in the "call awaiting commit" row. This shorter text comes from the separate
  // check on the call.
  EXPECT_EQ(resume_block_reason_from_status(status).value_or(""),
            "AI 请求尚未成功提交，不能继续自动驾驶");
  // A closed gate without a message still blocks, with a general text in place of the gate's own.
  EXPECT_EQ(resume_block_reason_from_status(Json::parse(R"({"review_gate":{"can_resume":false}})"))
                .value_or(""),
            "当前审阅闸门没有可继续的产物");
  // A null record is accepted and gives no reason; comparing with nullopt also rules out an empty
  // string.
  EXPECT_EQ(resume_block_reason_from_status(Json()), std::nullopt);
  // A stale gate is removed when none applies.
  EXPECT_FALSE(with_review_gate(Json::parse(R"({"current_stage":"writing","review_gate":{}})"))
                   .contains("review_gate"));
  // The operation decides the type and is trimmed first. The second argument, a writing substep,
  // decides when the operation is empty. A non-empty operation that matches no review type is
  // ai_invocation, and with neither value given the type is manual_review.
  EXPECT_EQ(review_type_for_operation(" autopilot.macro.plan "), "macro_plan");
  EXPECT_EQ(review_type_for_operation("", " audit_voice"), "chapter_review");
  EXPECT_EQ(review_type_for_operation("chapter.write"), "ai_invocation");
  EXPECT_EQ(review_type_for_operation(""), "manual_review");
}

TEST(ReviewGateTest, ReviewStagesAreTrimmedAndCaseBlind) {
  for (const char* stage : {"reviewing", " Paused_For_Review "})
    EXPECT_TRUE(stage_needs_human_review(stage)) << stage;
  // "review" is refused although "reviewing" is accepted: the whole name has to match, not its
  // beginning.
  for (const char* stage : {"writing", "review", ""})
    EXPECT_FALSE(stage_needs_human_review(stage)) << stage;
  // A record without a stage yields null, which must count as no review rather than throw.
  EXPECT_FALSE(stage_needs_human_review(Json()));
}

}  // namespace
}  // namespace vellumor::runtime
