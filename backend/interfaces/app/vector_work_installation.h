#pragma once

#include <optional>
#include <string>

namespace vellumor::interfaces {

// Starts the background work that keeps the novels' triple indexes in step
// with their facts (application/indexing/triple_index_sync.h). The HTTP
// process calls it at start-up.
void install_vector_background_work();

// What follows a change of the embedding settings from the embedder
// `before` to `after` (embedder_identity): when vector search was just turned
// on, every book's facts are compared with their index at once; when another
// embedder replaced the one the indexes were built with, every collection is
// embedded again in the background, then every book's facts compared.
// Returns what the author is told, or nullopt when nothing needs doing.
std::optional<std::string> follow_embedder_change(const std::string& before,
                                                  const std::string& after);

// Finishes the queued index work and writes what the vector store still
// holds in memory. Called once at shutdown, while the database is open.
void finish_vector_background_work();

}  // namespace vellumor::interfaces
