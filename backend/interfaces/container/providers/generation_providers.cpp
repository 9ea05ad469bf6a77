/*
 * Wires the chapter-writing services together from repositories, model services and one shared
 * memory engine. The hosted write service is given the auto workflow, the workflow is given a
 * context builder, and the builder gets story slots made from its own collaborators. Many
 * dependencies are optional: a failed construction is logged at debug level and handed on as null,
 * whereas a missing context builder means no workflow at all. Several dependencies go in as
 * functions, so their work is done when the receiver calls them and not during wiring.
 */
#include "interfaces/container/providers/generation_providers.h"

#include "application/analysis/chapter_bridge_service.h"
#include "application/analysis/hosted_write_service.h"
#include "application/analysis/narrative_sync/novel_promise_block.h"
#include "application/audit/cliche_scanner.h"
#include "application/bible/bible_service.h"
#include "application/chapter_craft/services/context/context_assembler.h"
#include "application/chapter_craft/services/context/context_builder.h"
#include "application/chapter_craft/services/context/sources/book_context_sources.h"
#include "application/chapter_craft/services/director/scene_director_service.h"
#include "application/chapter_craft/services/memory/memory_engine.h"
#include "application/chapter_craft/theme/theme_integrator.h"
#include "application/novels/chapter_service.h"
#include "application/novels/novel_service.h"
#include "application/ports/analysis_services.h"
#include "application/ports/autopilot_services.h"
#include "application/ports/conflict_detector.h"
#include "application/ports/generation_services.h"
#include "application/ports/narrative_state_services.h"
#include "application/workflows/auto_novel_generation_workflow.h"
#include "common/text/whole_message.h"
#include "domain/novel/novel_repository.h"
#include "domain/ports/llm_service.h"
#include "domain/tension/plot_arc_repository.h"
#include "engine/pipelines/theme_agents.h"
#include "infrastructure/llm/answer_gate.h"
#include "infrastructure/llm/provider_factory.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/context_source_reads.h"
#include "infrastructure/persistence/repositories/memory_engine_state_store.h"
#include "infrastructure/persistence/repositories/sqlite_beat_sheet_repository.h"
#include "infrastructure/persistence/repositories/sqlite_bible_repository.h"
#include "infrastructure/persistence/repositories/sqlite_causal_edge_repository.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_element_repository.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_repository.h"
#include "infrastructure/persistence/repositories/sqlite_character_state_repository.h"
#include "infrastructure/persistence/repositories/sqlite_evolution_repository.h"
#include "infrastructure/persistence/repositories/sqlite_foreshadowing_repository.h"
#include "infrastructure/persistence/repositories/sqlite_narrative_debt_repository.h"
#include "infrastructure/persistence/repositories/sqlite_novel_repository.h"
#include "infrastructure/persistence/repositories/sqlite_plot_arc_repository.h"
#include "infrastructure/persistence/repositories/sqlite_story_node_repository.h"
#include "infrastructure/persistence/repositories/sqlite_storyline_repository.h"
#include "infrastructure/persistence/repositories/sqlite_triple_repository.h"
#include "infrastructure/persistence/repositories/worldbuilding_repository.h"
#include "interfaces/composition/manuscript_module.h"
#include "interfaces/container/providers/aftermath_pipeline_builder.h"
#include "interfaces/container/providers/analysis_providers.h"
#include "interfaces/container/providers/infrastructure_providers.h"
#include "interfaces/container/providers/manuscript_providers.h"
#include "interfaces/container/providers/narrative_state_providers.h"
#include "interfaces/container/providers/planning_providers.h"
#include "interfaces/container/providers/provider_support.h"
#include "interfaces/container/providers/repository_providers.h"
#include "interfaces/container/providers/world_providers.h"

namespace vellumor::interfaces::providers {

namespace {

// The function-local static is set up on the first call, which C++ makes thread-safe, and later
// calls return the same object.
auto& generation_providers_log() {
  static auto log = logging::get_logger("interfaces.providers.generation");
  return log;
}

// The story slots over the builder's own collaborators: one assembler per
// builder and the process's memory engine.
std::shared_ptr<application::chapter_craft::ContextSlotSource> make_slot_sources(
    const application::chapter_craft::ContextBuilderCollaborators& parts) {
  // Both source bundles copy the shared pointers, so the assembler, the slot sources and the
  // builder use the same repository objects and keep them alive together. A collaborator that
  // could not be built arrives here as null and is passed on as null, without a second attempt.
  application::chapter_craft::ContextAssemblerSources assembler_sources;
  assembler_sources.causal_edges = parts.causal_edge_repository;
  assembler_sources.character_states = parts.character_state_repository;
  assembler_sources.debts = parts.narrative_debt_repository;
  assembler_sources.bibles = parts.bible_repository;
  assembler_sources.story_nodes = parts.story_node_repository;
  assembler_sources.novels = parts.novel_repository;
  assembler_sources.storylines = parts.storyline_repository;

  // This call is outside optional_part, as are the presenter and the memory engine below. An
  // exception from them leaves get_context_builder itself, and build_auto_workflow then reports
  // the workflow as unavailable.
  auto& db = get_database();
  application::chapter_craft::BookContextSourceParts sources;
  sources.bibles = parts.bible_repository;
  sources.story_nodes = parts.story_node_repository;
  sources.chapter_elements = parts.chapter_element_repository;
  sources.foreshadowing = parts.foreshadowing_repository;
  sources.triples = parts.triple_repository;
  sources.chapters = parts.chapter_repository;
  sources.novels = parts.novel_repository;
  sources.storylines = parts.storyline_repository;
  sources.confluence_points = parts.confluence_point_repository;
  sources.worldbuildings = parts.worldbuilding_repository;
  sources.evolution = parts.evolution_repository;
  sources.presenter = get_context_presenter();
  sources.vector_store = parts.vector_store;
  sources.embeddings = parts.embedding_service;
  sources.reads = std::make_shared<persistence::ContextSourceReads>(db);
  // assembler_sources is moved from here, so its fields have to be filled in above this line.
  sources.assembler =
      std::make_shared<application::chapter_craft::ContextAssembler>(std::move(assembler_sources));
  sources.memory = get_memory_engine();
  // The kernel and the projection service go in as functions: wiring a builder creates neither,
  // and a failure to create one shows up when the function is called, not here.
  sources.make_kernel = [] { return get_character_narrative_kernel(); };
  sources.make_projections = [] { return get_character_projection_service(); };
  // The previous chapter's bridge as the after-chapter pipeline stored it,
  // and the book's narrative promise.
  sources.bridges = std::make_shared<application::StoredChapterBridgeReader>(db);
  sources.promise = std::make_shared<application::narrative::NovelPromiseBlock>();
  return std::make_shared<application::chapter_craft::BookContextSources>(std::move(sources));
}

}  // namespace

std::shared_ptr<application::chapter_craft::MemoryEngine> get_memory_engine() {
  // The key stands for the one shared engine. The slot sources and build_auto_workflow both come
  // through this function; a second key or a direct make_shared elsewhere would give them separate
  // engines.
  return cached<application::chapter_craft::MemoryEngine>("providers.memory_engine", [] {
    return std::make_shared<application::chapter_craft::MemoryEngine>(
        get_llm_service(), get_bible_repository(),
        std::make_shared<persistence::MemoryEngineStateStore>(get_database()));
  });
}

// Works in three steps: build the collaborators one by one through optional_part, derive the slot
// sources from the finished set, then move the set into make_context_builder. The steps are
// repeated on each call, so a collaborator that failed for one builder is tried again for the
// next.
std::shared_ptr<application::ports::ContextBuilder> get_context_builder() {
  application::chapter_craft::ContextBuilderCollaborators parts;
  // Each collaborator is optional: one that cannot be built leaves its slots
  // empty instead of failing the chapter.
  auto optional_part = [](const char* name, auto make) -> decltype(make()) {
    // Only exceptions derived from std::exception are turned into null; anything else thrown
    // leaves the function. The lambda returns make's own type, so make has to return something
    // that a null pointer converts to, such as a shared_ptr.
    try {
      return make();
    } catch (const std::exception& error) {
      VLOG_DEBUG(generation_providers_log(), "{} 不可用（context_builder）: {}", name,
                 text::error_text(error));
      return nullptr;
    }
  };
  std::shared_ptr<application::BibleService> bible =
      optional_part("bible_service", [] { return get_bible_service(); });
  // Without the bible service neither reader is assigned, so a missing service shows as an unset
  // reader and not as one that fails when called.
  if (bible) {
    // The service is captured by value, so the reader owns a share of it and can be called after
    // this function has returned.
    parts.read_bible = [bible](const std::string& novel_id) {
      return bible->get_bible_by_novel(novel_id);
    };
    parts.voice_anchors = [bible](const std::string& novel_id) {
      return bible->build_character_voice_anchor_section(novel_id);
    };
  }
  parts.storyline_manager =
      optional_part("storyline_manager", [] { return get_storyline_manager(); });
  parts.relationship_engine =
      optional_part("relationship_engine", [] { return get_relationship_engine(); });
  // Null is also a normal result here and for the embedding service: with vector features off both
  // getters return null without throwing, and then optional_part logs nothing.
  parts.vector_store = optional_part("vector_store", [] { return get_vector_store(); });
  parts.embedding_service =
      optional_part("embedding_service", [] { return get_embedding_service(); });
  parts.novel_repository = optional_part("novel_repository", [] { return get_novel_repository(); });
  parts.chapter_repository =
      optional_part("chapter_repository", [] { return get_chapter_repository(); });
  parts.plot_arc_repository =
      optional_part("plot_arc_repository", [] { return get_plot_arc_repository(); });
  parts.foreshadowing_repository =
      optional_part("foreshadowing_repository", [] { return get_foreshadowing_repository(); });
  parts.story_node_repository =
      optional_part("story_node_repository", [] { return get_story_node_repository(); });
  parts.bible_repository = optional_part("bible_repository", [] { return get_bible_repository(); });
  parts.chapter_element_repository =
      optional_part("chapter_element_repository", [] { return get_chapter_element_repository(); });
  parts.triple_repository =
      optional_part("triple_repository", [] { return get_triple_repository(); });
  parts.causal_edge_repository =
      optional_part("causal_edge_repository", [] { return get_causal_edge_repository(); });
  parts.character_state_repository =
      optional_part("character_state_repository", [] { return get_character_state_repository(); });
  parts.narrative_debt_repository =
      optional_part("narrative_debt_repository", [] { return get_narrative_debt_repository(); });
  parts.storyline_repository =
      optional_part("storyline_repository", [] { return get_storyline_repository(); });
  parts.confluence_point_repository = optional_part(
      "confluence_point_repository", [] { return get_confluence_point_repository(); });
  parts.worldbuilding_repository =
      optional_part("worldbuilding_repository", [] { return get_worldbuilding_repository(); });
  parts.evolution_repository =
      optional_part("evolution_repository", [] { return get_evolution_repository(); });
  // This has to follow every assignment above, because make_slot_sources copies the pointers as
  // they stand: a repository assigned later would be null in the slots though present in the
  // builder. It also has to come before the next line, which moves parts away.
  parts.slot_sources = make_slot_sources(parts);
  return application::chapter_craft::make_context_builder(std::move(parts));
}

// The model service is not optional here: an exception while getting it goes to the caller, unlike
// the failures that the context builder and the workflow absorb. Each call makes a new director.
std::shared_ptr<application::ports::SceneDirectorService> get_scene_director_service() {
  log_model_notice("scene director");
  return std::make_shared<application::chapter_craft::SceneDirectorService>(get_llm_service());
}

namespace {

// Each optional collaborator that cannot be built is left out with a debug line.
template <typename Make>
auto optional_collaborator(const char* name, Make make) -> decltype(make()) {
  // Same handling as the lambda in get_context_builder, but the log line names auto_workflow,
  // which tells the two wirings apart when the same repository fails in both. The empty braces
  // value-initialise make's return type, which for a shared_ptr means null.
  try {
    return make();
  } catch (const std::exception& error) {
    VLOG_DEBUG(generation_providers_log(), "{} 不可用（auto_workflow）: {}", name,
               text::error_text(error));
    return {};
  }
}

// Reads one chapter's four tension values for the workflow. A missing chapter gives nullopt for
// the whole row, while a column that is NULL or not numeric gives nullopt for that value alone.
// With tension_score 6.5, plot_tension NULL, emotional_tension 7 and pacing_tension 4, the result
// holds 6.5, nullopt, 7.0 and 4.0, so an unscored value is not mistaken for zero.
std::optional<application::workflows::ChapterTensionRow> chapter_tension_row(
    const std::string& novel_id, int chapter_number) {
  const auto row = get_database().fetch_one(
      "SELECT tension_score, plot_tension, emotional_tension, pacing_tension FROM chapters "
      "WHERE novel_id = ? AND number = ?",
      nlohmann::json::array({novel_id, chapter_number}));
  if (!row) return std::nullopt;
  auto number = [&](const char* key) -> std::optional<double> {
    const auto found = row->find(key);
    // An integer passes is_number too and is converted to double below.
    if (found == row->end() || !found->is_number()) return std::nullopt;
    return found->get<double>();
  };
  // The values are given by position, so their order has to match the field order of
  // ChapterTensionRow.
  return application::workflows::ChapterTensionRow{number("tension_score"), number("plot_tension"),
                                                   number("emotional_tension"),
                                                   number("pacing_tension")};
}

}  // namespace

// Collects the workflow's collaborators, leaving out optional ones that fail, and constructs the
// workflow last. An exception from the context builder or from the workflow's constructor ends in
// unavailable() instead of reaching the caller. The model service is fetched outside those guards,
// so an exception from get_llm_service does reach the caller.
std::shared_ptr<application::ports::AutoNovelGenerationWorkflow> build_auto_workflow(
    std::shared_ptr<domain::LLMService> llm) {
  application::workflows::AutoWorkflowCollaborators parts;
  // A null argument selects the shared model service, so callers may pass null.
  parts.llm = llm ? std::move(llm) : get_llm_service();
  parts.bible_repository = optional_collaborator("bible_repository", [] {
    return std::shared_ptr<domain::bible::BibleRepository>(get_bible_repository());
  });
  // The process's memory engine for the prompt's fact lock, the context's
  // slots and the write-back (which learns through the workflow's model).
  parts.memory_engine = optional_collaborator("memory_engine", [] { return get_memory_engine(); });
  // The context builder is required: without it there is no workflow.
  try {
    // get_context_builder absorbs failures of its own optional parts, so what is caught here comes
    // from the steps it leaves unguarded, such as the slot sources.
    parts.context_builder = get_context_builder();
  } catch (const std::exception& error) {
    return unavailable<application::ports::AutoNovelGenerationWorkflow>("build_auto_workflow",
                                                                        text::error_text(error));
  }
  // A null builder is treated like a thrown error, so from here on parts.context_builder is set.
  if (!parts.context_builder) {
    return unavailable<application::ports::AutoNovelGenerationWorkflow>("build_auto_workflow",
                                                                        "上下文构建器不可用");
  }
  parts.storyline_manager =
      optional_collaborator("storyline_manager", [] { return get_storyline_manager(); });
  parts.plot_arc_repository = optional_collaborator("plot_arc_repository", [] {
    return std::shared_ptr<domain::PlotArcRepository>(get_plot_arc_repository());
  });
  parts.novel_repository = optional_collaborator("novel_repository", [] {
    return std::shared_ptr<domain::NovelRepository>(get_novel_repository());
  });
  // Passed as a function, so the query runs each time the workflow calls it and can see scores
  // stored after the workflow was built.
  parts.chapter_tension = chapter_tension_row;
  parts.state_extractor =
      optional_collaborator("state_extractor", [] { return get_state_extractor(); });
  parts.foreshadowing_repository = optional_collaborator("foreshadowing_repository", [] {
    return std::shared_ptr<domain::ForeshadowingRepository>(get_foreshadowing_repository());
  });
  // The reader is assigned only if the repository could be built, and it captures the repository
  // by value to keep it alive as long as the workflow holds the reader.
  if (auto fingerprints = optional_collaborator(
          "voice_fingerprint_repository", [] { return get_voice_fingerprint_repository(); })) {
    parts.voice_fingerprint =
        [fingerprints](const std::string& novel_id) -> std::optional<nlohmann::ordered_json> {
      const auto found = fingerprints->get_by_novel(novel_id, std::nullopt);
      if (!found) return std::nullopt;
      // The workflow takes an ordered_json, so the stored value is written out as text and parsed
      // again; the parsed object keeps its keys in the order of that text.
      return nlohmann::ordered_json::parse(found->dump());
    };
  }
  parts.cliche_scanner = optional_collaborator(
      "cliche_scanner", [] { return std::make_shared<const application::audit::ClicheScanner>(); });
  if (auto factory = optional_collaborator("llm_provider_factory",
                                           [] { return get_llm_provider_factory(); })) {
    // Lets the workflow get a model service for a given profile id. Each call asks the factory
    // again, so no provider is remembered between calls, and the captured pointer keeps the
    // factory alive.
    parts.profile_llm =
        [factory](const std::string& profile_id) -> std::shared_ptr<domain::LLMService> {
      auto provider = factory->create_from_profile_id(profile_id);
      // Tested before wrapping: a GatedLLMService around a null provider would itself be a
      // non-null pointer, and the workflow could no longer tell that the profile gave nothing.
      if (!provider) return nullptr;
      return std::make_shared<llm::GatedLLMService>(std::move(provider));
    };
  }
  parts.conflict_detector =
      optional_collaborator("conflict_detector", [] { return get_conflict_detector(); });
  // Each call of this factory makes a new integrator over the discovered theme agents, and none is
  // made while the workflow is being built.
  parts.theme_integrator_factory = [] {
    return std::make_shared<application::chapter_craft::ThemeIntegrator>(
        ::vellumor::engine::pipelines::discovered_theme_agent_registry());
  };
  // Without the gate's store the workflow writes without the gate's block.
  parts.evolution_gate =
      optional_collaborator("evolution_gate", [] { return get_evolution_gate_service(); });
  try {
    // parts is moved into the workflow, so nothing after this line may use it.
    return std::make_shared<application::workflows::AutoNovelGenerationWorkflow>(std::move(parts));
  } catch (const std::exception& error) {
    return unavailable<application::ports::AutoNovelGenerationWorkflow>("build_auto_workflow",
                                                                        text::error_text(error));
  }
}

std::shared_ptr<application::ports::AutoNovelGenerationWorkflow> get_auto_workflow() {
  log_model_notice("workflow");
  return build_auto_workflow(get_llm_service());
}

// Joins the workflow, the manuscript module's chapter and novel services and an optional
// after-chapter launcher into a new service. The novel service is passed as a plain address, so
// this object does not keep it alive and depends on the module doing so.
std::shared_ptr<application::ports::HostedWriteService> get_hosted_write_service() {
  // The hosted run borrows the process's chapter and novel services, which
  // outlive the requests and the pools' work.
  ManuscriptModule& module = manuscript();
  application::HostedAftermathLauncher aftermath;
  // The pipeline is only tested for presence and the returned value is not kept. When there is
  // none, aftermath stays empty and the hosted service receives no launcher.
  if (get_chapter_aftermath_pipeline()) {
    aftermath = [](const std::string& novel_id, int chapter_number) {
      // The launcher returns nothing, so a digest that could not be started is reported by
      // throwing; otherwise the refusal would go unnoticed by the caller.
      if (!start_stored_chapter_digest(novel_id, chapter_number, "托管章后管线失败")) {
        throw std::runtime_error("任务池已停止");
      }
    };
  }
  // Without a workflow the service answers its one "error" frame.
  return std::make_shared<application::HostedWriteServiceImpl>(
      get_auto_workflow(), module.chapters(), &module.novels(), std::move(aftermath));
}

}  // namespace vellumor::interfaces::providers
