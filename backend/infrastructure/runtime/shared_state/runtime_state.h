#pragma once

#include <memory>
#include <string_view>

#include "infrastructure/runtime/runtime_json.h"

// The process's slot for the shared dictionary. In the backend process the
// dictionary lives here, created on first use; the worker installs the
// channel client that the backend handed it before anything else runs.
namespace vellumor::runtime {

class SharedDict;

// The installed dictionary, else the process's own in-memory one (created on
// first call, logged once). Never null.
std::shared_ptr<SharedDict> get_shared_state();

// Installs `dict` as this process's dictionary (the worker's channel client).
// nullptr empties the slot, so the next get_shared_state() creates a fresh one.
void install_shared_state(std::shared_ptr<SharedDict> dict);

// Lays `fields` over the novel's entry "novel:{novel_id}" (created when
// absent) and stamps `novel_id` and `_updated_at`, in one atomic step.
// Returns false when the dictionary cannot be reached.
bool update_shared_novel_state(std::string_view novel_id, const Json& fields);

// A copy of the novel's entry; an empty map when there is none or the
// dictionary cannot be reached.
Json get_shared_novel_state(std::string_view novel_id);

}  // namespace vellumor::runtime
