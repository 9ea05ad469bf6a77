#include "interfaces/container/providers/world_providers.h"

#include <nlohmann/json.hpp>

#include "application/cast/cast_service.h"
#include "application/knowledge/auto_knowledge_generator.h"
#include "application/knowledge/knowledge_service.h"
#include "application/knowledge/triple_semantic_search.h"
#include "application/ports/world_services.h"
#include "domain/bible/relationship.h"
#include "domain/ports/llm_service.h"
#include "infrastructure/persistence/file_storage.h"
#include "infrastructure/persistence/repositories/sqlite_knowledge_repository.h"
#include "interfaces/container/providers/infrastructure_providers.h"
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

struct AutoKnowledgeGeneratorParts {
  std::shared_ptr<domain::LLMService> llm = get_llm_service();
  std::shared_ptr<application::KnowledgeService> knowledge = get_knowledge_service();
  application::AutoKnowledgeGenerator generator{*llm, *knowledge};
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

std::shared_ptr<application::CastService> get_cast_service() {
  return cached<application::CastService>("providers.cast_service", [] {
    return std::make_shared<application::CastService>(
        get_storage()->base_path(), [](const std::string& novel_id) {
          auto stored = get_knowledge_repository()->get_by_novel_id(novel_id);
          return stored ? stored->facts : std::vector<domain::knowledge::KnowledgeTriple>{};
        });
  });
}

std::shared_ptr<application::ports::AutoBibleGenerator> get_auto_bible_generator() {
  // Collaborators: model service, bible service, a worldbuilding service over
  // the worldbuilding store, a triple store; logs the model notice for
  // "Bible generation".
  return unavailable<application::ports::AutoBibleGenerator>("get_auto_bible_generator", kWorldLater);
}

std::shared_ptr<application::AutoKnowledgeGenerator> get_auto_knowledge_generator() {
  log_model_notice("initial knowledge generation");
  auto parts = std::make_shared<AutoKnowledgeGeneratorParts>();
  return {parts, &parts->generator};
}

}  // namespace vellumor::interfaces::providers
