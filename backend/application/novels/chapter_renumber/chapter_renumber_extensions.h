#pragma once

#include <map>
#include <set>
#include <string>

#include "application/novels/chapter_renumber/chapter_renumber_coordinator.h"

namespace vellumor::application {

// Loads the novel's ledger, shifts its chapter references and saves it.
class ForeshadowRegistryChapterRenumberExtension final : public ChapterRenumberExtension {
 public:
  std::string name() const override { return "foreshadow_registry"; }
  void apply(const domain::ChapterRenumberSpec& spec,
             const ChapterRenumberContext& context) override;
};

// Shifts the chapter numbers in the metadata of the novel's vector
// collections; a store that cannot renumber is skipped.
class VectorStoreChapterRenumberExtension final : public ChapterRenumberExtension {
 public:
  std::string name() const override { return "vector_store"; }
  void apply(const domain::ChapterRenumberSpec& spec,
             const ChapterRenumberContext& context) override;
};

// Rewrites the chapter numbers inside `graph_state` and `foreshadow_state`
// of the novel's semantic snapshots. Chapter pointers hold ids and stay.
class SnapshotJsonChapterRenumberExtension final : public ChapterRenumberExtension {
 public:
  std::string name() const override { return "novel_snapshots_json"; }
  void apply(const domain::ChapterRenumberSpec& spec,
             const ChapterRenumberContext& context) override;
};

// The snapshot columns whose chapter numbers are kept current.
inline constexpr const char* kSnapshotChapterJsonColumns[] = {"graph_state", "foreshadow_state"};

// The new texts of one snapshot row's chapter JSON columns (`columns`: name
// to stored text): only the columns whose text changes, in the standard form
// (raw UTF-8, ", " and ": "). Blank columns are skipped; a column that is not
// JSON is skipped with a warning naming the snapshot and column.
std::map<std::string, std::string> renumbered_snapshot_columns(
    const std::string& snapshot_id, const std::map<std::string, std::string>& columns,
    const domain::ChapterRenumberSpec& spec, const std::set<std::string>& keys);

}  // namespace vellumor::application
