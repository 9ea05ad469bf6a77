#include "interfaces/app/chapter_aftermath_installation.h"

#include <chrono>
#include <memory>

#include <nlohmann/json.hpp>

#include "application/manuscript/mention_reindex.h"
#include "application/novels/manuscript_hooks.h"
#include "application/props/prop_lifecycle_syncer.h"
#include "common/text/unicode.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/runtime/tasks/settling_runs.h"
#include "infrastructure/runtime/tasks/task_pool.h"
#include "interfaces/container/app_container.h"
#include "interfaces/container/providers/manuscript_providers.h"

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
    VLOG_WARN(chapter_aftermath_installation_log(), "[PropSync] 失败（非致命）novel={} ch={}: {}", novel_id, chapter_number, error.what());
  }
}

// What the after-save work of one chapter needs: the newest saved text.
struct SavedChapter {
  std::string novel_id;
  int chapter_number = 0;
  std::string content;
};

// Authors save a chapter again and again while they write (and the editor
// saves on its own): the after-save work runs once the chapter has rested a
// moment, from its newest text, instead of once per save with a copy of the
// chapter queued for each (memory growing with every answer, and work on
// texts already replaced).
constexpr std::chrono::milliseconds kQuietPeriod{500};

void run_after_save(const SavedChapter& saved) {
  application::manuscript::reindex_chapter_entity_mentions(persistence::get_database(), saved.novel_id,
                                                           saved.chapter_number, saved.content);
  sync_props(saved.novel_id, saved.chapter_number, saved.content);
}

class TaskPoolChapterAftermath final : public application::ChapterAftermath {
 public:
  void schedule_after_chapter_saved(const std::string& novel_id, int chapter_number, std::string content,
                                    const std::optional<std::string>& /*micro_beats_json*/) override {
    settling_.offer(novel_id + '\n' + std::to_string(chapter_number),
                    SavedChapter{novel_id, chapter_number, std::move(content)});
  }

 private:
  static void start(const std::string& /*key*/, SavedChapter saved) {
    const auto pool = get_container()->get_task_pool();
    auto shared = std::make_shared<const SavedChapter>(std::move(saved));
    if (!pool || !pool->submit([shared] { run_after_save(*shared); })) {
      VLOG_WARN(chapter_aftermath_installation_log(), "After-chapter work not queued (shutting down) novel={} ch={}",
                shared->novel_id, shared->chapter_number);
    }
  }

  runtime::SettlingRuns<SavedChapter> settling_{kQuietPeriod, &TaskPoolChapterAftermath::start};
};

}  // namespace

void install_chapter_aftermath() {
  application::update_manuscript_hooks([](application::ManuscriptHooks& hooks) {
    hooks.chapter_aftermath = std::make_shared<TaskPoolChapterAftermath>();
  });
}

}  // namespace vellumor::interfaces
