#pragma once

#include <nlohmann/json_fwd.hpp>

// A JSON value stored as the change from another one it is read beside, so
// that two large documents differing in a few members (a chapter's story
// state at its opening and at its end) take the room of one. A delta is one
// of:
//   {"=": value}                          the value itself
//   {"{": {key: delta, ...}, "-": [key]}  an object: members changed or
//                                         added (in the target's order after
//                                         the kept ones), members removed
//   {"[": [dropped, [item, ...]]}         an array: the base without its
//                                         first `dropped` items, then these
// so an array that keeps a window of the newest entries costs only what
// came and went. `apply(base, diff(base, target)) == target` always holds:
// `diff` gives the whole target where its edits would not restore it exactly
// (members reordered, say).
namespace vellumor::json_delta {

nlohmann::json diff(const nlohmann::json& base, const nlohmann::json& target);
nlohmann::ordered_json diff(const nlohmann::ordered_json& base,
                            const nlohmann::ordered_json& target);

// Throws std::invalid_argument for a delta that is not of the forms above or
// does not fit `base` (an object edit on an array, more items dropped than
// it holds).
nlohmann::json apply(const nlohmann::json& base, const nlohmann::json& delta);
nlohmann::ordered_json apply(const nlohmann::ordered_json& base,
                             const nlohmann::ordered_json& delta);

}  // namespace vellumor::json_delta
