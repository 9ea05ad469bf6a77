#pragma once

#include <memory>

// The story bible and worldbuilding subsystem's services and the story
// knowledge. Each call builds a new object unless said otherwise.
namespace vellumor::domain::bible {
class RelationshipEngine;
}
namespace vellumor::application {
class KnowledgeService;
class TripleSemanticSearch;
namespace ports {
class AutoBibleGenerator;
class AutoKnowledgeGenerator;
class BibleService;
class CastService;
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

// Later bible and worldbuilding services; null with a warning until built.
std::shared_ptr<application::ports::BibleService> get_bible_service();
// Kept once per container when built.
std::shared_ptr<application::ports::CastService> get_cast_service();
std::shared_ptr<application::ports::AutoBibleGenerator> get_auto_bible_generator();
std::shared_ptr<application::ports::AutoKnowledgeGenerator> get_auto_knowledge_generator();

}  // namespace vellumor::interfaces::providers
