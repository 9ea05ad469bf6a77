#pragma once

namespace vellumor::interfaces {

// Starts the background work that keeps the novels' triple indexes in step
// with their facts (application/indexing/triple_index_sync.h). The HTTP
// process calls it at start-up.
void install_vector_background_work();

// Finishes the queued index work and writes what the vector store still
// holds in memory. Called once at shutdown, while the database is open.
void finish_vector_background_work();

}  // namespace vellumor::interfaces
