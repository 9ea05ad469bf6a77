#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "application/novels/manuscript_hooks.h"
#include "domain/chapter/chapter_renumber.h"

namespace vellumor::domain {
class ForeshadowingRepository;
class VectorStore;
}  // namespace vellumor::domain

namespace vellumor::persistence {
class DatabaseConnection;
}

// The side data that keeps chapter numbers where the chapter store does not
// reach (foreshadowing ledger, vector metadata, snapshot JSON) follows a
// chapter delete through one extension per kind of data, run in order. A new
// kind of side data registers one more extension.
namespace vellumor::application {

using VectorCollectionNamesResolver =
    std::function<std::vector<std::string>(const std::string& novel_id)>;

// "novel_{id}_chunks", "novel_{id}_triples", "chapters", in that order.
std::vector<std::string> default_vector_collection_names(const std::string& novel_id);

// What the extensions share. Null stores leave their extension out.
struct ChapterRenumberContext {
  persistence::DatabaseConnection* db = nullptr;
  std::shared_ptr<domain::ForeshadowingRepository> foreshadowing_repository;
  std::shared_ptr<domain::VectorStore> vector_store;
  VectorCollectionNamesResolver vector_collection_names_resolver = default_vector_collection_names;
  std::set<std::string> snapshot_json_keys;  // keys whose integer values are chapter numbers
};

// The default chapter keys as a set.
std::set<std::string> default_chapter_integer_json_keys();

class ChapterRenumberExtension {
 public:
  virtual ~ChapterRenumberExtension() = default;
  virtual std::string name() const = 0;
  virtual void apply(const domain::ChapterRenumberSpec& spec,
                     const ChapterRenumberContext& context) = 0;
};

// Runs every extension in order; a failing one is logged with its name and
// the next one runs.
class SideDataRenumberCoordinator final : public ChapterRenumberCoordinator {
 public:
  SideDataRenumberCoordinator(ChapterRenumberContext context,
                              std::vector<std::shared_ptr<ChapterRenumberExtension>> extensions)
      : context_(std::move(context)), extensions_(std::move(extensions)) {}

  void on_chapter_deleted(const std::string& novel_id, int deleted_chapter_number) override;
  const std::vector<std::shared_ptr<ChapterRenumberExtension>>& extensions() const {
    return extensions_;
  }

 private:
  ChapterRenumberContext context_;
  std::vector<std::shared_ptr<ChapterRenumberExtension>> extensions_;
};

struct ChapterRenumberDefaults {
  std::shared_ptr<domain::ForeshadowingRepository> foreshadowing_repository{};
  std::shared_ptr<domain::VectorStore> vector_store{};
  VectorCollectionNamesResolver vector_collection_names_resolver{};  // empty: the default names
  std::set<std::string> snapshot_json_keys{};  // empty: the default chapter keys
  std::vector<std::shared_ptr<ChapterRenumberExtension>> extra_extensions{};
};

// Ledger, vector metadata, snapshot JSON, then the extra extensions in the
// order given.
std::shared_ptr<SideDataRenumberCoordinator> build_default_chapter_renumber_coordinator(
    persistence::DatabaseConnection& db, ChapterRenumberDefaults defaults = {});

// A coordinator that builds the default one over `db` (which must outlive
// it) anew for each delete, from the stores the sources give then (either
// may answer null): the one the manuscript module hands its chapter service.
std::unique_ptr<ChapterRenumberCoordinator> make_chapter_renumber_coordinator(
    persistence::DatabaseConnection& db,
    std::function<std::shared_ptr<domain::ForeshadowingRepository>()> foreshadowing_source,
    std::function<std::shared_ptr<domain::VectorStore>()> vector_source);

}  // namespace vellumor::application
