#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "application/ports/autopilot_services.h"

namespace vellumor::interfaces::streaming {
class SseWriter;
}
namespace vellumor::application::ports {
class HostedWriteService;
}

// The producers of the two chapter-writing streams. Every frame is "data: "
// and one JSON object; once a stream has started every failure is a frame,
// never a status.
namespace vellumor::interfaces {

inline constexpr const char* kChapterGenerationOperation = "chapter.generate";
inline constexpr const char* kChapterGenerationNode = "chapter-generation-main";
// The frame text while the chapter workflow or the hosted-writing service is
// not part of this build.
inline constexpr const char* kChapterWorkflowUnavailable =
    "章节生成工作流尚未接入，暂时无法生成章节";

// The invocation layer as the review path calls it, in-process. Tests pass
// fakes; invocation_layer_session_opener() is the real one.
struct ReviewedSessionOpener {
  // Publishes "chapter.generate" on "chapter-generation-main"; throws its refusal.
  std::function<void()> ensure_contract;
  // The create route's steps on an InvocationCreateRequest body; refusals
  // are thrown as http::HttpError.
  std::function<nlohmann::ordered_json(const nlohmann::ordered_json& body)> create_invocation;
};
ReviewedSessionOpener invocation_layer_session_opener();

// True for "REVIEW_BEFORE_CALL", "FULL_INTERACTIVE" and "AUTOPILOT_PAUSE".
bool is_pre_call_review_policy(const std::optional<std::string>& policy);

// Under a pre-call review policy: prepares the chapter bundle, opens a
// reviewed session with the frozen variable snapshot and sends one
// "approval_required" frame (or one "error" frame). Otherwise sends every
// event of the workflow's chapter stream unchanged. A null workflow (not yet
// built) sends one "error" frame.
void stream_generate_chapter(
    streaming::SseWriter& out,
    const std::shared_ptr<application::ports::AutoNovelGenerationWorkflow>& workflow,
    const application::ports::ChapterStreamRequest& request,
    const std::optional<std::string>& policy, const ReviewedSessionOpener& opener);

// Sends every event of the service's hosted write unchanged; a null service
// sends one "error" frame. REQUIRES: from_chapter <= to_chapter.
void stream_hosted_write(streaming::SseWriter& out,
                         const std::shared_ptr<application::ports::HostedWriteService>& service,
                         const std::string& novel_id, int from_chapter, int to_chapter,
                         bool auto_save, bool auto_outline);

}  // namespace vellumor::interfaces
