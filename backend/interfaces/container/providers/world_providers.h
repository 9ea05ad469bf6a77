#pragma once

#include <memory>

// The story bible and worldbuilding subsystem's services and the story
// knowledge. Each call builds a new object unless said otherwise.
namespace vellumor::domain::bible {
class RelationshipEngine;
}
namespace vellumor::application {
class AutoKnowledgeGenerator;
class CastService;
class KnowledgeService;
class TripleSemanticSearch;
namespace ports {
class AutoBibleGenerator;
class BibleService;
}  // namespace ports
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

// Later bible services; null with a warning until built.
std::shared_ptr<application::ports::BibleService> get_bible_service();
std::shared_ptr<application::ports::AutoBibleGenerator> get_auto_bible_generator();

}  // namespace vellumor::interfaces::providers
