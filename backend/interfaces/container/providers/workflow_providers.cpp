/*
 * Builds the table of callbacks through which the workflow graph's nodes reach the rest of the
 * program. The callbacks capture nothing: they look up their repositories and services when a node
 * calls them, so building the table touches no store and no model. Most of the work is
 * translation, from domain objects into the plain structs, strings and JSON that nodes take.
 * Absent data for a novel generally becomes an empty result, while a missing model or context
 * builder becomes an exception, except where the model pointer is handed out as it is. The
 * finished table is cached, and installing it passes on that same cached object.
 */
#include "interfaces/container/providers/workflow_providers.h"

#include <set>

#include "application/analysis/narrative_sync/extraction_bundle.h"
#include "application/analysis/tension_scoring_service.h"
#include "application/audit/anti_ai_auditor.h"
#include "application/audit/audit_json.h"
#include "application/chapter_craft/dag/nodes/node_services.h"
#include "application/chapter_craft/dag/plan/outline_planner.h"
#include "application/chapter_craft/services/beat_projection.h"
#include "application/chapter_craft/services/context/context_assembler.h"
#include "application/chapter_craft/services/memory/memory_engine.h"
#include "application/chapter_craft/services/style_summary.h"
#include "application/knowledge_graph/knowledge_graph_service.h"
#include "application/planning/continuous_planning_service.h"
#include "application/ports/generation_services.h"
#include "application/props/prop_context_builder.h"
#include "application/workflows/prose_discipline.h"
#include "application/world/narrative_contract.h"
#include "common/text/whole_message.h"
#include "domain/bible/triple.h"
#include "domain/ports/llm_service.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/memory_engine_state_store.h"
#include "infrastructure/persistence/repositories/sqlite_beat_sheet_repository.h"
#include "infrastructure/persistence/repositories/sqlite_bible_repository.h"
#include "infrastructure/persistence/repositories/sqlite_causal_edge_repository.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_analysis_stores.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_element_repository.h"
#include "infrastructure/persistence/repositories/sqlite_character_state_repository.h"
#include "infrastructure/persistence/repositories/sqlite_foreshadowing_repository.h"
#include "infrastructure/persistence/repositories/sqlite_knowledge_repository.h"
#include "infrastructure/persistence/repositories/sqlite_narrative_debt_repository.h"
#include "infrastructure/persistence/repositories/sqlite_novel_repository.h"
#include "infrastructure/persistence/repositories/sqlite_story_node_repository.h"
#include "infrastructure/persistence/repositories/sqlite_storyline_repository.h"
#include "infrastructure/persistence/repositories/sqlite_triple_repository.h"
#include "infrastructure/persistence/repositories/worldbuilding_repository.h"
#include "interfaces/container/providers/analysis_providers.h"
#include "interfaces/container/providers/generation_providers.h"
#include "interfaces/container/providers/infrastructure_providers.h"
#include "interfaces/container/providers/manuscript_providers.h"
#include "interfaces/container/providers/planning_providers.h"
#include "interfaces/container/providers/provider_support.h"
#include "interfaces/container/providers/repository_providers.h"

namespace vellumor::interfaces::providers {
namespace {

namespace dag = application::chapter_craft::dag;
using Json = nlohmann::ordered_json;

// The logger is created on the first call rather than during static initialisation, and the
// language makes that first call thread-safe.
const auto& workflow_providers_log() {
  static const auto log = logging::get_logger("interfaces.container.workflow_providers");
  return log;
}

// Turns a null model into an exception, so callers can dereference the result without a check of
// their own. The `llm` callback below skips this helper and may hand a node null.
std::shared_ptr<domain::LLMService> workflow_llm() {
  auto llm = get_llm_service();
  if (!llm) throw std::runtime_error("模型服务 不可用");
  return llm;
}

// A novel without a registry gives an empty list, so both users of this helper, the waiting list
// and the extraction bundle, can loop over it directly.
std::vector<domain::Foreshadowing> workflow_unresolved(const std::string& novel_id) {
  const auto registry = get_foreshadowing_repository()->get_by_novel_id(domain::NovelId(novel_id));
  return registry ? registry->get_unresolved() : std::vector<domain::Foreshadowing>{};
}

// Every chapter's beats through the plan builders and the context builder's
// projection; a plan that cannot be read or built is planned anew.
Json workflow_beats(const dag::BeatRequest& request) {
  using application::chapter_craft::ChapterExecutionPlan;
  // Stays empty when the request carries no plan or when parsing throws, and both cases then lead
  // to planning below.
  std::optional<ChapterExecutionPlan> plan;
  if (request.plan) {
    try {
      plan = application::chapter_craft::plan_from_json(*request.plan);
    } catch (const std::exception& failure) {
      VLOG_WARN(workflow_providers_log(), "exec_beat: chapter_plan_json 无效，将重新规划: {}",
                text::error_text(failure));
    }
  }
  // A plan that parsed well but holds no atoms is treated like no plan at all, because there would
  // be nothing to turn into beats. A usable stored plan skips this whole block, so no model is
  // asked for.
  if (!plan || plan->atoms.empty()) {
    application::chapter_craft::PlanRequest plan_request;
    plan_request.target_chapter_words = request.target_chapter_words;
    // An empty id is left unset instead of being passed on as a real novel id.
    if (!request.novel_id.empty()) plan_request.novel_id = request.novel_id;
    plan_request.chapter_number = request.chapter_number;
    plan_request.beat_sheet_json = request.beat_sheet;
    plan_request.use_llm = true;
    try {
      // Fetched inside the try on purpose: a missing model throws here and takes the same fallback
      // as a failed model build, so beats can still be planned without one.
      plan_request.llm_service = workflow_llm();
      plan = application::chapter_craft::build_chapter_execution_plan_async(request.outline,
                                                                            plan_request);
    } catch (const std::exception& failure) {
      VLOG_WARN(workflow_providers_log(),
                "章前执行计划（exec_beat）异步构建失败，转同步 ChapterExecutionPlan：{}",
                text::error_text(failure));
      // The same request object is reused and may already hold a model, so the flag has to be
      // cleared before the synchronous build. That build stands outside any try, so an exception
      // from it reaches the caller.
      plan_request.use_llm = false;
      plan_request.decomposition_label = "dag_exec_beat_sync_fallback";
      plan = application::chapter_craft::build_chapter_execution_plan_sync(request.outline,
                                                                           plan_request);
    }
  }
  // Checked only after planning, since the builder is needed just for the projection. Without it
  // there is no fallback and the node gets an exception.
  const auto builder = get_context_builder();
  if (!builder) throw std::runtime_error("ContextBuilder 不可用");
  application::ports::MagnifyRequest magnify;
  magnify.chapter_number = request.chapter_number;
  magnify.outline = request.outline;
  magnify.target_chapter_words = request.target_chapter_words;
  // A raw pointer into the local `plan`. It is valid only until this function returns, which is
  // enough because the beats are built and converted within the return statement. One of the two
  // branches above has filled the optional by now.
  magnify.execution_plan = &*plan;
  return application::chapter_craft::planned_micro_beats_from_beats(
      builder->magnify_outline_to_beats(magnify));
}

std::shared_ptr<dag::WorkflowNodeServices> build_workflow_node_services() {
  auto services = std::make_shared<dag::WorkflowNodeServices>();
  // Null is passed through here, so a node using this callback has to test the pointer itself.
  services->llm = [] { return get_llm_service(); };

  services->blueprint = [](const std::string& novel_id) {
    const auto bible = get_bible_repository()->get_by_novel_id(domain::NovelId(novel_id));
    const auto worldbuilding = get_worldbuilding_repository()->get_by_novel_id(novel_id);
    // Both pointers refer to the local lookups above and are null when the novel has no such
    // record. The slices and the outputs are computed from the same pair, so these locals must
    // live until the texts are copied out.
    const auto* bible_ptr = bible ? &*bible : nullptr;
    const auto* world_ptr = worldbuilding ? &*worldbuilding : nullptr;
    const auto slices = application::world::load_merged_worldbuilding_slices(bible_ptr, world_ptr);
    const Json outputs =
        application::world::build_ctx_blueprint_outputs(bible_ptr, world_ptr, &slices);
    // A missing key gives empty text. A key that holds something other than a string makes `value`
    // throw.
    return dag::BlueprintTexts{outputs.value("world_rules", ""), outputs.value("taboos", ""),
                               outputs.value("atmosphere", "")};
  };
  // Waiting: the registry's unresolved entries (status "planted"), in its order.
  services->waiting_foreshadowings = [](const std::string& novel_id) {
    std::vector<dag::WaitingForeshadowing> waiting;
    for (const auto& entry : workflow_unresolved(novel_id)) {
      waiting.push_back({entry.description(), entry.planted_in_chapter()});
    }
    return waiting;
  };
  // Overdue first, then those due within three chapters; each debt once.
  services->due_debts = [](const std::string& novel_id, int chapter) {
    // Only the second query takes the chapter; the overdue one is asked by novel alone.
    const auto debts = get_narrative_debt_repository();
    std::vector<std::string> lines;
    // Keyed by debt id, not by text. With overdue debts A and B and soon-due debts B and C, the
    // lines are A, B, C: B keeps its earlier, overdue place, and two different debts with equal
    // descriptions both stay.
    std::set<std::string> seen;
    for (const auto& group :
         {debts->get_overdue(novel_id), debts->get_due_soon(novel_id, chapter, 3)}) {
      for (const auto& debt : group) {
        if (seen.insert(debt.id).second) lines.push_back(debt.description);
      }
    }
    return lines;
  };
  services->style_summary = [](const std::string& novel_id) {
    const auto stored = get_voice_fingerprint_repository()->get_by_novel(novel_id, std::nullopt);
    if (!stored) return std::string();
    // The stored value is written out and parsed again to obtain an `ordered_json`, the type whose
    // address the summary builder is given.
    const Json fingerprint = Json::parse(stored->dump());
    return application::chapter_craft::build_style_summary(&fingerprint);
  };
  services->fact_lock = [](const std::string& novel_id, int chapter) {
    // A new engine is built for each call, with a null first collaborator and a state store over
    // the current database, so nothing held inside the engine carries over between calls.
    const application::chapter_craft::MemoryEngine memory(
        nullptr, get_bible_repository(),
        std::make_shared<persistence::MemoryEngineStateStore>(get_database()));
    return memory.build_fact_lock_section(novel_id, chapter);
  };
  services->entity_memory = [](const std::string& novel_id, int chapter) {
    // The assembler is a temporary that lives for this one call. It takes over the shared pointers
    // gathered here, which keeps the stores alive while the section is built.
    application::chapter_craft::ContextAssemblerSources sources;
    sources.causal_edges = get_causal_edge_repository();
    sources.character_states = get_character_state_repository();
    sources.debts = get_narrative_debt_repository();
    sources.bibles = get_bible_repository();
    sources.story_nodes = get_story_node_repository();
    sources.novels = get_novel_repository();
    sources.storylines = get_storyline_repository();
    return application::chapter_craft::ContextAssembler(std::move(sources))
        .build_active_entity_memory(novel_id, chapter, "");
  };
  services->prop_context = [](const std::string& novel_id, int chapter,
                              const std::vector<std::string>& ids) {
    const auto builder = get_unified_prop_context_builder();
    // Unlike missing novel data, a missing builder is an error, so the node does not mistake it
    // for a chapter without props.
    if (!builder) throw std::runtime_error("道具上下文服务 不可用");
    const auto blocks = builder->build_for_chapter(novel_id, chapter, ids);
    return Json{{"prop_fact_lock", blocks.prop_fact_lock},
                {"prop_suggestions", blocks.prop_suggestions},
                {"prop_warnings", blocks.prop_warnings}};
  };

  services->beats = workflow_beats;
  services->macro_plan = [](const std::string& novel_id, int target) {
    return Json(
        get_continuous_planning_service()->generate_macro_plan(novel_id, target, std::nullopt));
  };
  services->novel_target_chapters = [](const std::string& novel_id) -> std::optional<int> {
    const auto novel = get_novel_repository()->get_by_id(domain::NovelId(novel_id));
    // A target below 1 counts as not set: 0 gives no value, 120 gives 120. Callers that do get a
    // number can therefore rely on it being at least 1.
    if (!novel || novel->target_chapters < 1) return std::nullopt;
    return novel->target_chapters;
  };
  services->scene_director = [] { return get_scene_director_service(); };
  services->prose_discipline = [](bool beat_mode) {
    return application::workflows::build_prose_discipline_block(beat_mode, std::nullopt);
  };

  services->voice_drift = [] { return get_voice_drift_service(); };
  services->tension = [](const std::string& text, int chapter) {
    // Held in a local because the scoring service is a temporary built on a reference to the
    // model. The third scoring argument is fixed at 50.0 for every chapter.
    const auto llm = workflow_llm();
    const auto scores = application::TensionScoringService(*llm).score_chapter(text, chapter, 50.0);
    return dag::TensionScores{scores.plot_tension(), scores.emotional_tension(),
                              scores.pacing_tension(), scores.composite_score()};
  };
  services->anti_ai_scan = [](const std::string& chapter_key, const std::string& text) {
    const auto report = application::audit::get_anti_ai_auditor().scan_chapter(chapter_key, text);
    return Json{{"severity_score", report.metrics.severity_score},
                {"hits", application::audit::hits_json(report.hits)},
                {"recommendations", report.recommendations}};
  };
  services->foreshadowing_statuses = [](const std::string& novel_id) {
    // Covers all entries of the registry, resolved ones included, unlike the waiting list above.
    // There is one text per entry, with repeats kept, so a node can count by status.
    std::vector<std::string> statuses;
    const auto registry =
        get_foreshadowing_repository()->get_by_novel_id(domain::NovelId(novel_id));
    if (registry) {
      for (const auto& entry : registry->foreshadowings())
        statuses.emplace_back(domain::to_text(entry.status()));
    }
    return statuses;
  };
  services->narrative_bundle = [](const std::string& novel_id, const std::string& text,
                                  int chapter) {
    // Unresolved descriptions go into the extraction along with the chapter text. They are
    // gathered before the model is asked for, and a missing model then throws. Of the extraction's
    // result, only the bundle is handed on.
    std::vector<std::string> pending;
    for (const auto& entry : workflow_unresolved(novel_id)) pending.push_back(entry.description());
    const auto llm = workflow_llm();
    return Json(
        application::narrative::llm_chapter_extract_bundle(*llm, text, chapter, pending).bundle);
  };
  // Infers from the stored chapter only; its triples are kept in one
  // transaction by the service.
  services->kg_infer = [](const std::string& novel_id, int chapter) {
    // Starts as an explicit array so that a chapter with no story node, or one that yields no
    // triples, gives `[]` and not JSON null.
    Json triples = Json::array();
    const auto node_id =
        get_knowledge_repository()->find_story_node_id_for_chapter_number(novel_id, chapter);
    // Inference works on a story node id, so a chapter number without a node ends here before the
    // graph service is built.
    if (!node_id) return triples;
    application::KnowledgeGraphService graph(
        *get_triple_repository(), *get_chapter_element_repository(), *get_story_node_repository());
    for (const auto& triple : graph.infer_from_chapter(*node_id))
      triples.push_back(triple.to_dict());
    return triples;
  };
  return services;
}

}  // namespace

std::shared_ptr<const dag::WorkflowNodeServices> get_workflow_node_services() {
  // The key names this cache entry, so it must stay distinct from the keys other providers use.
  // The table is built as mutable and shared as const, which keeps nodes from replacing a callback
  // that others also use.
  return cached<const dag::WorkflowNodeServices>("get_workflow_node_services",
                                                 [] { return build_workflow_node_services(); });
}

void install_workflow_node_services() {
  // Goes through the cached getter instead of building a table, so installed nodes and direct
  // callers of the getter work with the same callbacks.
  dag::install_workflow_node_services(get_workflow_node_services());
}

}  // namespace vellumor::interfaces::providers
