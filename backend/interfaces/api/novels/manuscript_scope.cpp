/*
 * Gathers what one novel or chapter request works with behind a single owner, Parts. Construction
 * takes the database handle, the hooks, a novel store and the novel service over that store. The
 * chapter service, the drafts and the guardrail reader are made by their first accessor call and
 * then reused. The accessors return references into Parts, so none may be kept longer than the
 * scope.
 */
#include "interfaces/api/novels/manuscript_scope.h"

#include <optional>

#include "application/novels/chapter_draft_store.h"
#include "application/novels/chapter_service.h"
#include "application/novels/guardrail_snapshot_store.h"
#include "application/novels/manuscript_hooks.h"
#include "application/novels/novel_service.h"
#include "application/novels/write_barrier.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/sqlite_novel_repository.h"
#include "interfaces/container/providers/infrastructure_providers.h"
#include "interfaces/container/providers/manuscript_providers.h"
#include "interfaces/container/providers/repository_providers.h"

namespace vellumor::interfaces {

// The services come from the providers; the scope keeps the novel store it
// hands the novel service, whose reads leave the corruption notice. What only
// some routes use is made on first use: a book's read needs none of it.
struct ManuscriptScope::Parts {
  // Members are initialized in the order they are declared, so `novels` must stay declared before
  // `novel_service`, which is built from it.
  explicit Parts(persistence::DatabaseConnection& database)
      : db(database),
        hooks(application::current_manuscript_hooks()),
        novels(providers::get_novel_repository()),
        novel_service(providers::get_novel_service(novels)) {}

  persistence::DatabaseConnection& db;
  application::ManuscriptHooks hooks;
  std::shared_ptr<persistence::SqliteNovelRepository> novels;
  std::shared_ptr<application::NovelService> novel_service;
  std::shared_ptr<application::ChapterService> chapter_service;
  // Declared before `drafts`, which is given a pointer to it: destruction runs in reverse, so the
  // barrier outlives its user.
  std::optional<application::PersistenceWriteBarrier> barrier;
  std::optional<application::ChapterDraftStore> drafts;
  std::optional<application::GuardrailSnapshotReader> guardrails;
};

ManuscriptScope::ManuscriptScope() : parts_(std::make_unique<Parts>(providers::get_database())) {}

// Defined here because destroying the unique_ptr needs the complete Parts, which the header only
// declares.
ManuscriptScope::~ManuscriptScope() = default;

application::NovelService& ManuscriptScope::novel_service() { return *parts_->novel_service; }

application::ChapterService& ManuscriptScope::chapter_service() {
  if (!parts_->chapter_service) parts_->chapter_service = providers::get_chapter_service();
  return *parts_->chapter_service;
}

application::ChapterDraftStore& ManuscriptScope::drafts() {
  // The barrier is filled first, since the draft store takes its address.
  if (!parts_->drafts) {
    parts_->barrier.emplace(parts_->db);
    parts_->drafts.emplace(parts_->db, &*parts_->barrier);
  }
  return *parts_->drafts;
}

application::GuardrailSnapshotReader& ManuscriptScope::guardrail_snapshots() {
  if (!parts_->guardrails) parts_->guardrails.emplace(parts_->db);
  return *parts_->guardrails;
}

const application::ManuscriptHooks& ManuscriptScope::hooks() const { return parts_->hooks; }

std::optional<std::string> ManuscriptScope::consume_sqlite_corruption_warning() {
  return parts_->novels->consume_sqlite_corruption_warning();
}

}  // namespace vellumor::interfaces
