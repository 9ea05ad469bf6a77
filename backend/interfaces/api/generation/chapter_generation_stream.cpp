/*
 * Runs chapter generation and hosted writing as event streams, where failures reach the client as
 * frames of type "error". A chapter request takes one of two paths by its policy: a review policy
 * opens an invocation session and sends a single approval frame, and otherwise the workflow writes
 * its events straight to the stream. The review path collects a bundle from the workflow, builds a
 * variable snapshot from it and hands that to the opener, so the contract must be ensured first.
 * Hosted writing has only the direct path.
 */
#include "interfaces/api/generation/chapter_generation_stream.h"

#include "application/ai/invocation/contracts/invocation_contract_registry.h"
#include "application/ports/analysis_services.h"
#include "common/text/unicode.h"
#include "common/text/whole_message.h"
#include "infrastructure/logging/logger.h"
#include "interfaces/api/ai_invocations/ai_invocation_routes.h"
#include "interfaces/api/body_fields.h"
#include "interfaces/api/generation/chapter_variable_snapshot.h"
#include "interfaces/api/streaming/sse_writer.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces {

namespace {

using Json = nlohmann::ordered_json;

auto chapter_generation_stream_log() { return logging::get_logger("api.generation"); }

bool send_error(streaming::SseWriter& out, const std::string& message) {
  return out.data(Json{{"type", "error"}, {"message", message}});
}

// `variables` is taken by value and moved into the body, so the snapshot is not copied a second
// time here.
Json create_body(const application::ports::ChapterStreamRequest& request, const std::string& policy,
                 Json variables) {
  // Guidance that is absent or blank does not count as a regeneration; only real text sets the
  // flag in the metadata.
  const bool regeneration =
      request.regeneration_guidance.has_value() && !text::is_blank(*request.regeneration_guidance);
  return Json{
      {"operation", kChapterGenerationOperation},
      {"node_key", kChapterGenerationNode},
      {"variables", std::move(variables)},
      {"context", {{"novel_id", request.novel_id}, {"chapter_number", request.chapter_number}}},
      {"policy", policy},
      {"metadata", {{"source", "generate_chapter_stream"}, {"regeneration", regeneration}}}};
}

// The review path: no model call, one frame.
void open_reviewed_session(streaming::SseWriter& out,
                           application::ports::AutoNovelGenerationWorkflow& workflow,
                           const application::ports::ChapterStreamRequest& request,
                           const std::string& policy, const ReviewedSessionOpener& opener) {
  // Declared outside the try because the approval frame is built after it; both handlers return,
  // so the code below runs only with an answer in hand.
  Json answer;
  try {
    // Comes before the invocation is created under the same operation and node. If it throws, the
    // stream ends with an error frame and no session is requested.
    opener.ensure_contract();
    Json bundle = workflow.prepare_chapter_generation(
        request.novel_id, request.chapter_number, request.outline, request.scene_director_result,
        request.allow_evolution_gate_bypass);
    // Assigning by key throws on a JSON array or text, so anything but an object is replaced by an
    // empty one before novel_id is set.
    if (!bundle.is_object()) bundle = Json::object();
    bundle["novel_id"] = request.novel_id;
    const Json snapshot = build_chapter_variable_snapshot(
        request.outline, bundle, workflow.target_words_per_chapter(request.novel_id));
    answer = opener.create_invocation(create_body(request, policy, snapshot));
  } catch (const http::HttpError& error) {
    // The status goes into the text, as in "404: Novel not found", because the error leaves as a
    // stream frame and not as an HTTP answer.
    const std::string message = std::to_string(error.status()) + ": " + error.detail();
    VLOG_ERROR(chapter_generation_stream_log(), "AI Invocation 生成前审阅创建失败: {}", message);
    send_error(out, message);
    return;
  } catch (const std::exception& error) {
    VLOG_ERROR(chapter_generation_stream_log(), "AI Invocation 生成前审阅创建失败: {}",
               vellumor::text::error_text(error));
    send_error(out, vellumor::text::error_text(error));
    return;
  }
  // An answer without a session still leads to a frame; its id and status are then read from an
  // empty object.
  const Json session =
      answer.is_object() && answer.contains("session") ? answer["session"] : Json::object();
  out.data(Json{{"type", "approval_required"},
                {"session_id", text_member(session, "id")},
                {"status", text_member(session, "status")},
                {"next_action", text_member(answer, "next_action")}});
}

}  // namespace

// stream_generate_chapter reaches the invocation layer only through the opener it is given, so a
// caller can pass other functions in place of these two.
ReviewedSessionOpener invocation_layer_session_opener() {
  return ReviewedSessionOpener{
      .ensure_contract =
          [] {
            application::invocation::ensure_invocation_contract(kChapterGenerationOperation,
                                                                kChapterGenerationNode);
          },
      .create_invocation = [](const Json& body) { return create_invocation(body); },
  };
}

// The match is exact and case-sensitive. No policy, or a value outside these three, returns false
// and leads to direct generation.
bool is_pre_call_review_policy(const std::optional<std::string>& policy) {
  return policy && (*policy == "REVIEW_BEFORE_CALL" || *policy == "FULL_INTERACTIVE" ||
                    *policy == "AUTOPILOT_PAUSE");
}

void stream_generate_chapter(
    streaming::SseWriter& out,
    const std::shared_ptr<application::ports::AutoNovelGenerationWorkflow>& workflow,
    const application::ports::ChapterStreamRequest& request,
    const std::optional<std::string>& policy, const ReviewedSessionOpener& opener) {
  // Tested before the policy, because the review path uses the workflow as well, to prepare the
  // bundle and read the target word count.
  if (!workflow) {
    VLOG_WARN(chapter_generation_stream_log(), "generate-chapter-stream novel={}: {}",
              request.novel_id, kChapterWorkflowUnavailable);
    send_error(out, kChapterWorkflowUnavailable);
    return;
  }
  if (is_pre_call_review_policy(policy)) {
    // Dereferencing the policy is valid here, since the predicate is true only for one that holds
    // a value.
    open_reviewed_session(out, *workflow, request, *policy, opener);
    return;
  }
  try {
    // The result of each write is returned to the workflow along with control. The lambda holds
    // `out` by reference, so it must not be called once the stream is gone.
    workflow->generate_chapter_stream(request,
                                      [&out](const Json& event) { return out.data(event); });
  } catch (const std::exception& error) {
    // The workflow promises frames, not exceptions; a broken promise still
    // ends the stream with a frame the author can read.
    VLOG_ERROR(chapter_generation_stream_log(),
               "generate-chapter-stream novel={} chapter={} failed: {}", request.novel_id,
               request.chapter_number, vellumor::text::error_text(error));
    send_error(out, vellumor::text::error_text(error));
  }
}

// The chapter range and both flags are passed on unchanged; this function does not check that
// from_chapter comes before to_chapter.
void stream_hosted_write(streaming::SseWriter& out,
                         const std::shared_ptr<application::ports::HostedWriteService>& service,
                         const std::string& novel_id, int from_chapter, int to_chapter,
                         bool auto_save, bool auto_outline) {
  if (!service) {
    VLOG_WARN(chapter_generation_stream_log(), "hosted-write-stream novel={}: {}", novel_id,
              kChapterWorkflowUnavailable);
    send_error(out, kChapterWorkflowUnavailable);
    return;
  }
  try {
    service->stream_hosted_write(novel_id, from_chapter, to_chapter, auto_save, auto_outline,
                                 [&out](const Json& event) { return out.data(event); });
  } catch (const std::exception& error) {
    VLOG_ERROR(chapter_generation_stream_log(), "hosted-write-stream novel={} failed: {}", novel_id,
               vellumor::text::error_text(error));
    // Frames already sent stay sent, so a client may receive part of the range and then this error
    // as the last frame.
    send_error(out, vellumor::text::error_text(error));
  }
}

}  // namespace vellumor::interfaces
