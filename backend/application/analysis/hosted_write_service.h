#pragma once

#include <functional>
#include <memory>
#include <string>

#include "application/ports/analysis_services.h"
#include "application/ports/autopilot_services.h"

namespace vellumor::application {

class ChapterService;
class NovelService;

// The frame sent, alone, when the chapter workflow is not installed.
inline constexpr const char* kHostedWorkflowUnavailable =
    "章节生成工作流尚未接入，暂时无法生成章节";

// Starts the digest of a stored chapter without waiting for it: the
// implementation reads the chapter back (nothing when it is gone) and runs
// the after-chapter pipeline on its stored text. Must not throw for the
// digest's own failures.
using HostedAftermathLauncher =
    std::function<void(const std::string& novel_id, int chapter_number)>;

// Writes a range of chapters one after another through the chapter workflow
// over one event stream, stores each and starts its digest. Build one per
// request; the services must outlive it.
class HostedWriteServiceImpl final : public ports::HostedWriteService {
 public:
  // `workflow` null: the run answers one "error" frame. `novels` null: a
  // missing chapter cannot be created. `aftermath` empty: nothing is digested.
  HostedWriteServiceImpl(std::shared_ptr<ports::AutoNovelGenerationWorkflow> workflow,
                         ChapterService& chapters, NovelService* novels,
                         HostedAftermathLauncher aftermath);

  // A sink that refuses a frame (the client left) ends the run at once;
  // a save under way completes first.
  void stream_hosted_write(const std::string& novel_id, int from_chapter, int to_chapter,
                           bool auto_save, bool auto_outline,
                           const ports::StreamEventSink& emit) override;

 private:
  // The "saved" frame of one chapter's text.
  nlohmann::ordered_json save_chapter(const std::string& novel_id, int chapter_number,
                                      const std::string& content);
  std::string fallback_outline(const std::string& novel_id, int chapter_number);
  void start_aftermath(const std::string& novel_id, int chapter_number, const std::string& content);

  std::shared_ptr<ports::AutoNovelGenerationWorkflow> workflow_;
  ChapterService& chapters_;
  NovelService* novels_;
  HostedAftermathLauncher aftermath_;
};

}  // namespace vellumor::application
