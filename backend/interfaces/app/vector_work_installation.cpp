/*
 * Keeps the vector indexes in line with the novels' facts and with the chosen embedder.
 * Installation registers a triple index sync; a change of embedder then either asks it to compare
 * each book or first queues a task that embeds the stored collections again. The caller gets its
 * message straight away, while the outcome of the queued task reaches only the log. At shutdown
 * the sync is stopped before the vector store is flushed.
 */
#include "interfaces/app/vector_work_installation.h"

#include <exception>
#include <vector>

#include <fmt/format.h>

#include "application/indexing/triple_index_sync.h"
#include "application/indexing/vector_reembedding.h"
#include "application/llm_control/embedding_service_provider.h"
#include "common/text/whole_message.h"
#include "domain/ports/embedding_service.h"
#include "domain/ports/vector_store.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/runtime/tasks/task_pool.h"
#include "interfaces/container/app_container.h"
#include "interfaces/container/providers/infrastructure_providers.h"
#include "interfaces/container/providers/vector_providers.h"

namespace vellumor::interfaces {

namespace {

auto& vector_work_log() {
  static auto instance = logging::get_logger("interfaces.vector_work");
  return instance;
}

std::vector<std::string> all_novel_ids() {
  std::vector<std::string> ids;
  for (const auto& row :
       persistence::get_database().fetch_all("SELECT id FROM novels ORDER BY created_at, id")) {
    if (row["id"].is_string()) ids.push_back(row["id"].get<std::string>());
  }
  return ids;
}

// Does nothing when no sync is installed, so the callers need no check of their own.
void compare_every_novel(const std::vector<std::string>& ids) {
  if (auto sync = application::triple_index_sync()) {
    for (const auto& id : ids) sync->novel_changed(id);
  }
}

}  // namespace

// With embedders A and B: A to A and A to off return nullopt, off to A only compares the books,
// and A to B queues the full re-embedding.
std::optional<std::string> follow_embedder_change(const std::string& before,
                                                  const std::string& after) {
  if (before == after || after == application::kEmbedderOff) return std::nullopt;
  // Read on the calling thread, so a database error reaches the caller before anything is queued.
  // A book created later is not in this list.
  const std::vector<std::string> ids = all_novel_ids();
  if (before == application::kEmbedderOff) {
    compare_every_novel(ids);
    VLOG_INFO(vector_work_log(), "向量检索已启用：{} 本书的知识索引开始后台建立", ids.size());
    return fmt::format("向量检索已启用：正在后台为 {} 本书建立知识索引，完成后即可语义检索。",
                       ids.size());
  }
  const auto pool = get_container()->get_task_pool();
  // A missing pool and a refused task both give false. The task takes its own copy of the ids,
  // because it can run after this function has returned.
  const bool queued =
      pool && pool->submit_serial(
                  [ids] {
                    try {
                      // Looked up when the task runs, not when it is queued. If either is missing,
                      // the task ends without the comparison too.
                      auto store = providers::get_vector_store();
                      auto embeddings = providers::get_embedding_service();
                      if (!store || !embeddings) {
                        VLOG_WARN(vector_work_log(),
                                  "嵌入模型已切换，但向量存储或嵌入服务不可用，索引未重建");
                        return;
                      }
                      const auto report = application::reembed_collections(*store, *embeddings);
                      VLOG_INFO(vector_work_log(),
                                "嵌入模型已切换：重建 {} 个向量集合、{} 条向量（{} "
                                "条无原文未保留，{} 个集合失败）",
                                report.collections, report.points, report.dropped, report.failed);
                      // Runs after the re-embedding has returned; if that throws, the comparison
                      // is skipped and the handler below logs the error.
                      compare_every_novel(ids);
                    } catch (const std::exception& error) {
                      VLOG_WARN(vector_work_log(), "嵌入模型切换后重建向量索引失败: {}",
                                vellumor::text::error_text(error));
                    }
                  },
                  "vector-reembed");
  if (!queued) {
    return std::string(
        "嵌入模型已切换，但后台任务未能启动（程序正在退出），旧模型的向量仍在索引中；请重启后再保存"
        "一次嵌入配置以重建索引。");
  }
  return fmt::format(
      "嵌入模型已切换：正在后台用新模型重建全部向量索引（{} "
      "本书），完成前语义检索可能找不到内容，无需手动重建。",
      ids.size());
}

void install_vector_background_work() {
  // The database and the indexing service are passed as functions, so the sync fetches them when
  // it calls these, not here.
  application::install_triple_index_sync(std::make_shared<application::TripleIndexSync>(
      []() -> persistence::DatabaseConnection& { return persistence::get_database(); },
      [] { return providers::get_triple_indexing_service(); }));
}

void finish_vector_background_work() {
  // Must come before the flush, so that vectors written by the last index work are still saved.
  if (auto sync = application::triple_index_sync()) sync->stop();
  try {
    if (auto store = get_container()->get_vector_store()) store->flush();
  } catch (const std::exception& failure) {
    // A failed save is logged and not passed on, so the remaining shutdown steps still run.
    VLOG_WARN(vector_work_log(), "Shutdown: vector store save failed: {}",
              vellumor::text::error_text(failure));
  }
}

}  // namespace vellumor::interfaces
