/*
 * Carries a chapter delete into the side data by running a list of extensions over one shared
 * context. The builder fills that context and puts the built-in extensions ahead of the caller's
 * own. The factory's coordinator keeps just a database reference and two store sources, and on
 * each delete it builds a fresh inner coordinator and forwards the call. A std::exception stops at
 * the extension or source that raised it, so the remaining steps still run.
 */
#include "application/novels/chapter_renumber/chapter_renumber_coordinator.h"

#include <exception>

#include "application/novels/chapter_renumber/chapter_renumber_extensions.h"
#include "domain/foreshadowing/foreshadowing_repository.h"
#include "domain/ports/vector_store.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/vectors/collection_names.h"

namespace vellumor::application {

namespace {

auto& renumber_coordinator_log() {
  static auto instance = logging::get_logger("application.novels.chapter_renumber");
  return instance;
}

}  // namespace

std::vector<std::string> default_vector_collection_names(const std::string& novel_id) {
  return {vectors::novel_collection_name(novel_id, "chunks"),
          vectors::novel_collection_name(novel_id, "triples"), "chapters"};
}

std::set<std::string> default_chapter_integer_json_keys() {
  std::set<std::string> keys;
  for (const auto key : domain::kDefaultChapterIntegerJsonKeys) keys.emplace(key);
  return keys;
}

void SideDataRenumberCoordinator::on_chapter_deleted(const std::string& novel_id,
                                                     int deleted_chapter_number) {
  const domain::ChapterRenumberSpec spec{novel_id, deleted_chapter_number};
  for (const auto& extension : extensions_) {
    // The try sits inside the loop so that one failing extension does not keep the later ones from
    // running. Nothing is rethrown, so the caller sees a normal return and the failure shows in
    // the log alone.
    try {
      extension->apply(spec, context_);
      VLOG_INFO(renumber_coordinator_log(), "章号重排扩展已运行: {} novel={} deleted={}",
                extension->name(), novel_id, deleted_chapter_number);
    } catch (const std::exception& error) {
      VLOG_ERROR(renumber_coordinator_log(), "章号重排扩展失败: {} ({})", extension->name(),
                 error.what());
    }
  }
}

std::shared_ptr<SideDataRenumberCoordinator> build_default_chapter_renumber_coordinator(
    persistence::DatabaseConnection& db, ChapterRenumberDefaults defaults) {
  ChapterRenumberContext context;
  // The context keeps a bare pointer, so the database has to outlive the coordinator returned
  // here.
  context.db = &db;
  context.foreshadowing_repository = std::move(defaults.foreshadowing_repository);
  context.vector_store = std::move(defaults.vector_store);
  // An empty resolver must not be moved in: it would replace the default set by the member
  // initializer, and calling an empty std::function throws.
  if (defaults.vector_collection_names_resolver) {
    context.vector_collection_names_resolver = std::move(defaults.vector_collection_names_resolver);
  }
  context.snapshot_json_keys = defaults.snapshot_json_keys.empty()
                                   ? default_chapter_integer_json_keys()
                                   : std::move(defaults.snapshot_json_keys);
  // The built-in extensions are registered even when their store is null; each checks for that
  // when it runs.
  std::vector<std::shared_ptr<ChapterRenumberExtension>> extensions = {
      std::make_shared<ForeshadowRegistryChapterRenumberExtension>(),
      std::make_shared<VectorStoreChapterRenumberExtension>(),
      std::make_shared<SnapshotJsonChapterRenumberExtension>(),
  };
  // Null entries are dropped because the run loop dereferences each extension without a check.
  for (auto& extra : defaults.extra_extensions) {
    if (extra) extensions.push_back(std::move(extra));
  }
  return std::make_shared<SideDataRenumberCoordinator>(std::move(context), std::move(extensions));
}

namespace {

// Built anew per delete: the stores are the ones the process has then.
class FreshSideDataRenumbering final : public ChapterRenumberCoordinator {
 public:
  FreshSideDataRenumbering(
      persistence::DatabaseConnection& db,
      std::function<std::shared_ptr<domain::ForeshadowingRepository>()> foreshadowing,
      std::function<std::shared_ptr<domain::VectorStore>()> vectors)
      : db_(db), foreshadowing_(std::move(foreshadowing)), vectors_(std::move(vectors)) {}

  void on_chapter_deleted(const std::string& novel_id, int deleted_chapter_number) override {
    ChapterRenumberDefaults defaults;
    defaults.foreshadowing_repository = source(foreshadowing_, "foreshadowing");
    defaults.vector_store = source(vectors_, "vector");
    // The temporary coordinator lives until the end of this statement, which keeps the stores it
    // shares alive for the whole run.
    build_default_chapter_renumber_coordinator(db_, std::move(defaults))
        ->on_chapter_deleted(novel_id, deleted_chapter_number);
  }

 private:
  // A missing source, a null answer and a std::exception all end as null here. The extension for
  // that store then returns at once, while the others still do their work.
  template <typename T>
  static std::shared_ptr<T> source(const std::function<std::shared_ptr<T>()>& make,
                                   const char* what) {
    if (!make) return nullptr;
    try {
      return make();
    } catch (const std::exception& error) {
      VLOG_WARN(renumber_coordinator_log(), "章号重排：{} 存储不可用，跳过该扩展: {}", what,
                error.what());
      return nullptr;
    }
  }

  persistence::DatabaseConnection& db_;
  std::function<std::shared_ptr<domain::ForeshadowingRepository>()> foreshadowing_;
  std::function<std::shared_ptr<domain::VectorStore>()> vectors_;
};

}  // namespace

std::unique_ptr<ChapterRenumberCoordinator> make_chapter_renumber_coordinator(
    persistence::DatabaseConnection& db,
    std::function<std::shared_ptr<domain::ForeshadowingRepository>()> foreshadowing_source,
    std::function<std::shared_ptr<domain::VectorStore>()> vector_source) {
  return std::make_unique<FreshSideDataRenumbering>(db, std::move(foreshadowing_source),
                                                    std::move(vector_source));
}

}  // namespace vellumor::application
