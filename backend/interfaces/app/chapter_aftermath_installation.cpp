#include "interfaces/app/chapter_aftermath_installation.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "application/manuscript/mention_reindex.h"
#include "application/novels/manuscript_hooks.h"
#include "application/props/prop_lifecycle_syncer.h"
#include "common/text/unicode.h"
#include "infrastructure/config/env.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_repository.h"
#include "infrastructure/runtime/tasks/settling_runs.h"
#include "infrastructure/runtime/tasks/task_pool.h"
#include "interfaces/container/app_container.h"
#include "interfaces/container/providers/manuscript_providers.h"
#include "common/text/whole_message.h"
#include "interfaces/container/providers/repository_providers.h"

namespace vellumor::interfaces {

namespace {

auto& chapter_aftermath_installation_log() {
  static auto log = logging::get_logger("interfaces.chapter_aftermath");
  return log;
}

void sync_props(const std::string& novel_id, int chapter_number, const std::string& content) {
  if (text::is_blank(content)) return;
  const auto syncer = providers::get_prop_lifecycle_syncer_safe();
  if (!syncer) return;
  try {
    const auto summary = syncer->sync(novel_id, chapter_number, content);
    VLOG_DEBUG(chapter_aftermath_installation_log(), "[PropSync] 完成 novel={} ch={} result={}", novel_id, chapter_number, summary.dump());
  } catch (const std::exception& error) {
    VLOG_WARN(chapter_aftermath_installation_log(), "[PropSync] 失败（非致命）novel={} ch={}: {}", novel_id, chapter_number, vellumor::text::error_text(error));
  }
}

// The props of the chapter's stored text; nothing for a chapter deleted since.
void sync_stored_chapter_props(const std::string& novel_id, int chapter_number) {
  std::optional<domain::Chapter> chapter;
  try {
    chapter = providers::get_chapter_repository()->find_by_number(domain::NovelId(novel_id), chapter_number);
  } catch (const std::exception& error) {
    VLOG_WARN(chapter_aftermath_installation_log(), "[PropSync] 读取章节失败（非致命）novel={} ch={}: {}", novel_id,
              chapter_number, error.what());
    return;
  }
  if (chapter) sync_props(novel_id, chapter_number, chapter->content());
}

// What the after-save work of one chapter needs: the newest saved text
// (the prop sync reads it from storage when it runs).
struct SavedChapter {
  std::string novel_id;
  int chapter_number = 0;
  std::string content;
};

// Authors save a chapter again and again while they write (and the editor
// saves on its own): the after-save work runs from the chapter's newest text
// once it has rested, instead of once per save with a copy of the chapter
// queued for each (memory growing with every answer, and work on texts
// already replaced). The mention index is cheap and shown in the editor, so
// it follows within a moment; the prop sync may ask a paid model, so it
// waits until the author has stopped editing the chapter for a while.
constexpr std::chrono::milliseconds kMentionQuietPeriod{500};
constexpr std::chrono::milliseconds kMentionLongestWait{5000};

// PROP_SYNC_QUIET_SECONDS: how long a chapter must go unsaved before its
// props are synchronised (default 30 s; fractions allowed, for tests). One
// edited without pause is still synchronised every twenty such periods (ten
// minutes by default).
constexpr double kDefaultPropSyncQuietSeconds = 30.0;
constexpr int kPropSyncLongestWaitPeriods = 20;

std::chrono::milliseconds prop_sync_quiet_period() {
  double seconds = kDefaultPropSyncQuietSeconds;
  if (const auto raw = env::get("PROP_SYNC_QUIET_SECONDS")) {
    try {
      seconds = std::stod(*raw);
    } catch (const std::exception&) {
      VLOG_WARN(chapter_aftermath_installation_log(), "PROP_SYNC_QUIET_SECONDS 无效（{}），使用默认值 {} 秒", *raw,
                kDefaultPropSyncQuietSeconds);
    }
  }
  return std::chrono::milliseconds(static_cast<long long>(std::max(0.0, seconds) * 1000.0));
}

void hand_to_pool(const char* what, std::function<void()> work, const SavedChapter& saved) {
  const auto pool = get_container()->get_task_pool();
  if (!pool || !pool->submit(std::move(work), saved.novel_id)) {
    VLOG_WARN(chapter_aftermath_installation_log(), "{} not queued (shutting down) novel={} ch={}", what,
              saved.novel_id, saved.chapter_number);
  }
}

class TaskPoolChapterAftermath final : public application::ChapterAftermath {
 public:
  explicit TaskPoolChapterAftermath(std::chrono::milliseconds prop_quiet_period)
      : props_(prop_quiet_period, &TaskPoolChapterAftermath::start_prop_sync,
               prop_quiet_period * kPropSyncLongestWaitPeriods) {}

  void schedule_after_chapter_saved(const std::string& novel_id, int chapter_number, std::string content,
                                    const std::optional<std::string>& /*micro_beats_json*/) override {
    const std::string key = novel_id + '\n' + std::to_string(chapter_number);
    // The prop sync waits tens of seconds and reads the text stored by then:
    // holding every chapter saved in that time would keep a copy of each in
    // memory (megabytes with a few hundred chapters in the work).
    props_.offer(key, std::make_shared<const SavedChapter>(SavedChapter{novel_id, chapter_number, {}}));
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

  static void start_prop_sync(const std::string& /*key*/, Saved saved) {
    hand_to_pool("Prop sync", [saved] { sync_stored_chapter_props(saved->novel_id, saved->chapter_number); }, *saved);
  }

  runtime::SettlingRuns<Saved> mentions_{kMentionQuietPeriod, &TaskPoolChapterAftermath::start_mention_reindex,
                                         kMentionLongestWait};
  runtime::SettlingRuns<Saved> props_;
};

}  // namespace

void install_chapter_aftermath() {
  application::update_manuscript_hooks([](application::ManuscriptHooks& hooks) {
    hooks.chapter_aftermath = std::make_shared<TaskPoolChapterAftermath>(prop_sync_quiet_period());
  });
}

}  // namespace vellumor::interfaces
