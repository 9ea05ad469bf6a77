#pragma once

#include <memory>

namespace vellumor::persistence {
class DatabaseConnection;
class SqliteChapterRepository;
class SqliteNovelRepository;
class SqliteStoryNodeRepository;
}  // namespace vellumor::persistence
namespace vellumor::application {
class PersistenceReadSnapshot;
class PersistenceWriteBarrier;
class SqliteChapterReviewStore;
class SqliteNovelStageStore;
}  // namespace vellumor::application

namespace vellumor::interfaces {

// The database and the stores over it that the composed modules share, made
// once for the process. Every store here keeps no state of its own between
// calls, so each serves every thread.
//
// The handle is the process's: the lifecycle opens it, starts its writer
// queue and closes it; the module only refers to it. The stores are behind
// unique_ptr so that a module given `const StorageModule&` may still write
// through them.
struct StorageModule {
  // `database` must outlive the module.
  explicit StorageModule(persistence::DatabaseConnection& database);
  ~StorageModule();
  StorageModule(const StorageModule&) = delete;
  StorageModule& operator=(const StorageModule&) = delete;

  persistence::DatabaseConnection& database;
  std::unique_ptr<persistence::SqliteNovelRepository> novels;
  std::unique_ptr<persistence::SqliteChapterRepository> chapters;
  std::unique_ptr<persistence::SqliteStoryNodeRepository> story_nodes;
  std::unique_ptr<application::SqliteChapterReviewStore> chapter_reviews;
  std::unique_ptr<application::SqliteNovelStageStore> novel_stages;
  // Waits for the calling thread's queued writes: the next request reads
  // what a use case answered.
  std::unique_ptr<application::PersistenceWriteBarrier> write_barrier;
  // One point in time for the reads of one answer on the calling thread.
  std::unique_ptr<application::PersistenceReadSnapshot> read_snapshot;
};

// The storage module over `database`; opens nothing itself.
std::unique_ptr<StorageModule> compose_storage(persistence::DatabaseConnection& database);

}  // namespace vellumor::interfaces
