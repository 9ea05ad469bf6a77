#pragma once

#include <memory>

#include "domain/ports/vector_store.h"
#include "infrastructure/config/model_environment.h"

namespace vellumor::vectors {

// The store the settings choose: the Qdrant store when `use_qdrant`, else the
// file-backed store over `persist_directory`. Throws when it cannot be made
// (a port that is not a number, a folder that cannot be created).
std::unique_ptr<domain::VectorStore> make_vector_store(
    const config::VectorStoreEnvironmentSettings& settings);

}  // namespace vellumor::vectors
