#pragma once

#include <filesystem>

#include "domain/bible/worldbuilding.h"

namespace vellumor::persistence {

// The field keys per dimension of "shared/taxonomy/worldbuilding_contract_cn_v1.yaml"
// under the backend root, read on first use and then held for the process.
// A missing or unreadable file, or one without the expected layout, gives an
// empty list (logged once as a warning), so the worldbuilding falls back to
// empty blocks rather than failing.
const domain::bible::DimensionFields& worldbuilding_contract();

// Reads a contract file: `dimensions` maps each dimension key to a map whose
// `fields` map lists the field keys (trimmed, non-empty) in order. Throws
// std::runtime_error for a missing file or invalid YAML; a wrong layout gives
// an empty list.
domain::bible::DimensionFields read_worldbuilding_contract(const std::filesystem::path& file);

}  // namespace vellumor::persistence
