#include "interfaces/app/chapter_aftermath_installation.h"

#include <memory>

#include <nlohmann/json.hpp>

#include "application/manuscript/mention_reindex.h"
#include "application/novels/manuscript_hooks.h"
#include "application/props/prop_lifecycle_syncer.h"
#include "common/text/unicode.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/runtime/tasks/latest_only.h"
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

// A chapter saved again before its after-save work ran is indexed once, from
// its newest text: a burst of saves must not queue a copy of the chapter per
// save (memory growing with every answer, and work on texts already replaced).
class TaskPoolChapterAftermath final : public application::ChapterAftermath {
 public:
  void schedule_after_chapter_saved(const std::string& novel_id, int chapter_number, const std::string& content,
                                    const std::optional<std::string>& /*micro_beats_json*/) override {
    const std::string key = novel_id + '\n' + std::to_string(chapter_number);
    if (!latest_->offer(key, content)) return;  // the waiting run takes this text
    const auto pool = get_container()->get_task_pool();
    const bool queued = pool && pool->submit([latest = latest_, key, novel_id, chapter_number] {
      const auto text = latest->take(key);
      if (!text) return;
      application::manuscript::reindex_chapter_entity_mentions(persistence::get_database(), novel_id,
                                                               chapter_number, *text);
      sync_props(novel_id, chapter_number, *text);
    });
    if (!queued) {
      latest_->take(key);
      VLOG_WARN(chapter_aftermath_installation_log(), "After-chapter work not queued (shutting down) novel={} ch={}", novel_id, chapter_number);
    }
  }

 private:
  std::shared_ptr<runtime::LatestOnly<std::string>> latest_ = std::make_shared<runtime::LatestOnly<std::string>>();
};

}  // namespace

void install_chapter_aftermath() {
  application::update_manuscript_hooks([](application::ManuscriptHooks& hooks) {
    hooks.chapter_aftermath = std::make_shared<TaskPoolChapterAftermath>();
  });
}

}  // namespace vellumor::interfaces
