#include "interfaces/container/providers/world_providers.h"

#include <nlohmann/json.hpp>

#include "application/knowledge/knowledge_service.h"
#include "application/knowledge/triple_semantic_search.h"
#include "application/ports/world_services.h"
#include "domain/bible/relationship.h"
#include "infrastructure/persistence/repositories/sqlite_knowledge_repository.h"
#include "interfaces/container/providers/provider_support.h"
#include "interfaces/container/providers/repository_providers.h"

namespace vellumor::interfaces::providers {

namespace {

constexpr const char* kWorldLater = "故事圣经与世界观子系统";

struct KnowledgeServiceParts {
  explicit KnowledgeServiceParts(std::shared_ptr<application::TripleSemanticSearch> semantic_pass)
      : repository(get_knowledge_repository()),
        semantic(std::move(semantic_pass)),
        service(*repository, semantic.get()) {}

  std::shared_ptr<persistence::SqliteKnowledgeRepository> repository;
  std::shared_ptr<application::TripleSemanticSearch> semantic;
  application::KnowledgeService service;
};

struct RelationshipEngineParts {
  domain::bible::RelationshipGraph graph;
  domain::bible::RelationshipEngine engine{graph};
};

}  // namespace

std::shared_ptr<application::KnowledgeService> get_knowledge_service(
    std::shared_ptr<application::TripleSemanticSearch> semantic) {
  auto parts = std::make_shared<KnowledgeServiceParts>(std::move(semantic));
  return {parts, &parts->service};
}

std::shared_ptr<domain::bible::RelationshipEngine> get_relationship_engine() {
  auto parts = std::make_shared<RelationshipEngineParts>();
  return {parts, &parts->engine};
}

std::shared_ptr<application::ports::BibleService> get_bible_service() {
  // Collaborators: bible, novel and chapter stores, a location-triple sync
  // over a triple store, the unified character store.
  return unavailable<application::ports::BibleService>("get_bible_service", kWorldLater);
}

std::shared_ptr<application::ports::CastService> get_cast_service() {
  // Once built: cached<CastService>("get_cast_service", ...) over the
  // storage's root folder and the knowledge store.
  return unavailable<application::ports::CastService>("get_cast_service", kWorldLater);
}

std::shared_ptr<application::ports::AutoBibleGenerator> get_auto_bible_generator() {
  // Collaborators: model service, bible service, a worldbuilding service over
  // the worldbuilding store, a triple store; logs the model notice for
  // "Bible generation".
  return unavailable<application::ports::AutoBibleGenerator>("get_auto_bible_generator", kWorldLater);
}

std::shared_ptr<application::ports::AutoKnowledgeGenerator> get_auto_knowledge_generator() {
  // Collaborators: model service, knowledge service.
  return unavailable<application::ports::AutoKnowledgeGenerator>("get_auto_knowledge_generator", kWorldLater);
}

}  // namespace vellumor::interfaces::providers
