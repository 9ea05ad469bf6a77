#pragma once

#include <map>
#include <optional>
#include <string>

#include "domain/novel/novel_stage.h"

namespace vellumor::persistence {
class DatabaseConnection;
}

namespace vellumor::application {

// Where a novel's explicit stage (the one the author sets) is kept. The novel
// row has no column for it and its whole-record save would not write one, so
// it lives in a table of its own that goes with the novel on delete.
class NovelStageStore {
 public:
  virtual ~NovelStageStore() = default;
  // The stored stage, or nullopt when none was set (the novel is "planning").
  virtual std::optional<domain::NovelStage> find(const std::string& novel_id) = 0;
  // Every stored stage by novel id.
  virtual std::map<std::string, domain::NovelStage> list_all() = 0;
  // Stores the stage; off the writer thread the write is queued.
  virtual void set(const std::string& novel_id, domain::NovelStage stage) = 0;
};

// Table `novel_stages` over the database handle. A stored text that is no
// stage reads as absent.
class SqliteNovelStageStore final : public NovelStageStore {
 public:
  // `db` must outlive the store.
  explicit SqliteNovelStageStore(persistence::DatabaseConnection& db);

  std::optional<domain::NovelStage> find(const std::string& novel_id) override;
  std::map<std::string, domain::NovelStage> list_all() override;
  void set(const std::string& novel_id, domain::NovelStage stage) override;

 private:
  persistence::DatabaseConnection& db_;
};

}  // namespace vellumor::application
