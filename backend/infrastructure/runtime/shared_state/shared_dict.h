#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/runtime/runtime_json.h"

namespace vellumor::runtime {

// How merge() treats the stored value.
struct MergeOptions {
  // Absent key: start from an empty map (true) or change nothing (false). A
  // stored value that is not a map is never merged into.
  bool create_if_missing = false;
  // Also set `novel_id` to this text.
  std::optional<std::string> stamp_novel_id;
  // Also set `_updated_at` to the current time (epoch seconds).
  bool stamp_updated_at = false;
  // Names of `fields` laid over only while the stored map's `guard_key` is
  // absent or holds `guard_value`; the other fields are laid over regardless.
  // Decided where the dictionary lives, in the merge's own step: a writer's
  // verdict never replaces what the other process wrote after the writer
  // last read the map. Empty `guard_key`: no guard.
  std::string guard_key;
  Json guard_value;
  std::vector<std::string> guarded_fields;
};

// The dictionary of live state shared by the backend and its worker. Keys are
// texts, values JSON. A read answers a copy; a change is seen by others only
// once the whole value is written back. merge() and the set operations are
// atomic where the dictionary lives, so writers in both processes can change
// one key at the same time without losing each other's fields.
//
// Thread safety: every operation may be called from any thread. The worker's
// client throws ChannelError when the backend cannot be reached.
class SharedDict {
 public:
  virtual ~SharedDict() = default;

  virtual std::optional<Json> get(std::string_view key) = 0;
  virtual void set(std::string_view key, Json value) = 0;
  // True when the key existed.
  virtual bool erase(std::string_view key) = 0;
  // Keys that begin with `prefix`, in key order.
  virtual std::vector<std::string> keys(std::string_view prefix) = 0;
  // Lays `fields` (a map) over the stored map in one step. True when written.
  virtual bool merge(std::string_view key, const Json& fields, const MergeOptions& options) = 0;
  // Treats the value as a list of distinct texts (absent: empty) and adds or
  // removes `item` in one step. True when the list changed.
  virtual bool list_add(std::string_view key, std::string_view item) = 0;
  virtual bool list_remove(std::string_view key, std::string_view item) = 0;
  // Hands the stored value to `change` and keeps what it leaves: for one
  // entry of a long list, which the dictionary itself changes in one step
  // without copying the list while no reader holds it. False, with nothing
  // called, when the key is absent. The default reads the value and writes
  // it back, which another writer may come between.
  virtual bool edit(std::string_view key, const std::function<void(Json&)>& change) {
    auto value = get(key);
    if (!value) return false;
    change(*value);
    set(key, std::move(*value));
    return true;
  }
};

}  // namespace vellumor::runtime
