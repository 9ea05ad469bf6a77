#include "interfaces/app/chapter_aftermath_installation.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "application/manuscript/mention_reindex.h"
#include "application/novels/manuscript_hooks.h"
#include "application/ports/analysis_services.h"
#include "common/text/unicode.h"
#include "infrastructure/config/env.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_repository.h"
#include "infrastructure/runtime/tasks/settling_runs.h"
#include "infrastructure/runtime/tasks/task_pool.h"
#include "interfaces/container/app_container.h"
#include "interfaces/container/providers/aftermath_pipeline_builder.h"
#include "common/text/whole_message.h"
#include "interfaces/container/providers/repository_providers.h"

namespace vellumor::interfaces {

namespace {

auto& chapter_aftermath_installation_log() {
  static auto log = logging::get_logger("interfaces.chapter_aftermath");
  return log;
}

// What the after-save work of one chapter needs: the newest saved text for
// the mention index, the save's micro beats for the pipeline (which reads the
// text from storage when it runs).
struct SavedChapter {
  std::string novel_id{};
  int chapter_number = 0;
  std::string content{};
  std::string micro_beats_json{};
};

// Authors save a chapter again and again while they write (and the editor
// saves on its own): the after-save work runs from the chapter's newest text
// once it has rested, instead of once per save with a copy of the chapter
// queued for each (memory growing with every answer, and work on texts
// already replaced). The mention index is cheap and shown in the editor, so
// it follows within a moment; the pipeline asks a paid model several times,
// so it waits until the author has stopped editing the chapter for a while.
constexpr std::chrono::milliseconds kMentionQuietPeriod{500};
constexpr std::chrono::milliseconds kMentionLongestWait{5000};

// CHAPTER_AFTERMATH_QUIET_SECONDS (else the older PROP_SYNC_QUIET_SECONDS):
// how long a chapter must go unsaved before it is digested (default 5 s;
// fractions allowed, for tests). One edited without pause is still digested
// every twenty such periods.
constexpr double kDefaultAftermathQuietSeconds = 5.0;
constexpr int kAftermathLongestWaitPeriods = 20;

std::chrono::milliseconds aftermath_quiet_period() {
  double seconds = kDefaultAftermathQuietSeconds;
  const char* name = "CHAPTER_AFTERMATH_QUIET_SECONDS";
  auto raw = env::get(name);
  if (!raw) {
    name = "PROP_SYNC_QUIET_SECONDS";
    raw = env::get(name);
  }
  if (raw) {
    try {
      seconds = std::stod(*raw);
    } catch (const std::exception&) {
      VLOG_WARN(chapter_aftermath_installation_log(), "{} 无效（{}），使用默认值 {} 秒", name, *raw,
                kDefaultAftermathQuietSeconds);
    }
  }
  return std::chrono::milliseconds(static_cast<long long>(std::max(0.0, seconds) * 1000.0));
}

void hand_to_pool(const char* what, std::function<void()> work, const SavedChapter& saved, bool serial = false) {
  const auto pool = get_container()->get_task_pool();
  const bool queued = pool && (serial ? pool->submit_serial(std::move(work), providers::after_chapter_lane(saved.novel_id))
                                      : pool->submit(std::move(work), saved.novel_id));
  if (!queued) {
    VLOG_WARN(chapter_aftermath_installation_log(), "{} not queued (shutting down) novel={} ch={}", what,
              saved.novel_id, saved.chapter_number);
  }
}

class TaskPoolChapterAftermath final : public application::ChapterAftermath {
 public:
  explicit TaskPoolChapterAftermath(std::chrono::milliseconds quiet_period)
      : digests_(quiet_period, &TaskPoolChapterAftermath::start_pipeline, quiet_period * kAftermathLongestWaitPeriods) {}

  void schedule_after_chapter_saved(const std::string& novel_id, int chapter_number, std::string content,
                                    const std::optional<std::string>& micro_beats_json) override {
    const std::string key = novel_id + '\n' + std::to_string(chapter_number);
    // A blank text is digested to nothing: only its mentions are cleared.
    if (!text::is_blank(content)) {
      // The pipeline waits and reads the text stored by then: holding every
      // chapter saved in that time would keep a copy of each in memory
      // (megabytes with a few hundred chapters in the work).
      digests_.offer(key, std::make_shared<const SavedChapter>(
                              SavedChapter{novel_id, chapter_number, {}, micro_beats_json.value_or("")}));
    }
    mentions_.offer(key, std::make_shared<const SavedChapter>(SavedChapter{novel_id, chapter_number, std::move(content)}));
  }

 private:
  using Saved = std::shared_ptr<const SavedChapter>;

  static void start_mention_reindex(const std::string& /*key*/, Saved saved) {
    hand_to_pool("Mention reindex", [saved] {
      application::manuscript::reindex_chapter_entity_mentions(persistence::get_database(), saved->novel_id,
                                                               saved->chapter_number, saved->content);
    }, *saved);
  }

  static void start_pipeline(const std::string& /*key*/, Saved saved) {
    hand_to_pool("Chapter aftermath pipeline", [saved] {
      try {
        providers::digest_stored_chapter(saved->novel_id, saved->chapter_number, saved->micro_beats_json);
      } catch (const std::exception& error) {
        VLOG_WARN(chapter_aftermath_installation_log(), "章节后管线失败（非致命）novel={} ch={}: {}", saved->novel_id,
                  saved->chapter_number, vellumor::text::error_text(error));
      }
    }, *saved, /*serial=*/true);
  }

  runtime::SettlingRuns<Saved> mentions_{kMentionQuietPeriod, &TaskPoolChapterAftermath::start_mention_reindex,
                                         kMentionLongestWait};
  runtime::SettlingRuns<Saved> digests_;
};

}  // namespace

void install_chapter_aftermath() {
  application::update_manuscript_hooks([](application::ManuscriptHooks& hooks) {
    hooks.chapter_aftermath = std::make_shared<TaskPoolChapterAftermath>(aftermath_quiet_period());
  });
}

}  // namespace vellumor::interfaces
