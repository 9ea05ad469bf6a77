/*
 * Guards the extraction and application of a chapter's state with a claim on the text's digest.
 * The claim is taken first, then the model is asked, then the updater runs; only a failure in the
 * middle step gives the claim back.
 */
#include "application/analysis/state_application.h"

#include <exception>

#include "common/ids/ids.h"
#include "common/text/unicode.h"
#include "common/text/whole_message.h"
#include "domain/chapter/chapter_state.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::application {

namespace {

using Json = nlohmann::ordered_json;

auto& state_application_log() {
  static auto logger = logging::get_logger("application.analysis.state_application");
  return logger;
}

}  // namespace

void ChapterStateApplication::release(const std::string& novel_id, const std::string& digest) {
  try {
    claims_.release(novel_id, digest);
  } catch (const std::exception& error) {
    // The text then counts as applied: nothing of it reached the story, and
    // the author sees the chapter's state missing rather than doubled.
    VLOG_WARN(state_application_log(), "章节状态认领释放失败 novel={}: {}", novel_id,
              text::error_text(error));
  }
}

bool ChapterStateApplication::was_applied(const std::string& novel_id, const std::string& content) {
  // The digest covers the exact text, so even one added space makes it a new text.
  return claims_.is_claimed(novel_id, ids::sha256_hex(content));
}

Json ChapterStateApplication::apply_once(const std::string& novel_id, int chapter_number,
                                         const std::string& content) {
  // Tested before the claim, so a blank text leaves no claim behind.
  if (text::is_blank(content)) return Json{{"applied", false}, {"reason", "empty"}};
  const std::string digest = ids::sha256_hex(content);
  if (!claims_.claim(novel_id, digest, chapter_number)) {
    VLOG_DEBUG(state_application_log(), "章节状态已应用过本文本，跳过 novel={} ch={}", novel_id,
               chapter_number);
    return Json{{"applied", false}, {"reason", "already_applied"}};
  }
  domain::ChapterState state;
  try {
    state = extractor_.extract_chapter_state(content);
  } catch (...) {
    // release swallows and logs standard exceptions of its own, so the rethrow below passes on the
    // extraction's error.
    release(novel_id, digest);
    throw;
  }
  // Kept outside the try on purpose: moving it in would release the claim after a partly saved
  // update.
  updater_.update_from_chapter(novel_id, chapter_number, state);
  return Json{{"applied", true},
              {"new_characters", state.new_characters.size()},
              {"foreshadowing_planted", state.foreshadowing_planted.size()},
              {"foreshadowing_resolved", state.foreshadowing_resolved.size()},
              {"timeline_events", state.timeline_events.size()}};
}

}  // namespace vellumor::application
