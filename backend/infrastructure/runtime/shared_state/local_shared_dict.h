#pragma once

#include <map>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "infrastructure/runtime/shared_state/shared_dict.h"

namespace vellumor::runtime {

// The dictionary itself, in the backend process's memory. The worker reaches
// it through the channel (shared_dict_service.h). One mutex serialises every
// operation, so each merge is one atomic step. Values are kept immutable and
// replaced whole (a change writes a new value): a reader takes the value
// under the mutex and copies it after letting go, so many readers of a long
// book's chapter list do not queue behind each other's copies.
class LocalSharedDict final : public SharedDict {
 public:
  LocalSharedDict() = default;
  LocalSharedDict(const LocalSharedDict&) = delete;
  LocalSharedDict& operator=(const LocalSharedDict&) = delete;

  std::optional<Json> get(std::string_view key) override;
  void set(std::string_view key, Json value) override;
  bool erase(std::string_view key) override;
  std::vector<std::string> keys(std::string_view prefix) override;
  bool merge(std::string_view key, const Json& fields, const MergeOptions& options) override;
  bool list_add(std::string_view key, std::string_view item) override;
  bool list_remove(std::string_view key, std::string_view item) override;
  // Under the mutex, so `change` must be short; in place while no reader
  // holds the value, else on a copy.
  bool edit(std::string_view key, const std::function<void(Json&)>& change) override;

  std::size_t size();

 private:
  std::mutex mu_;
  // Guarded by mu_; never null. A value is changed in place only by edit(),
  // and only while the map holds its one reference (a reader takes its own
  // under mu_ before it copies the value).
  std::map<std::string, std::shared_ptr<Json>, std::less<>> values_;
};

}  // namespace vellumor::runtime
