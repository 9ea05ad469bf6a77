#pragma once

#include <nlohmann/json.hpp>

namespace vellumor::domain::bible {

// Checks that a list of location maps (each with "id" and optionally
// "parent_id") forms a forest: ids non-empty and unique after trimming,
// every non-blank parent an id of the list, no parent cycle. Several roots
// are fine; a blank parent means a root. Throws std::invalid_argument with
// "location id empty", "duplicate location id: {lid}", "orphan parent_id
// references missing id: {p}" or "location parent_id cycle detected" (the
// first failure in that order of checks).
void validate_location_forest(const nlohmann::ordered_json& locations);

}  // namespace vellumor::domain::bible
