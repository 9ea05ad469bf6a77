#pragma once

#include <set>
#include <string>
#include <vector>

#include "application/novels/manuscript_hooks.h"

namespace vellumor::persistence {
class DatabaseConnection;
}

namespace vellumor::application {

// Answers `has_bible` from the bible store.
// Thread safety: any thread (each call builds its light repository).
class StoreBibleLookup final : public BibleLookup {
 public:
  // `db` must outlive the lookup.
  explicit StoreBibleLookup(persistence::DatabaseConnection& db) : db_(db) {}
  bool has_bible(const std::string& novel_id) override;
  // One query for the whole book list, not one per book.
  std::set<std::string> novels_with_bible(const std::vector<std::string>& novel_ids) override;

 private:
  persistence::DatabaseConnection& db_;
};

}  // namespace vellumor::application
