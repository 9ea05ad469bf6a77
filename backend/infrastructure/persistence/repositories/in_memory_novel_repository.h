#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "domain/novel/novel_repository.h"

namespace vellumor::persistence {

// The novel store over a map held by the instance, for tests and tools that
// need no database. Novels are listed in the order they were first stored.
//
// Thread safety: none; one owner at a time.
class InMemoryNovelRepository final : public domain::NovelRepository {
 public:
  InMemoryNovelRepository() = default;

  void save(const domain::Novel& novel) override;
  // Sets the named fields of the stored novel, by the columns of the
  // database store and with its checks (std::invalid_argument for an unknown
  // name); an unknown novel id changes nothing.
  void patch(const domain::NovelId& novel_id, const nlohmann::ordered_json& fields) override;
  std::optional<domain::Novel> get_by_id(const domain::NovelId& novel_id) override;
  std::vector<domain::Novel> list_all() override;
  std::vector<domain::Novel> find_by_autopilot_status(domain::AutopilotStatus status) override;
  // Silent for an unknown id.
  void delete_(const domain::NovelId& novel_id) override;
  bool exists(const domain::NovelId& novel_id) override;

 private:
  std::unordered_map<std::string, domain::Novel> novels_;
  std::vector<std::string> order_;  // ids in first-stored order
};

}  // namespace vellumor::persistence
