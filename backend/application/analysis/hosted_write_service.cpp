/*
 * Runs a hosted writing session that turns a chapter range into one stream of event frames.
 * stream_hosted_write checks the range and the workflow, then for each chapter gets an outline,
 * hands it to the workflow and forwards the resulting frames stamped with the chapter number. When
 * auto_save is on, a "done" frame leads to save_chapter, which updates or creates the chapter and
 * then passes it to start_aftermath. A refused frame or a failed generation ends the run, while a
 * failed save or digest launch does not.
 */
#include "application/analysis/hosted_write_service.h"

#include <nlohmann/json.hpp>

#include "application/novels/chapter_service.h"
#include "application/novels/novel_service.h"
#include "common/text/unicode.h"
#include "common/text/whole_message.h"
#include "domain/shared/errors.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::application {

namespace {

using Json = nlohmann::ordered_json;

auto& hosted_write_log() {
  static auto log = logging::get_logger("application.analysis.hosted_write");
  return log;
}

const std::string kRule40(40, '=');
const std::string kRule40Dash(40, '-');

}  // namespace

HostedWriteServiceImpl::HostedWriteServiceImpl(
    std::shared_ptr<ports::AutoNovelGenerationWorkflow> workflow, ChapterService& chapters,
    NovelService* novels, HostedAftermathLauncher aftermath)
    : workflow_(std::move(workflow)),
      chapters_(chapters),
      novels_(novels),
      aftermath_(std::move(aftermath)) {}

// The title starts as the numbered form and is replaced only by a non-empty stored title, so a
// failed lookup costs nothing but the better title. With no stored title, chapter 3 yields
// "【托管】第3章" followed by the fixed instruction.
std::string HostedWriteServiceImpl::fallback_outline(const std::string& novel_id,
                                                     int chapter_number) {
  std::string title = "第" + std::to_string(chapter_number) + "章";
  try {
    if (const auto chapter = chapters_.get_chapter_by_novel_and_number(novel_id, chapter_number)) {
      if (!chapter->title.empty()) title = chapter->title;
    }
  } catch (const std::exception& error) {
    VLOG_WARN(hosted_write_log(), "托管大纲读取章节标题失败 novel={} ch={}: {}", novel_id,
              chapter_number, text::error_text(error));
  }
  return "【托管】" + title +
         "\n\n承接已有正文与设定，推进本章情节与人物；保持人称、时态与全书一致。";
}

void HostedWriteServiceImpl::start_aftermath(const std::string& novel_id, int chapter_number,
                                             const std::string& content) {
  // Calling an empty std::function would throw, so an absent launcher is filtered out here,
  // together with text that has nothing to digest.
  if (!aftermath_ || text::is_blank(content)) return;
  // The text is already stored when this runs. In save_chapter the first call sits inside the
  // update's try block, so an exception escaping from here would report a successful save as
  // failed.
  try {
    aftermath_(novel_id, chapter_number);
  } catch (const std::exception& error) {
    VLOG_WARN(hosted_write_log(), "托管章后管线未调度: {}", text::error_text(error));
  }
}

// Tries an update first and creates the chapter only when the update reports it missing. Failures
// derived from std::exception come back as a frame with "ok" false and a message; a created
// chapter is marked by the extra "created" field.
Json HostedWriteServiceImpl::save_chapter(const std::string& novel_id, int chapter_number,
                                          const std::string& content) {
  try {
    chapters_.update_chapter_by_novel_and_number(novel_id, chapter_number, content);
    start_aftermath(novel_id, chapter_number, content);
    return Json{{"type", "saved"}, {"chapter", chapter_number}, {"ok", true}};
  } catch (const domain::EntityNotFoundError&) {
    // No such chapter yet: created below.
  } catch (const std::exception& error) {
    // Any other update failure returns here rather than falling through, so creation is attempted
    // only for a chapter known to be missing.
    return Json{{"type", "saved"},
                {"chapter", chapter_number},
                {"ok", false},
                {"message", text::error_text(error)}};
  }
  try {
    // Thrown inside the try so that a missing novel service takes the same path as a failed
    // creation and produces the same kind of frame.
    if (!novels_) throw std::runtime_error("novel service unavailable");
    // For novel "n1" and chapter 3 the id becomes "chapter-n1-3" and the title "第3章".
    novels_->add_chapter(novel_id, "chapter-" + novel_id + "-" + std::to_string(chapter_number),
                         chapter_number, "第" + std::to_string(chapter_number) + "章", content);
  } catch (const std::exception& error) {
    // Chapters are appended in unbroken order: once one cannot be created,
    // every later chapter of this run fails the same way.
    VLOG_WARN(
        hosted_write_log(),
        "托管写作创建章节失败 novel={} ch={}: {}（章节须按序连续创建，本次后续章节也将无法创建）",
        novel_id, chapter_number, text::error_text(error));
    return Json{{"type", "saved"},
                {"chapter", chapter_number},
                {"ok", false},
                {"message", "创建章节失败: " + text::error_text(error)}};
  }
  start_aftermath(novel_id, chapter_number, content);
  return Json{{"type", "saved"}, {"chapter", chapter_number}, {"ok", true}, {"created", true}};
}

// Frame order is "session", then per chapter "chapter_start", "outline", the workflow's own frames
// and possibly "saved", and at the end "session_done". A run that stops early sends no
// "session_done", so its presence marks a run that got through the whole range.
void HostedWriteServiceImpl::stream_hosted_write(const std::string& novel_id, int from_chapter,
                                                 int to_chapter, bool auto_save, bool auto_outline,
                                                 const ports::StreamEventSink& emit) {
  auto& log = hosted_write_log();
  if (from_chapter < 1 || to_chapter < 1 || to_chapter < from_chapter) {
    emit(Json{{"type", "error"}, {"message", "invalid chapter range"}});
    return;
  }
  if (!workflow_) {
    VLOG_WARN(log, "hosted-write novel={}: {}", novel_id, kHostedWorkflowUnavailable);
    emit(Json{{"type", "error"}, {"message", kHostedWorkflowUnavailable}});
    return;
  }
  // Both ends are included: chapters 3 to 5 give a total of 3, and index below runs from 1 to 3.
  const int total = to_chapter - from_chapter + 1;
  VLOG_INFO(log, "{}", kRule40);
  VLOG_INFO(log, "托管连写开始 novel={} 第{}章 → 第{}章（共{}章）", novel_id, from_chapter,
            to_chapter, total);
  VLOG_INFO(log, "{}", kRule40);
  if (!emit(Json{{"type", "session"},
                 {"novel_id", novel_id},
                 {"from_chapter", from_chapter},
                 {"to_chapter", to_chapter},
                 {"total", total}})) {
    return;
  }
  for (int chapter = from_chapter; chapter <= to_chapter; ++chapter) {
    const int index = chapter - from_chapter + 1;
    VLOG_INFO(log, "{}", kRule40Dash);
    VLOG_INFO(log, "托管连写 第{}章（{}/{}）", chapter, index, total);
    VLOG_INFO(log, "{}", kRule40Dash);
    if (!emit(Json{
            {"type", "chapter_start"}, {"chapter", chapter}, {"index", index}, {"total", total}}))
      return;

    std::string outline;
    // With auto_outline off the template is used directly; with it on, the template stands in only
    // when the workflow throws.
    if (auto_outline) {
      try {
        outline = workflow_->suggest_outline(novel_id, chapter);
      } catch (const std::exception& error) {
        VLOG_WARN(log, "托管大纲生成失败，使用模板 novel={} ch={}: {}", novel_id, chapter,
                  text::error_text(error));
        outline = fallback_outline(novel_id, chapter);
      }
    } else {
      outline = fallback_outline(novel_id, chapter);
    }
    if (!emit(Json{{"type", "outline"}, {"chapter", chapter}, {"text", outline}})) return;

    // The callback records here why it stopped, and the code after the call reads it. client_gone
    // means nothing more can be sent; failed means generation broke down.
    bool client_gone = false;
    bool failed = false;
    ports::ChapterStreamRequest request;
    request.novel_id = novel_id;
    request.chapter_number = chapter;
    request.outline = outline;
    try {
      workflow_->generate_chapter_stream(request, [&](const Json& event) {
        // Keeps later events from being forwarded or saved if the workflow calls again after it
        // was told to stop.
        if (client_gone || failed) return false;
        Json frame = event;
        frame["chapter"] = chapter;
        if (!emit(frame)) {
          client_gone = true;
          return false;
        }
        const auto type = event.value("type", std::string());
        if (type == "done" && auto_save) {
          const auto content = event.find("content");
          const std::string text_content = content != event.end() && content->is_string()
                                               ? content->get<std::string>()
                                               : std::string();
          // The save runs before its frame is emitted, so a client that leaves at this point still
          // has the chapter stored. Only the sink's answer is examined: a "saved" frame with "ok"
          // false does not stop the loop.
          if (!emit(save_chapter(novel_id, chapter, text_content))) client_gone = true;
        } else if (type == "error") {
          VLOG_WARN(log, "托管连写生成失败 novel={} ch={}: {}", novel_id, chapter,
                    event.value("message", std::string()));
          // The error frame was already forwarded above, so this flag also keeps the handler below
          // from sending a second one.
          failed = true;
        }
        return !client_gone && !failed;
      });
    } catch (const std::exception& error) {
      // The workflow promises frames; a broken promise still ends the run
      // with one the author can read.
      VLOG_WARN(log, "托管连写生成失败 novel={} ch={}: {}", novel_id, chapter,
                text::error_text(error));
      if (!client_gone && !failed) {
        emit(Json{{"type", "error"}, {"message", text::error_text(error)}, {"chapter", chapter}});
      }
      failed = true;
    }
    // Tested before failed because an exception after a disconnect sets both flags, and such a run
    // is logged as cancelled.
    if (client_gone) {
      VLOG_INFO(log, "托管连写已取消（客户端断开） novel={} ch={}", novel_id, chapter);
      return;
    }
    if (failed) {
      VLOG_INFO(log, "托管连写结束（第{}章失败） novel={}", chapter, novel_id);
      return;
    }
  }
  emit(Json{{"type", "session_done"}, {"novel_id", novel_id}});
  VLOG_INFO(log, "{}", kRule40);
  VLOG_INFO(log, "托管连写完成 novel={}", novel_id);
  VLOG_INFO(log, "{}", kRule40);
}

}  // namespace vellumor::application
