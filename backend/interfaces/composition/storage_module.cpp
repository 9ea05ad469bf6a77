/*
 * Creates the stores that the composed modules share, all of them over the one database connection
 * passed in. The module owns the stores but only refers to the connection.
 */
#include "interfaces/composition/storage_module.h"

#include "application/novels/chapter_review_store.h"
#include "application/novels/novel_stage_store.h"
#include "application/novels/read_snapshot.h"
#include "application/novels/write_barrier.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_repository.h"
#include "infrastructure/persistence/repositories/sqlite_novel_repository.h"
#include "infrastructure/persistence/repositories/sqlite_story_node_repository.h"

namespace vellumor::interfaces {

// Each store is built from `db` alone and none from another, so their order among themselves
// carries no dependency.
StorageModule::StorageModule(persistence::DatabaseConnection& db)
    : database(db),
      novels(std::make_unique<persistence::SqliteNovelRepository>(db)),
      chapters(std::make_unique<persistence::SqliteChapterRepository>(db)),
      story_nodes(std::make_unique<persistence::SqliteStoryNodeRepository>(db)),
      chapter_reviews(std::make_unique<application::SqliteChapterReviewStore>(db)),
      novel_stages(std::make_unique<application::SqliteNovelStageStore>(db)),
      write_barrier(std::make_unique<application::PersistenceWriteBarrier>(db)),
      read_snapshot(std::make_unique<application::PersistenceReadSnapshot>(db)) {}

// Defaulted in this file because the header only forward-declares the stores, and unique_ptr needs
// their complete types to delete them.
StorageModule::~StorageModule() = default;

std::unique_ptr<StorageModule> compose_storage(persistence::DatabaseConnection& database) {
  return std::make_unique<StorageModule>(database);
}

}  // namespace vellumor::interfaces
