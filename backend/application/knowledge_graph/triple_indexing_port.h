#pragma once

#include <functional>
#include <memory>

#include "application/knowledge/triple_semantic_search.h"

// Where the knowledge-graph routes get the vector index of a novel's triples.
// The vector retrieval installs its provider at start-up; until then (and
// whenever the provider has no index: store off, embedding unconfigured) the
// index is unavailable and the routes answer 503.
namespace vellumor::application {

using TripleIndexingProvider = std::function<std::shared_ptr<TripleSemanticSearch>()>;

// Replaces the process's provider; an empty function removes it.
void install_triple_indexing_provider(TripleIndexingProvider provider);
// The index, or nullptr (after a warning line) when none is available.
std::shared_ptr<TripleSemanticSearch> get_triple_indexing_service();

}  // namespace vellumor::application
