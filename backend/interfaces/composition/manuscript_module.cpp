/*
 * Builds the manuscript's services over a storage module and keeps them behind one private struct.
 * A process's ports are moved into that struct first; raw pointers to them are then copied into a
 * hooks record, which goes to the novel service along with the shared stores. The accessors return
 * references into the struct, so what they hand out lives no longer than the module. The last
 * function prepares the ports that do not depend on which process is running, and a caller may add
 * its own before composing the module.
 */
#include "interfaces/composition/manuscript_module.h"

#include "application/bible/bible_lookup.h"
#include "application/knowledge/knowledge_service.h"
#include "application/novels/chapter_draft_store.h"
#include "application/novels/chapter_renumber/chapter_renumber_coordinator.h"
#include "application/novels/chapter_review_store.h"
#include "application/novels/chapter_service.h"
#include "application/novels/guardrail_snapshot_store.h"
#include "application/novels/novel_service.h"
#include "application/novels/novel_stage_store.h"
#include "application/novels/read_snapshot.h"
#include "application/novels/write_barrier.h"
#include "domain/ports/vector_store.h"
#include "infrastructure/persistence/repositories/sqlite_bible_repository.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_repository.h"
#include "infrastructure/persistence/repositories/sqlite_foreshadowing_repository.h"
#include "infrastructure/persistence/repositories/sqlite_novel_repository.h"
#include "infrastructure/persistence/repositories/sqlite_story_node_repository.h"
#include "interfaces/app/variable_hub_installation.h"
#include "interfaces/composition/storage_module.h"
#include "interfaces/container/app_container.h"
#include "interfaces/container/providers/repository_providers.h"

namespace vellumor::interfaces {

namespace {

// Copies borrowed pointers only: `ports` keeps the ownership and must stay in place while the
// hooks are in use. A port that was not given yields a null hook. The renumber coordinator has no
// hook here; the chapter service receives it directly.
application::ManuscriptHooks hooks_of(const ManuscriptPorts& ports) {
  application::ManuscriptHooks hooks;
  hooks.variable_hub = ports.variable_hub.get();
  hooks.bible_lookup = ports.bible_lookup.get();
  hooks.chapter_aftermath = ports.chapter_aftermath.get();
  hooks.micro_beat_store = ports.micro_beat_store.get();
  hooks.ai_reviewer = ports.ai_reviewer.get();
  hooks.chapter_listener = ports.chapter_listener.get();
  return hooks;
}

application::NovelServiceSupport novel_support(const StorageModule& storage,
                                               const application::ManuscriptHooks& hooks) {
  application::NovelServiceSupport support;
  support.stage_store = storage.novel_stages.get();
  support.write_barrier = storage.write_barrier.get();
  support.read_snapshot = storage.read_snapshot.get();
  support.hooks = hooks;
  persistence::DatabaseConnection* database = &storage.database;
  // The lambda holds a copy of the pointer, since a reference to the local `database` would dangle
  // once this function returns. A repository is made for each call, so nothing but the connection
  // has to outlive the lambda.
  support.bible_row_exists = [database](const std::string& novel_id) {
    return persistence::SqliteBibleRepository(*database).exists_for_novel(novel_id);
  };
  support.novels_with_bible_rows = [database] {
    return persistence::SqliteBibleRepository(*database).novels_with_bible();
  };
  return support;
}

}  // namespace

// Declared in the order each is built from the ones before.
struct ManuscriptModule::Parts {
  // `given` is empty once moved, so the later initializers read the member `ports`. Members are
  // initialized in declaration order, whatever the order written here: moving `hooks` above
  // `ports` would read pointers from a member not yet constructed.
  Parts(const StorageModule& storage_module, ManuscriptPorts given)
      : storage(storage_module),
        ports(std::move(given)),
        hooks(hooks_of(ports)),
        novels(*storage.novels, *storage.chapters, storage.story_nodes.get(),
               novel_support(storage, hooks)),
        chapters(*storage.chapters, *storage.novels,
                 {storage.chapter_reviews.get(), ports.renumber_coordinator.get(),
                  storage.write_barrier.get(), ports.chapter_listener.get()}),
        drafts(storage.database, storage.write_barrier.get()),
        guardrails(storage.database) {}

  const StorageModule& storage;
  // Owns what `hooks` and the chapter service point to. Being declared before them, it is
  // destroyed after them.
  ManuscriptPorts ports;
  application::ManuscriptHooks hooks;
  application::NovelService novels;
  application::ChapterService chapters;
  application::ChapterDraftStore drafts;
  application::GuardrailSnapshotReader guardrails;
};

ManuscriptModule::ManuscriptModule(const StorageModule& storage, ManuscriptPorts ports)
    : parts_(std::make_unique<Parts>(storage, std::move(ports))) {}

// Defaulted here, where Parts is a complete type; the unique_ptr in the header could not delete it
// there.
ManuscriptModule::~ManuscriptModule() = default;

application::NovelService& ManuscriptModule::novels() const { return parts_->novels; }
application::ChapterService& ManuscriptModule::chapters() const { return parts_->chapters; }
application::ChapterDraftStore& ManuscriptModule::drafts() const { return parts_->drafts; }
application::GuardrailSnapshotReader& ManuscriptModule::guardrail_snapshots() const {
  return parts_->guardrails;
}
const application::ManuscriptHooks& ManuscriptModule::hooks() const { return parts_->hooks; }

application::ChapterRenumberCoordinator* ManuscriptModule::renumber_coordinator() const {
  return parts_->ports.renumber_coordinator.get();
}

// Only the novel store differs from novels(): chapters, story nodes, barrier, snapshot and hooks
// are the shared ones. The answer is given pointers into this module, so the module must outlive
// it as well.
application::NovelService ManuscriptModule::novel_service_over(
    domain::NovelRepository& novels) const {
  const StorageModule& storage = parts_->storage;
  return application::NovelService(novels, *storage.chapters, storage.story_nodes.get(),
                                   novel_support(storage, parts_->hooks));
}

std::unique_ptr<ManuscriptModule> compose_manuscript(const StorageModule& storage,
                                                     ManuscriptPorts ports) {
  return std::make_unique<ManuscriptModule>(storage, std::move(ports));
}

ManuscriptPorts shared_manuscript_ports(const StorageModule& storage) {
  ManuscriptPorts ports;
  ports.variable_hub = make_novel_variable_writer();
  ports.bible_lookup = std::make_unique<application::StoreBibleLookup>(storage.database);
  ports.micro_beat_store = std::make_unique<application::KnowledgeMicroBeatStore>(storage.database);
  // The ledger and the vector store are asked for at each delete: the
  // vector store may be switched on or off while the process runs.
  ports.renumber_coordinator = application::make_chapter_renumber_coordinator(
      storage.database,
      []() -> std::shared_ptr<domain::ForeshadowingRepository> {
        return providers::get_foreshadowing_repository();
      },
      [] { return get_container()->get_vector_store(); });
  // The aftermath, the reviewer and the chapter listener are still null here. A process that has
  // them must set them before compose_manuscript, because the hooks are copied once, at
  // construction.
  return ports;
}

}  // namespace vellumor::interfaces
