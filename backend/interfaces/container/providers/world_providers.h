#pragma once

#include <memory>

// The story bible and worldbuilding subsystem's services and the story
// knowledge. Each call builds a new object unless said otherwise.
namespace vellumor::domain::bible {
class RelationshipEngine;
}
namespace vellumor::application {
class AutoBibleGenerator;
class AutoKnowledgeGenerator;
class BibleService;
class CastService;
class KnowledgeService;
class TripleSemanticSearch;
}  // namespace vellumor::application

namespace vellumor::interfaces::providers {

// The story knowledge over the knowledge store. `semantic` is the vector
// pass of the knowledge search (get_triple_indexing_service); null answers
// from the text pass only.
std::shared_ptr<application::KnowledgeService> get_knowledge_service(
    std::shared_ptr<application::TripleSemanticSearch> semantic = nullptr);

// A relationship engine over a new, empty relationship graph.
std::shared_ptr<domain::bible::RelationshipEngine> get_relationship_engine();

// The cast graph over the knowledge store; kept once per container, so its
// relationship-graph cache serves every request.
std::shared_ptr<application::CastService> get_cast_service();
// A new initial-knowledge generator over the model and knowledge services.
std::shared_ptr<application::AutoKnowledgeGenerator> get_auto_knowledge_generator();

// A new bible service over the bible, novel, chapter, triple and story
// node stores (location triples and rename propagation included).
std::shared_ptr<application::BibleService> get_bible_service();
// A new bible generator over the model, the bible service, a worldbuilding
// service and the triple store.
std::shared_ptr<application::AutoBibleGenerator> get_auto_bible_generator();

}  // namespace vellumor::interfaces::providers
