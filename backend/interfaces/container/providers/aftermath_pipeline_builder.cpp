/*
 * Wires the after-chapter pipeline and runs it over stored chapters. The build step fills a set of
 * callables and service pointers; a slot left empty is a step the pipeline skips. Several
 * callables fetch their services again when they run, so those services are not kept between
 * chapters. A digest reads the stored text, marks the model calls as the book's and hands text and
 * micro beats to the pipeline. It runs on the caller's thread, or is queued on the digest pool in
 * a lane named after the book.
 */
#include "interfaces/container/providers/aftermath_pipeline_builder.h"

#include <nlohmann/json.hpp>

#include "application/analysis/chapter_bridge_service.h"
#include "application/analysis/state_application.h"
#include "application/chapter_craft/services/memory/memory_engine.h"
#include "application/knowledge_graph/knowledge_graph_service.h"
#include "application/novels/guardrail_snapshot_store.h"
#include "application/ports/narrative_state_services.h"
#include "application/props/prop_lifecycle_syncer.h"
#include "common/text/unicode.h"
#include "engine/infrastructure/sqlite_trace_store.h"
#include "engine/runtime/analysis/chapter_aftermath_pipeline.h"
#include "engine/runtime/analysis/guardrail_run.h"
#include "infrastructure/llm/trace/trace_context.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_element_repository.h"
#include "infrastructure/persistence/repositories/sqlite_chapter_repository.h"
#include "infrastructure/persistence/repositories/sqlite_story_node_repository.h"
#include "infrastructure/persistence/repositories/sqlite_storyline_repository.h"
#include "infrastructure/persistence/repositories/sqlite_triple_repository.h"
#include "infrastructure/runtime/tasks/task_pool.h"
#include "interfaces/container/app_container.h"
#include "interfaces/container/providers/analysis_providers.h"
#include "interfaces/container/providers/generation_providers.h"
#include "interfaces/container/providers/infrastructure_providers.h"
#include "interfaces/container/providers/kernel_providers.h"
#include "interfaces/container/providers/manuscript_providers.h"
#include "interfaces/container/providers/narrative_state_providers.h"
#include "interfaces/container/providers/narrative_sync_provider.h"
#include "interfaces/container/providers/repository_providers.h"
#include "interfaces/container/providers/world_providers.h"

namespace vellumor::interfaces::providers {

namespace {

using Json = nlohmann::ordered_json;

auto& aftermath_builder_log() {
  static auto log = logging::get_logger("interfaces.container.aftermath");
  return log;
}

// A collaborator that fails to build is left out, as the pipeline allows.
template <typename T, typename Build>
std::shared_ptr<T> optional_part(const char* name, Build build) {
  // A failure derived from std::exception becomes a warning and null, which leaves the pipeline's
  // slot empty; anything else thrown passes through. A build that itself answers null is handed on
  // as it is, without a warning.
  try {
    return build();
  } catch (const std::exception& failure) {
    VLOG_WARN(aftermath_builder_log(), "{} 初始化失败: {}", name, failure.what());
    return nullptr;
  }
}

// The rule triples of the chapter's structure node; nullopt without one.
std::optional<int> infer_chapter_triples(const std::string& novel_id, int chapter_number) {
  auto& db = persistence::get_database();
  // If several chapter nodes carry the same number, the one with the lowest rowid is taken: with
  // rowids 40 and 95 for chapter 12, the triples are inferred from row 40, and from the same row
  // on a repeated run.
  const auto row = db.fetch_one(
      "SELECT id FROM story_nodes WHERE novel_id = ? AND node_type = 'chapter' AND number = ? "
      "ORDER BY rowid LIMIT 1",
      nlohmann::json::array({novel_id, chapter_number}));
  // Nullopt means there was no node to infer from; a node whose inference yields nothing gives 0
  // instead.
  if (!row) return std::nullopt;
  const std::string node_id = (*row)["id"].get<std::string>();
  const auto triples = get_triple_repository();
  const auto elements = get_chapter_element_repository();
  const auto nodes = get_story_node_repository();
  application::KnowledgeGraphService graph(*triples, *elements, *nodes);
  return static_cast<int>(graph.infer_from_chapter(node_id).size());
}

}  // namespace

std::shared_ptr<engine::analysis::ChapterAftermathPipeline> build_chapter_aftermath_pipeline(
    AftermathProcess process) {
  auto& log = aftermath_builder_log();
  const auto llm = get_llm_service();
  if (!llm) throw std::runtime_error("语言模型服务不可用");
  // A check of presence: the pointer is dropped, and the state updater fetches its own for each
  // run.
  if (!get_knowledge_service()) throw std::runtime_error("故事知识服务不可用");

  engine::analysis::AftermathCollaborators parts;
  // The model pointer is captured by value, so the pipeline shares ownership of it and the step
  // stays usable after this function returns.
  parts.bridge = [llm](const std::string& novel_id, int chapter_number,
                       const std::string& content) {
    application::ChapterBridgeService(llm, &persistence::get_database())
        .extract_bridge(novel_id, chapter_number, content);
  };
  parts.narrative_sync = [](const std::string& novel_id, int chapter_number,
                            const std::string& content, const Json* micro_beats) {
    return run_chapter_narrative_sync(novel_id, chapter_number, content, micro_beats);
  };
  // Both processes: the author's saved chapter (after the quiet interval)
  // and each autopilot chapter reach the bible, foreshadowing, timeline and
  // storylines; a text digested again is not applied again.
  parts.chapter_state = [](const std::string& novel_id, int chapter_number,
                           const std::string& content) {
    // Both services are new for this run, and the local pointers keep them, with the stores behind
    // the updater, until apply_once returns; the application object gets them as references.
    const auto extractor = get_state_extractor();
    const auto updater = get_state_updater();
    application::ChapterStateApplication states(*extractor, *updater, persistence::get_database());
    return states.apply_once(novel_id, chapter_number, content);
  };
  // The drift service is built once here and shared by the pipeline's later runs, so a failure now
  // leaves this slot null for the pipeline's whole life.
  parts.voice = optional_part<application::ports::VoiceDriftService>(
      "VoiceDriftService", [] { return get_voice_drift_service(); });
  parts.infer_kg = &infer_chapter_triples;
  // The captured pointer keeps the guardrail alive as long as the callable. With null,
  // parts.guardrail stays unset instead of holding a callable that would dereference null.
  if (const auto guardrail = optional_part<engine::analysis::GuardrailRun>(
          "GuardrailRun", [] { return get_guardrail_run(); })) {
    parts.guardrail = [guardrail](const std::string& novel_id, const std::string& text,
                                  const std::string& goal) {
      return guardrail->run_guardrail_advise_sync(novel_id, text, goal);
    };
  }
  parts.guardrail_snapshot = [](const std::string& novel_id, int chapter_number,
                                const Json& report) {
    application::GuardrailSnapshotReader(persistence::get_database())
        .upsert(novel_id, chapter_number, report);
  };
  parts.trace_store = get_container()->get_trace_store();
  parts.confluence_points = optional_part<persistence::SqliteConfluencePointRepository>(
      "ConfluencePointRepository", [] { return get_confluence_point_repository(); });

  if (process == AftermathProcess::kHttp) {
    // A kernel per run: it reads and writes through repositories and keeps
    // nothing between chapters.
    if (get_character_narrative_kernel()) {
      // The check outside decides whether the step exists at all. The kernel may still be missing
      // at a later run, and the throw then reports that instead of dereferencing null. The
      // snapshot, governance and checkpoint steps below use the same two checks.
      parts.character_reconcile = [](const std::string& novel_id, int chapter_number,
                                     const std::string& content) {
        const auto kernel = get_character_narrative_kernel();
        if (!kernel) throw std::runtime_error("CharacterNarrativeKernel 不可用");
        return kernel->reconcile_after_chapter(novel_id, chapter_number, content);
      };
    }
    if (const auto syncer = get_prop_lifecycle_syncer_safe()) {
      // Unlike the kernel, this one syncer is captured and serves all runs of the pipeline.
      parts.prop_sync = [syncer](const std::string& novel_id, int chapter_number,
                                 const std::string& content) {
        return syncer->sync(novel_id, chapter_number, content);
      };
    }
  }
  // The story's hard state at the chapter's end, on the main line, with the
  // run's flags as its evidence, in both processes: the next chapter's
  // continuity block, the pre-write gate and the evolution panel read the
  // chapter just written, whoever wrote it.
  if (get_evolution_snapshot_service()) {
    parts.evolution_snapshot = [](const std::string& novel_id, int chapter_number,
                                  const std::string& content, const Json& flags) {
      const auto snapshots = get_evolution_snapshot_service();
      if (!snapshots) throw std::runtime_error("EvolutionSnapshotService 不可用");
      const auto snapshot =
          snapshots->build_after_chapter_saved(novel_id, chapter_number, content, "main", flags);
      return Json{{"snapshot_id", snapshot.snapshot_id}, {"status", snapshot.status}};
    };
  }
  // The memory of completed beats and revealed clues learns each stored
  // chapter in both processes (a streamed draft teaches it nothing).
  parts.memory = [](const std::string& novel_id, int chapter_number, const std::string& content) {
    // Looked up for the outline alone, as the text arrives in `content`; a chapter that cannot be
    // found gives an empty outline and the update still goes ahead.
    const auto chapter = get_chapter_repository()->find_by_number_without_text(
        domain::NovelId(novel_id), chapter_number);
    const std::string outline = chapter ? chapter->outline : std::string();
    return get_memory_engine()
        ->update_from_chapter(novel_id, chapter_number, content, outline)
        .to_json();
  };
  // The book's promise, checked after every chapter in both processes.
  if (get_narrative_governance_service()) {
    parts.governance = [](const std::string& novel_id, int chapter_number,
                          const std::string& content, const Json& flags) {
      const auto governance = get_narrative_governance_service();
      if (!governance) throw std::runtime_error("NarrativeGovernanceService 不可用");
      return Json(governance->commit_chapter(novel_id, chapter_number, content, flags).to_dict());
    };
  }
  // A "CHAPTER" checkpoint on the main line after every stored chapter, in
  // both processes; a fresh service per run.
  if (get_unified_checkpoint_service()) {
    parts.worldline_checkpoint = [](const std::string& novel_id, int chapter_number) {
      const auto checkpoints = get_unified_checkpoint_service();
      if (!checkpoints) throw std::runtime_error("UnifiedCheckpointService 不可用");
      // For chapter 12 the request is named "第12章自动快照" and its story state is {"chapter": 12}; the
      // trigger type and the branch are the same for all chapters.
      application::ports::RevisionPointRequest request;
      request.novel_id = novel_id;
      request.trigger_type = "CHAPTER";
      request.name = "第" + std::to_string(chapter_number) + "章自动快照";
      request.branch_name = "main";
      request.story_state = nlohmann::ordered_json{{"chapter", chapter_number}};
      return checkpoints->create_checkpoint(request);
    };
  }

  auto pipeline = std::make_shared<engine::analysis::ChapterAftermathPipeline>(std::move(parts));
  const auto absent = pipeline->absent_collaborators();
  VLOG_INFO(log, "ChapterAftermathPipeline 已就绪（{}）；尚未接入的协作方（对应步骤跳过）：{}",
            process == AftermathProcess::kHttp ? "HTTP 进程" : "审计进程",
            absent.empty() ? std::string("无") : text::join(absent, "、"));
  return pipeline;
}

void digest_stored_chapter(const std::string& novel_id, int chapter_number,
                           const std::string& micro_beats_json) {
  const auto pipeline = get_chapter_aftermath_pipeline();
  if (!pipeline) return;
  // The digest's model calls are the book's: they are listed with its traces
  // and count against its own kept calls, not against calls of no book.
  llm::TraceContext::Options trace;
  trace.novel_id = novel_id;
  // The scope has to be a named object: it lasts until the function returns and so covers the
  // pipeline run, while an unnamed temporary would end at the semicolon.
  llm::TraceScope book_trace(llm::TraceContext::create(std::move(trace)));
  // The text is read now rather than passed in, so a digest that waited in its lane works on what
  // is stored when it starts.
  const auto chapter =
      get_chapter_repository()->find_by_number(domain::NovelId(novel_id), chapter_number);
  if (!chapter || text::is_blank(chapter->content())) return;
  Json beats;
  if (!micro_beats_json.empty()) {
    // Broken JSON yields a discarded value instead of an exception. That, or valid JSON that is
    // not a list, such as {"a": 1}, is turned into null and the run goes on without beats; "[]"
    // still counts as a list and is passed as an empty one.
    beats = Json::parse(micro_beats_json, nullptr, /*allow_exceptions=*/false);
    if (beats.is_discarded() || !beats.is_array()) beats = nullptr;
  }
  const auto flags = pipeline->run_after_chapter_saved(novel_id, chapter_number, chapter->content(),
                                                       beats.is_array() ? &beats : nullptr);
  VLOG_DEBUG(aftermath_builder_log(), "章节后管线完成 novel={} ch={} flags={}", novel_id,
             chapter_number, flags.dump());
}

bool start_stored_chapter_digest(const std::string& novel_id, int chapter_number,
                                 const std::string& failure_text) {
  const auto pool = get_container()->get_digest_pool();
  if (!pool) return false;
  // The job copies its strings, since the caller's references may be gone before it runs. It
  // passes no micro beats, so the default empty string applies.
  return pool->submit_serial(
      [novel_id, chapter_number, failure_text] {
        // Nobody waits for the job, so its errors end here as a warning; the result of
        // submit_serial tells the caller whether the run was accepted, not whether it succeeded.
        try {
          digest_stored_chapter(novel_id, chapter_number);
        } catch (const std::exception& error) {
          VLOG_WARN(aftermath_builder_log(), "{} novel={} ch={}: {}", failure_text, novel_id,
                    chapter_number, error.what());
        }
      },
      after_chapter_lane(novel_id));
}

// For novel id "n7" the lane is "after-chapter:n7": runs of one book share it, while runs of
// different books get different lanes and do not queue behind one another there.
std::string after_chapter_lane(const std::string& novel_id) { return "after-chapter:" + novel_id; }

}  // namespace vellumor::interfaces::providers
