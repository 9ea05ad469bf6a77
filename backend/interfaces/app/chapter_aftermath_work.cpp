#include "interfaces/app/chapter_aftermath_work.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "application/manuscript/mention_reindex.h"
#include "application/novels/manuscript_hooks.h"
#include "application/ports/analysis_services.h"
#include "common/text/unicode.h"
#include "common/text/whole_message.h"
#include "infrastructure/config/env.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_repository.h"
#include "infrastructure/runtime/tasks/settled_chapter_work.h"
#include "infrastructure/runtime/tasks/task_pool.h"
#include "interfaces/container/app_container.h"
#include "interfaces/container/providers/aftermath_pipeline_builder.h"

namespace vellumor::interfaces {

namespace {

auto& chapter_aftermath_work_log() {
  static auto log = logging::get_logger("interfaces.chapter_aftermath");
  return log;
}

// Authors save a chapter again and again while they write (and the editor
// saves on its own): the after-save work runs from the chapter's newest text
// once it has rested, instead of once per save with a copy of the chapter
// queued for each (memory growing with every answer, and work on texts
// already replaced). Both works read the text from storage when they run.
// The mention index is cheap and shown in the editor, so it follows within a
// moment; the pipeline asks a paid model several times, so it waits until
// the author has stopped editing the chapter for a while.
constexpr std::chrono::milliseconds kMentionQuietPeriod{500};
constexpr std::chrono::milliseconds kMentionLongestWait{5000};

// A book's rested chapters run together, this many before the next book's
// turn: a backlog then reads each book's stores once for a run of chapters,
// and no book waits behind another's hundreds.
constexpr std::size_t kChaptersPerTurn = 32;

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
      VLOG_WARN(chapter_aftermath_work_log(), "{} 无效（{}），使用默认值 {} 秒", name, *raw,
                kDefaultAftermathQuietSeconds);
    }
  }
  return std::chrono::milliseconds(static_cast<long long>(std::max(0.0, seconds) * 1000.0));
}

// The digests go to their own pool of a single worker (see get_digest_pool),
// the mention reindex to the shared one.
bool hand_to_pool(std::function<void()> work, const std::string& novel_id, bool serial) {
  if (serial) {
    const auto pool = get_container()->get_digest_pool();
    return pool && pool->submit_serial(std::move(work), providers::after_chapter_lane(novel_id));
  }
  const auto pool = get_container()->get_task_pool();
  return pool && pool->submit(std::move(work), novel_id);
}

runtime::SettledChapterWork::Submit pool_submit(const char* what, bool serial) {
  return [what, serial](const std::string& novel_id, std::function<void()> job) {
    if (hand_to_pool(std::move(job), novel_id, serial)) return true;
    VLOG_WARN(chapter_aftermath_work_log(), "{} not queued (shutting down): {}", what, novel_id);
    return false;
  };
}

class TaskPoolChapterAftermath final : public application::ChapterAftermath {
 public:
  // The reindex runs on the pools, perhaps after this object is gone: `db`
  // must outlive every job handed to them.
  TaskPoolChapterAftermath(persistence::DatabaseConnection& db,
                           std::chrono::milliseconds quiet_period)
      : mentions_(kMentionQuietPeriod, kMentionLongestWait, kChaptersPerTurn,
                  pool_submit("Mention reindex", false),
                  [database = &db](const std::string& novel_id, int chapter_number,
                                   const std::string& /*note*/) {
                    reindex_mentions(*database, novel_id, chapter_number);
                  }),
        digests_(quiet_period, quiet_period * kAftermathLongestWaitPeriods, kChaptersPerTurn,
                 pool_submit("Chapter aftermath pipeline", true),
                 &TaskPoolChapterAftermath::run_pipeline) {}

  void schedule_after_chapter_saved(const std::string& novel_id, int chapter_number,
                                    std::string content,
                                    const std::optional<std::string>& micro_beats_json) override {
    // A blank text is digested to nothing: only its mentions are cleared.
    if (!text::is_blank(content))
      digests_.offer(novel_id, chapter_number, micro_beats_json.value_or(""));
    mentions_.offer(novel_id, chapter_number);
  }

 private:
  static void reindex_mentions(persistence::DatabaseConnection& db, const std::string& novel_id,
                               int chapter_number) {
    // A chapter deleted meanwhile took its mention rows with it.
    const auto chapter = persistence::SqliteChapterRepository(db).find_by_number(
        domain::NovelId(novel_id), chapter_number);
    if (!chapter) return;
    application::manuscript::reindex_chapter_entity_mentions(db, novel_id, chapter_number,
                                                             chapter->content());
  }

  static void run_pipeline(const std::string& novel_id, int chapter_number,
                           const std::string& micro_beats_json) {
    try {
      providers::digest_stored_chapter(novel_id, chapter_number, micro_beats_json);
    } catch (const std::exception& error) {
      VLOG_WARN(chapter_aftermath_work_log(), "章节后管线失败（非致命）novel={} ch={}: {}",
                novel_id, chapter_number, vellumor::text::error_text(error));
    }
  }

  runtime::SettledChapterWork mentions_;
  runtime::SettledChapterWork digests_;
};

}  // namespace

std::unique_ptr<application::ChapterAftermath> make_chapter_aftermath(
    persistence::DatabaseConnection& db) {
  return std::make_unique<TaskPoolChapterAftermath>(db, aftermath_quiet_period());
}

}  // namespace vellumor::interfaces
