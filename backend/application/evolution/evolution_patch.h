#pragma once

#include <nlohmann/json.hpp>

// The author's JSON-pointer patches ("add", "remove", "replace") on a state
// document. There is no move, copy or test.
namespace vellumor::application::evolution {

// A patched deep copy of `document`; the input is never changed. Throws
// ports::PatchConflictError with the exact reason for the first bad patch.
nlohmann::ordered_json apply_patch(const nlohmann::ordered_json& document,
                                   const nlohmann::ordered_json& patches);

}  // namespace vellumor::application::evolution
