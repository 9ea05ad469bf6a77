/*
 * Publishes the growing text of an autopilot prose session as whole snapshots, spaced by a minimum
 * interval. The constructor settles once whether the session has a preview and which stored text
 * goes in front. After that, offer takes the full text so far and either publishes it or holds it
 * back, and finish must follow the last offer, or a held ending would not be shown.
 */
#include "interfaces/api/ai_invocations/autopilot_prose_preview.h"

#include <exception>

#include "common/text/unicode.h"
#include "common/text/whole_message.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/book_rows.h"
#include "infrastructure/runtime/streaming/streaming_bus.h"
#include "interfaces/api/ai_invocations/autopilot_publication.h"

namespace vellumor::interfaces::ai_invocations {
namespace {

// The worker's pace for the same snapshots.
constexpr auto kPushInterval = std::chrono::milliseconds(150);

auto& preview_log() {
  static auto logger = logging::get_logger("interfaces.ai_invocations");
  return logger;
}

bool is_prose_operation(const std::string& operation) {
  return operation == "autopilot.chapter.prose" || operation == "autopilot.prose.from_script";
}

// Only a JSON integer counts: 3 gives a chapter, while "3" or 3.0 gives none.
std::optional<long long> chapter_number_of(const domain::InvocationSession& session) {
  const auto found = session.context.find("chapter_number");
  if (found == session.context.end() || !found->is_number_integer()) return std::nullopt;
  return found->get<long long>();
}

// A beat continues the chapter's stored text; after a failed read the
// preview shows the beat alone until the next beat's snapshot.
std::string stored_chapter_text(const std::string& novel_id, long long chapter_number) {
  try {
    if (const auto content =
            persistence::chapter_content(persistence::get_database(), novel_id, chapter_number)) {
      // Trailing whitespace is dropped so that the blank line added in push is the only gap before
      // the beat.
      return vellumor::text::rstrip(*content);
    }
  } catch (const std::exception& error) {
    VLOG_WARN(preview_log(), "[{}] 读取第 {} 章已存正文失败，实时预览只显示本节拍: {}", novel_id,
              chapter_number, vellumor::text::error_text(error));
  }
  return "";
}

}  // namespace

AutopilotProsePreview::AutopilotProsePreview(const domain::InvocationSession& session) {
  if (!is_prose_operation(session.operation)) return;
  novel_id_ = autopilot_session_novel_id(session);
  // Only a beat written from a script gets the stored chapter text in front; the other prose
  // operation shows its own text alone.
  if (novel_id_.empty() || session.operation != "autopilot.prose.from_script") return;
  if (const auto chapter = chapter_number_of(session))
    before_ = stored_chapter_text(novel_id_, *chapter);
}

void AutopilotProsePreview::offer(const std::string& text) {
  if (!active()) return;
  const auto now = std::chrono::steady_clock::now();
  // With offers at 0, 60, 120 and 160 ms, the first is published, the next two are held, the later
  // replacing the earlier, and the fourth is published.
  if (pushed_ && now - last_push_ < kPushInterval) {
    held_ = text;
    return;
  }
  push(text);
  last_push_ = now;
  pushed_ = true;
  // The text just published includes whatever was held, so finish must not send the older copy
  // after it.
  held_.reset();
}

void AutopilotProsePreview::finish() {
  if (!active() || !held_) return;
  push(*held_);
  held_.reset();
}

void AutopilotProsePreview::push(const std::string& text) {
  // Stored "A" and new "B" give "A", a blank line, then "B"; if either is empty, the other stands
  // alone without the separator.
  const std::string snapshot = before_.empty() ? text
                               : text.empty()  ? before_
                                               : before_ + "\n\n" + text;
  if (snapshot.empty()) return;
  // A lost snapshot only delays the preview: the next one carries the whole
  // text, and nothing may unwind through the provider's transfer callback.
  try {
    runtime::streaming_bus().publish(novel_id_, "", snapshot);
  } catch (const std::exception& error) {
    VLOG_DEBUG(preview_log(), "[{}] 实时正文快照推送失败: {}", novel_id_,
               vellumor::text::error_text(error));
  }
}

}  // namespace vellumor::interfaces::ai_invocations
