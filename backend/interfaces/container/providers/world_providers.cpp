/*
 * Assembles the story bible, knowledge, cast and relationship services together with the stores
 * they refer to. Services that take references or raw pointers are placed in a parts struct beside
 * their collaborators, and the caller gets a pointer to the service that owns the whole struct.
 * The cast service is different: it is cached and reads its data through callbacks that look up
 * stores on each use. The bible and cast services meet in two places, as a character rename drops
 * the cast graph kept for that novel, and cast coverage reads its characters through a bible
 * service.
 */
#include "interfaces/container/providers/world_providers.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "application/bible/auto_bible_generator.h"
#include "application/bible/bible_service.h"
#include "application/bible/character_rename_service.h"
#include "application/bible/location_triple_sync.h"
#include "application/cast/cast_service.h"
#include "application/knowledge/auto_knowledge_generator.h"
#include "application/knowledge/knowledge_service.h"
#include "application/knowledge/triple_semantic_search.h"
#include "application/world/worldbuilding_service.h"
#include "common/text/unicode.h"
#include "domain/bible/relationship.h"
#include "domain/ports/llm_service.h"
#include "infrastructure/persistence/repositories/sqlite_bible_repository.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_repository.h"
#include "infrastructure/persistence/repositories/sqlite_knowledge_repository.h"
#include "infrastructure/persistence/repositories/sqlite_novel_repository.h"
#include "infrastructure/persistence/repositories/sqlite_story_node_repository.h"
#include "infrastructure/persistence/repositories/sqlite_triple_repository.h"
#include "infrastructure/persistence/repositories/worldbuilding_repository.h"
#include "interfaces/container/providers/infrastructure_providers.h"
#include "interfaces/container/providers/provider_support.h"
#include "interfaces/container/providers/repository_providers.h"

namespace vellumor::interfaces::providers {

namespace {

// Members are initialised in declaration order, so the service must stay last: it is built from
// the two before it and is destroyed before them. The constructor parameter has its own name
// because `semantic.get()` must read the member; the parameter has already been moved from by
// then.
struct KnowledgeServiceParts {
  explicit KnowledgeServiceParts(std::shared_ptr<application::TripleSemanticSearch> semantic_pass)
      : repository(get_knowledge_repository()),
        semantic(std::move(semantic_pass)),
        service(*repository, semantic.get()) {}

  std::shared_ptr<persistence::SqliteKnowledgeRepository> repository;
  std::shared_ptr<application::TripleSemanticSearch> semantic;
  application::KnowledgeService service;
};

// The knowledge service is requested without a semantic pass. The generator is declared last since
// its initialiser dereferences the two pointers above it.
struct AutoKnowledgeGeneratorParts {
  std::shared_ptr<domain::LLMService> llm = get_llm_service();
  std::shared_ptr<application::KnowledgeService> knowledge = get_knowledge_service();
  application::AutoKnowledgeGenerator generator{*llm, *knowledge};
};

// The service receives addresses of its sibling members, so this struct must be built in place and
// never copied or moved afterwards. The rename callback asks for the cast service only when it
// runs, so building a bible service does not build a cast service.
struct BibleServiceParts {
  std::shared_ptr<persistence::SqliteBibleRepository> bibles = get_bible_repository();
  std::shared_ptr<persistence::SqliteNovelRepository> novels = get_novel_repository();
  std::shared_ptr<persistence::SqliteTripleRepository> triples = get_triple_repository();
  application::BibleLocationTripleSyncService location_sync{*triples};
  // The cast graph is kept a few seconds per novel: a rename must not show
  // the old name there until it expires.
  application::CharacterRenameService renames{
      get_database(), {[](const std::string& novel_id) { get_cast_service()->forget(novel_id); }}};
  // The SQLite bible store writes the unified character rows in its own
  // save transaction, so the service needs no separate pass for them.
  application::BibleService service{{*bibles, novels.get(), &location_sync, &renames}};
};

struct AutoBibleGeneratorParts {
  std::shared_ptr<domain::LLMService> llm = get_llm_service();
  // This pointer owns the bible service's own parts struct, so holding it also keeps that
  // service's stores alive.
  std::shared_ptr<application::BibleService> bible = get_bible_service();
  std::shared_ptr<persistence::WorldbuildingRepository> worldbuilding_store =
      get_worldbuilding_repository();
  // Built on the store above and passed by address to the generator below, so the order of these
  // three members matters.
  application::world::WorldbuildingService worldbuilding{*worldbuilding_store};
  std::shared_ptr<persistence::SqliteTripleRepository> triples = get_triple_repository();
  application::AutoBibleGenerator generator{*llm, *bible, &worldbuilding, triples.get()};
};

// The graph comes first because the engine is constructed from it.
struct RelationshipEngineParts {
  domain::bible::RelationshipGraph graph;
  domain::bible::RelationshipEngine engine{graph};
};

}  // namespace

std::shared_ptr<application::KnowledgeService> get_knowledge_service(
    std::shared_ptr<application::TripleSemanticSearch> semantic) {
  auto parts = std::make_shared<KnowledgeServiceParts>(std::move(semantic));
  // Shares ownership of the parts but points at the service inside them. The stores therefore live
  // as long as any copy of the returned pointer; the other parts structs here are returned in the
  // same way.
  return {parts, &parts->service};
}

std::shared_ptr<domain::bible::RelationshipEngine> get_relationship_engine() {
  auto parts = std::make_shared<RelationshipEngineParts>();
  return {parts, &parts->engine};
}

std::shared_ptr<application::BibleService> get_bible_service() {
  auto parts = std::make_shared<BibleServiceParts>();
  return {parts, &parts->service};
}

std::shared_ptr<application::CastService> get_cast_service() {
  return cached<application::CastService>("providers.cast_service", [] {
    application::CastCoverageSources coverage;
    coverage.chapters = [](const std::string& novel_id) {
      std::vector<std::pair<int, std::string>> texts;
      // The loop variable is a mutable reference so that each chapter's text can be moved out
      // instead of copied; the list is a temporary that nobody reads afterwards.
      for (auto& chapter : get_chapter_repository()->list_by_novel(domain::NovelId(novel_id))) {
        texts.emplace_back(chapter.number, std::move(chapter).take_content());
      }
      // Orders by chapter number alone, so 3, 1, 2 becomes 1, 2, 3. The sort is not stable, so
      // chapters sharing a number may come out in either order.
      std::sort(texts.begin(), texts.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      return texts;
    };
    coverage.bible_characters = [](const std::string& novel_id) {
      std::vector<std::pair<std::string, std::string>> characters;
      const auto bible = get_bible_service()->get_bible_by_novel(novel_id);
      if (!bible) return characters;
      // A bible without a character list is read as an empty one. Entries that are not objects or
      // lack a text name are skipped, so one malformed entry does not lose the rest.
      for (const auto& entry : bible->value("characters", nlohmann::ordered_json::array())) {
        if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string()) continue;
        // The bible keeps the role as the first part of the description,
        // before a line holding only "---".
        std::string role = entry.value("description", "");
        // "Mentor\n---\nRaised by monks" gives the role "Mentor". Without the separator the whole
        // description is kept, and the `npos` check is needed because resizing to that value would
        // throw.
        if (const auto cut = role.find("\n---\n"); cut != std::string::npos) role.resize(cut);
        characters.emplace_back(entry["name"].get<std::string>(), text::strip(role));
      }
      return characters;
    };
    return std::make_shared<application::CastService>(
        [](const std::string& novel_id) {
          auto stored = get_knowledge_repository()->get_by_novel_id(novel_id);
          // A novel with no stored knowledge gives an empty triple list.
          return stored ? stored->facts : std::vector<domain::knowledge::KnowledgeTriple>{};
        },
        std::move(coverage));
  });
}

std::shared_ptr<application::AutoBibleGenerator> get_auto_bible_generator() {
  log_model_notice("Bible generation");
  auto parts = std::make_shared<AutoBibleGeneratorParts>();
  return {parts, &parts->generator};
}

std::shared_ptr<application::AutoKnowledgeGenerator> get_auto_knowledge_generator() {
  log_model_notice("initial knowledge generation");
  auto parts = std::make_shared<AutoKnowledgeGeneratorParts>();
  return {parts, &parts->generator};
}

}  // namespace vellumor::interfaces::providers
