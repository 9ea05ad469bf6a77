/*
 * Picks the next chapter to write and gathers what its beat loop needs: outline, context, voice
 * anchors and beats. prepare_chapter runs the steps in order, and each feeds the next: the wrapped
 * outline goes into context assembly, the context bundle into the split request, and the resulting
 * plan into the beats. chapter_plan settles the split, preferring an adopted answer, then a review
 * still open, then a completed answer, then a new request. Progress and pause details go to the
 * novel's shared record, which chapter_plan reads back on a later pass to resume after a review.
 * Failures in context or planning mostly fall back to a simpler source instead of ending the pass.
 */
#include <algorithm>
#include <utility>

#include "application/ai/invocation/autopilot/autopilot_policy.h"
#include "application/ai/invocation/autopilot/chapter_materializers.h"
#include "application/ai/invocation/contracts/autopilot_contracts.h"
#include "application/ai/invocation/variable_hub_port.h"
#include "application/chapter_craft/dag/plan/outline_planner.h"
#include "application/chapter_craft/services/beat_projection.h"
#include "application/ports/autopilot_services.h"
#include "application/ports/generation_services.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "common/text/whole_message.h"
#include "domain/beats/beat_sheet.h"
#include "domain/novel/novel.h"
#include "engine/runtime/autopilot/daemon_host.h"
#include "engine/runtime/autopilot/legacy_writing_internal.h"
#include "engine/runtime/autopilot/legacy_writing_rules.h"
#include "infrastructure/logging/autopilot_log_ring.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/repositories/autopilot_reads.h"

namespace vellumor::engine::autopilot::legacy {

namespace {

using Json = nlohmann::ordered_json;
using application::chapter_craft::ChapterExecutionPlan;
using domain::AutopilotStatus;
using domain::NovelStage;

// Used both to request the split and to look up its completed answer. The two uses must keep the
// same value, or an earlier split is not found again.
constexpr char kPartitionOperation[] = "autopilot.outline.partition";
constexpr char kPartitionNode[] = "outline-beat-partition";
// Shared by the workflow's fallback bundle and by the context builder, so both degraded routes ask
// for context under the same number.
constexpr int kFallbackContextTokens = 20000;

auto prepare_log() {
  static auto log = logging::get_logger(logging::kAutopilotDaemonLogger);
  return log;
}

// Callers add further fields to the returned object before publishing it, so step and label reach
// the shared record in the same update as those fields.
Json substep(const char* step, const std::string& label) {
  return Json{{"writing_substep", step}, {"writing_substep_label", label}};
}

// A missing or null entry gives an empty string. Strings are returned as they are, because dump()
// would put JSON quotes around them; other kinds are returned as their JSON text.
std::string bundle_text(const Json& bundle, const char* key) {
  const auto found = bundle.find(key);
  if (found == bundle.end() || found->is_null()) return "";
  return found->is_string() ? found->get<std::string>() : found->dump();
}

// Zero stands for no bundle, no count or a count that is not a number. A fractional count is cut
// to its whole part, so 1200.7 gives 1200.
int bundle_tokens(const std::optional<Json>& bundle) {
  if (!bundle) return 0;
  const auto found = bundle->find("context_tokens");
  return found != bundle->end() && found->is_number() ? found->get<int>() : 0;
}

// Statuses that make chapter_plan park the chapter and end the pass. "blocked" is handled like the
// waiting ones, so it does not lead to the deterministic plan.
bool is_review_status(const std::string& status) {
  return status == "awaiting_pre_call_review" || status == "awaiting_acceptance" ||
         status == "awaiting_commit" || status == "blocked";
}

// Builds the plan with the model switched off, from the outline and, when there is one, the beat
// sheet. Both the fallback inside chapter_plan and the one after its exceptions come here.
ChapterExecutionPlan deterministic_plan(const std::string& outline, int target_words,
                                        const std::string& novel_id, int chapter_number,
                                        const std::optional<Json>& beat_sheet_plan,
                                        const char* label) {
  application::chapter_craft::PlanRequest request;
  // The target is clamped for this request alone; chapter.target_words keeps its value and reaches
  // the adopted-plan builder and the beat magnifier unclamped.
  request.target_chapter_words =
      std::clamp(target_words, application::chapter_craft::kMinTargetChapterWords,
                 application::chapter_craft::kMaxTargetChapterWords);
  request.novel_id = novel_id;
  request.chapter_number = chapter_number;
  request.beat_sheet_json = beat_sheet_plan;
  // The label differs by caller, which lets a plan made after an unusable answer be told from one
  // made after an exception.
  request.decomposition_label = label;
  request.use_llm = false;
  return application::chapter_craft::build_chapter_execution_plan_sync(outline, request);
}

// The plan of this chapter's completed split asked for the same outline;
// nullopt when there is none or its answer holds no JSON object. A failed
// read only means the split is asked for again.
std::optional<ChapterExecutionPlan> completed_partition(DaemonHost& host,
                                                        const std::string& novel_id,
                                                        const PreparedChapter& chapter,
                                                        const std::string& hash) {
  try {
    const std::optional<std::string> answer =
        persistence::AutopilotReads(host.read_database())
            .accepted_chapter_answer(kPartitionOperation, novel_id, chapter.chapter_number, hash);
    if (!answer || text::is_blank(*answer)) return std::nullopt;
    // With exceptions turned off, malformed text yields a discarded value, which is not an object.
    // Broken JSON and valid JSON of another kind, such as [1], therefore end the same way.
    const Json parsed = Json::parse(*answer, nullptr, false);
    if (!parsed.is_object()) return std::nullopt;
    // The answer is looked up by operation, novel, chapter and outline hash, not by word target. A
    // changed target still reuses the split, and the plan is rebuilt here with the current number.
    return build_adopted_chapter_plan(parsed, chapter.outline, chapter.target_words, novel_id,
                                      chapter.chapter_number);
  } catch (const std::exception& error) {
    VLOG_DEBUG(prepare_log(), "[{}] 读取本章已完成的拆分失败（重新请求）: {}", novel_id,
               text::error_text(error));
    return std::nullopt;
  }
}

// The chapter's plan: adopted, requested or deterministic; nullopt
// with `paused` set when the pass ends waiting for the author.
std::optional<ChapterExecutionPlan> chapter_plan(DaemonHost& host, domain::Novel& novel,
                                                 const PreparedChapter& chapter,
                                                 const std::optional<Json>& beat_sheet_plan,
                                                 bool& paused) {
  auto log = prepare_log();
  const std::string novel_id = novel.novel_id.value();
  const int number = chapter.chapter_number;
  // A local copy, read once. The iterators taken from it below stay valid while the shared record
  // itself is being updated.
  const Json record = host.shared_record(novel_id);
  const auto pending = record.find("autopilot_pending_chapter_plan");
  const auto pending_number = record.find("autopilot_pending_chapter_number");
  // The stored chapter number may be a string or an integer, so "12" and 12 both match chapter 12.
  // Other kinds become an empty string, which matches no chapter, as does the empty value written
  // once a plan is consumed.
  const auto number_text = [](const Json& value) {
    return value.is_string()           ? value.get<std::string>()
           : value.is_number_integer() ? std::to_string(value.get<long long>())
                                       : "";
  };
  // The number has to match as well: a plan adopted for chapter 7 is passed over while chapter 8
  // is being prepared.
  if (pending != record.end() && pending->is_object() && !pending->empty() &&
      pending_number != record.end() && number_text(*pending_number) == std::to_string(number)) {
    // Built before the pending fields are cleared. If this throws, the adopted answer stays in the
    // record and the caller falls back to a deterministic plan.
    ChapterExecutionPlan plan = build_adopted_chapter_plan(*pending, chapter.outline,
                                                           chapter.target_words, novel_id, number);
    host.update_shared_state(novel_id, Json{{"autopilot_pending_chapter_plan", Json::object()},
                                            {"autopilot_pending_chapter_number", ""},
                                            {"writing_substep", "outline_planning"},
                                            {"writing_substep_label", "章前规划 · 已采纳"}});
    VLOG_INFO(log, "[{}] ✓ 章前规划使用已采纳 AI Invocation 结果（第 {} 章）", novel_id, number);
    novel.current_stage = NovelStage::kWriting;
    // Ends the review that led here. Were the flag and the session id left set, the waiting check
    // below would park the chapter on the next pass, since the pending plan has already been
    // cleared.
    host.update_shared_state(novel_id, Json{{"current_stage", "writing"},
                                            {"requires_ai_review", false},
                                            {"active_invocation_session_id", ""},
                                            {"active_invocation_operation", ""},
                                            {"active_invocation_node_key", ""},
                                            {"active_invocation_policy", ""},
                                            {"active_invocation_status", "completed"},
                                            {"autopilot_pause_reason", ""}});
    return plan;
  }
  const std::string waiting_session = record.value("active_invocation_session_id", std::string());
  // Both the flag and a session id are needed. A flag without a session gives nothing to wait for,
  // so the code goes on to reuse or request a split.
  if (record.value("requires_ai_review", false) && !waiting_session.empty()) {
    VLOG_INFO(log, "[{}] 章前规划已有待处理 invocation session={}，等待面板处理", novel_id,
              waiting_session);
    // The stage is paused while the status stays running, which marks a wait for the author. The
    // gate block in prepare_chapter sets the status to stopped instead.
    novel.current_stage = NovelStage::kPausedForReview;
    novel.autopilot_status = AutopilotStatus::kRunning;
    host.flush_novel(novel);
    paused = true;
    return std::nullopt;
  }

  // A chapter takes several passes (a stop, a short draft, a restart from
  // its first beat). Its split is asked for once per outline: asking again
  // would cost a model call or another review, and a new split would no
  // longer match the beat position the chapter's draft was written to.
  const std::string hash = outline_hash(chapter.outline);
  // Comes after the pending and waiting checks, so an answer just adopted, or one still under
  // review, takes precedence over an earlier completed split.
  if (std::optional<ChapterExecutionPlan> reused =
          completed_partition(host, novel_id, chapter, hash)) {
    VLOG_INFO(log, "[{}] ✓ 章前规划沿用本章已完成的拆分（第 {} 章，大纲未变）", novel_id, number);
    host.update_shared_state(novel_id, substep("outline_planning", "章前规划 · 已采纳"));
    return reused;
  }

  VLOG_INFO(log, "[{}] 📑 章前规划开始（autopilot invocation / outline-beat-partition）第 {} 章",
            novel_id, number);
  // Published before the request, because the record should show this step while the request is
  // under way. The empty beat fields replace values from an earlier plan.
  Json waiting = substep("outline_planning", "章前规划 · AI 请求面板");
  waiting["current_chapter_number"] = number;
  waiting["context_tokens"] = chapter.context_tokens;
  waiting["planned_micro_beats"] = Json::array();
  waiting["outline_plan_mode"] = "";
  waiting["total_beats"] = 0;
  host.update_shared_state(novel_id, waiting);

  auto orchestrator = host.get_or_create_autopilot_orchestrator();
  application::invocation::ensure_autopilot_outline_partition_contract();
  // For novel n1 and chapter 3 the key is "novel_id:n1|chapter_number:3", which keeps the chapters
  // of one novel apart.
  const std::string context_key =
      "novel_id:" + novel_id + "|chapter_number:" + std::to_string(number);
  // Without a bundle the materializer gets an empty object, so the split can still be requested
  // from the outline and word target. The bundle is converted from ordered to plain JSON for this
  // call.
  const nlohmann::json materialized =
      application::invocation::ChapterContextMaterializer::materialize(
          chapter.bundle ? nlohmann::json(*chapter.bundle) : nlohmann::json::object(),
          chapter.outline, chapter.target_words, &application::invocation::variable_hub_port(),
          context_key, kPartitionNode);
  const Json hint = Json(materialized.value("runtime.continuity_hint", nlohmann::json("")));
  // The same object goes into the intent and into the policy resolution, so both see one novel and
  // chapter.
  const Json context{{"novel_id", novel_id}, {"chapter_number", number}};
  pipeline::AutopilotInvocationIntent intent;
  intent.novel_id = novel_id;
  intent.stage = "planning";
  intent.operation = kPartitionOperation;
  intent.node_key = kPartitionNode;
  intent.context = context;
  intent.continuation_handler_key = "autopilot_outline_partition";
  // The novel's auto-approve mode is an input here, so the hint sent with the request depends on
  // it.
  intent.policy_hint = application::invocation::resolve_autopilot_policy(
      kPartitionOperation, kPartitionNode,
      application::invocation::AutopilotPolicyNovel{novel.auto_approve_mode}, std::nullopt,
      context);
  // Carries the hash that completed_partition searches with, tying the request to the exact
  // outline it was made from.
  intent.metadata = Json{{"source", "legacy_writing_delegate"},
                         {"beat_sheet_present", beat_sheet_plan.has_value()},
                         {"source_outline_hash", hash}};
  // Outline, word target and continuity hint are each given under a plain and a dotted name.
  // Change both entries of a pair together so they keep the same value.
  intent.explicit_variables = Json{
      {"outline", chapter.outline},
      {"target_chapter_words", chapter.target_words},
      {"materialized.chapter.generation_context",
       Json(materialized.value("materialized.chapter.generation_context", nlohmann::json("")))},
      {"chapter.outline", chapter.outline},
      {"chapter.target_words", chapter.target_words},
      {"continuity_hint", hint},
      {"runtime.continuity_hint", hint}};
  const pipeline::AutopilotInvocationOutcome outcome = orchestrator->request(intent);
  if (is_review_status(outcome.status)) {
    // Stores the session and the review flag that the waiting check reads, so a later pass waits
    // on this session instead of opening a second one. An empty pause reason is replaced by
    // "awaiting_ai_review".
    host.update_shared_state(
        novel_id, Json{{"active_invocation_session_id", outcome.session_id},
                       {"active_invocation_operation", outcome.operation},
                       {"active_invocation_node_key", outcome.node_key},
                       {"active_invocation_status", outcome.status},
                       {"active_invocation_policy", "AUTOPILOT_PAUSE"},
                       {"requires_ai_review", true},
                       {"autopilot_pause_reason", outcome.autopilot_pause_reason.empty()
                                                      ? std::string("awaiting_ai_review")
                                                      : outcome.autopilot_pause_reason}});
    novel.current_stage = NovelStage::kPausedForReview;
    novel.autopilot_status = AutopilotStatus::kRunning;
    host.flush_novel(novel);
    paused = true;
    return std::nullopt;
  }
  // A completed status is not enough: the content must also parse to a JSON object. Blank text,
  // other JSON and the remaining statuses, such as a failure, fall through to the deterministic
  // plan.
  if (outcome.status == "completed" && !text::is_blank(outcome.accepted_content)) {
    const Json parsed = Json::parse(outcome.accepted_content, nullptr, false);
    if (parsed.is_object()) {
      return build_adopted_chapter_plan(parsed, chapter.outline, chapter.target_words, novel_id,
                                        number);
    }
  }
  return deterministic_plan(chapter.outline, chapter.target_words, novel_id, number,
                            beat_sheet_plan, "autopilot_outline_partition_direct_fallback");
}

}  // namespace

// Changes novel in place, so the caller must go on with the object it passed in. The
// missing-volume exit, the gate block and the review pauses also flush it here; the chapter-limit
// and act-planning exits just set its fields. The running check is repeated after the slow stages
// so that a stop by the user takes effect between them.
std::optional<PreparedChapter> prepare_chapter(DaemonHost& host, domain::Novel& novel,
                                               const LegacyWritingServices& services) {
  auto log = prepare_log();
  const std::string novel_id = novel.novel_id.value();
  if (!host.is_still_running(novel)) return std::nullopt;

  try {
    // Checked ahead of the chapter search: with no volume there is no structure to write in, so
    // act, chapter and beat positions go back to zero along with the stage.
    if (!persistence::AutopilotReads(host.read_database()).has_volume_node(novel_id)) {
      VLOG_WARN(log, "[{}] 无卷节点（结构可能被清空），写作阶段立即回到宏观规划", novel_id);
      novel.current_stage = NovelStage::kMacroPlanning;
      novel.current_act = 0;
      novel.current_chapter_in_act = 0;
      novel.current_beat_index = 0;
      Json fields = substep("macro_planning", "宏观规划");
      fields["current_stage"] = "macro_planning";
      host.update_shared_state(novel_id, fields);
      host.flush_novel(novel);
      return std::nullopt;
    }
  } catch (const std::exception& error) {
    // A failed probe is not taken as a missing volume. Treating it as one would reset the novel's
    // position because of a read error.
    VLOG_DEBUG(log, "[{}] 写作前结构探测失败（忽略）: {}", novel_id, error.what());
  }

  const int target_chapters = novel.target_chapters > 0 ? novel.target_chapters : 50;
  // Tested before the protective limit, and the order matters when both are reached: with 30
  // chapters written, a target of 30 and a limit of 30, the novel ends as completed, not as
  // paused.
  if (novel.current_auto_chapters >= target_chapters) {
    VLOG_INFO(log, "[{}] 已达到目标章节数 {} 章，全托管完成", novel_id, target_chapters);
    novel.autopilot_status = AutopilotStatus::kStopped;
    novel.current_stage = NovelStage::kCompleted;
    return std::nullopt;
  }
  if (novel.current_auto_chapters >= novel.max_auto_chapters) {
    VLOG_INFO(log, "[{}] 已达保护上限 {} 章，自动暂停", novel_id, novel.max_auto_chapters);
    novel.autopilot_status = AutopilotStatus::kStopped;
    novel.current_stage = NovelStage::kPausedForReview;
    return std::nullopt;
  }

  const bool buffer = is_buffer_chapter(novel.last_chapter_tension);
  if (buffer)
    VLOG_INFO(log, "[{}] 上章张力≥80（raw={}），触发余韵章", novel_id, novel.last_chapter_tension);

  const std::optional<domain::StoryNode> node = host.find_next_unwritten_chapter(novel);
  if (!node) {
    // Having no chapter to write has two meanings. A fully written act moves on to the next one,
    // while an act that still lacks chapter nodes keeps its number and is planned again.
    if (host.current_act_fully_written(novel)) {
      // The act counter is one behind the number shown: going from 0 to 1 logs act 2.
      novel.current_act += 1;
      novel.current_chapter_in_act = 0;
      novel.current_stage = NovelStage::kActPlanning;
      VLOG_INFO(log, "[{}] 当前幕已完成，进入第 {} 幕规划", novel_id, novel.current_act + 1);
    } else {
      novel.current_stage = NovelStage::kActPlanning;
      VLOG_INFO(log, "[{}] 找不到下一章节点，进入幕级规划创建章节", novel_id);
    }
    return std::nullopt;
  }

  PreparedChapter chapter(*node);
  chapter.chapter_number = node->number;
  chapter.target_words = novel.target_words_per_chapter > 0
                             ? novel.target_words_per_chapter
                             : domain::Novel::kDefaultTargetWordsPerChapter;
  const int number = chapter.chapter_number;
  host.sync_novel_current_act_from_chapter_number(novel, number);

  std::string outline = chapter_outline_text(node->outline, node->description, node->title);
  // The callback is optional. The outline is assigned last inside the try, so a failed read leaves
  // the plain outline in use.
  if (services.knowledge_beat_sections) {
    try {
      const auto sections =
          usable_beat_sections(services.knowledge_beat_sections(novel_id, number));
      const std::string wrapped = wrap_with_beat_sections(outline, sections);
      // An unchanged text means no section was merged, so the merge is logged just when it took
      // place.
      if (wrapped != outline) {
        outline = wrapped;
        VLOG_INFO(log, "[{}] 已合并第{}章分章叙事节拍（{}条）", novel_id, number, sections.size());
      }
    } catch (const std::exception& error) {
      VLOG_WARN(log, "[{}] 读取分章叙事失败，使用原始大纲：{}", novel_id, text::error_text(error));
    }
  }
  // Applied after the beat sections, so the buffer wrapper encloses them too.
  if (buffer) outline = wrap_as_buffer_chapter(outline);
  // Final from here on. The split's hash covers this wrapped text, so a change in the sections or
  // in the buffer decision also calls for a new split.
  chapter.outline = outline;

  VLOG_INFO(log, "[{}] 开始写第 {} 章：{}...", novel_id, number, text::head(outline, 60));
  VLOG_INFO(log, "[{}]    进度: {}/{} 章（目标 {} 字/章）", novel_id, novel.current_auto_chapters,
            target_chapters, chapter.target_words);
  {
    // Clears the previous plan's beats from the record before the slow steps, so they are not
    // shown against the new chapter number.
    Json fields = substep("chapter_found", "章节定位");
    fields["current_chapter_number"] = number;
    fields["planned_micro_beats"] = Json::array();
    fields["outline_plan_mode"] = "";
    fields["total_beats"] = 0;
    host.update_shared_state(novel_id, fields);
  }

  if (!host.is_still_running(novel)) {
    VLOG_INFO(log, "[{}] 用户已停止，跳过本章（上下文组装前）", novel_id);
    return std::nullopt;
  }

  const std::optional<domain::BeatSheet> beat_sheet =
      host.get_beat_sheet_for_chapter(novel_id, number);
  if (beat_sheet)
    VLOG_INFO(log, "[{}] 使用规划阶段的 BeatSheet：{} 个场景", novel_id, beat_sheet->scenes.size());
  {
    Json fields = substep("context_assembly", "组装上下文");
    fields["current_chapter_number"] = number;
    host.update_shared_state(novel_id, fields);
  }

  // No factory, or a factory returning null, leaves the workflow empty; context then comes from
  // the context builder, if there is one.
  chapter.workflow = services.make_workflow ? services.make_workflow() : nullptr;
  if (chapter.workflow) {
    try {
      chapter.bundle = chapter.workflow->prepare_chapter_generation(novel_id, number, outline,
                                                                    std::nullopt, false);
      chapter.context = bundle_text(*chapter.bundle, "context");
      VLOG_INFO(log, "[{}]    上下文（workflow）: {} 字符, 约 {} tokens", novel_id,
                text::code_point_length(chapter.context), bundle_tokens(chapter.bundle));
    } catch (const std::exception& error) {
      const std::string message = text::error_text(error);
      const std::string prefix = "evolution_gate_blocked:";
      // The message prefix is what separates a deliberate block from an ordinary failure.
      // "evolution_gate_blocked: x" stops the novel with reason "x"; other messages go on to the
      // fallback bundle.
      if (text::starts_with(message, prefix)) {
        const std::string reason = text::strip(message.substr(prefix.size()));
        VLOG_WARN(log, "[{}] EvolutionGate blocking，第 {} 章暂停托管写作：{}", novel_id, number,
                  reason);
        novel.current_stage = NovelStage::kPausedForReview;
        novel.autopilot_status = AutopilotStatus::kStopped;
        Json fields = substep("evolution_gate_blocked", "故事演进 Gate 阻断");
        fields["current_stage"] = "paused_for_review";
        fields["evolution_gate_message"] = reason;
        host.update_shared_state(novel_id, fields);
        host.flush_novel(novel);
        return std::nullopt;
      }
      VLOG_WARN(log, "prepare_chapter_generation 失败，尝试降级：{}", message);
      try {
        chapter.bundle = chapter.workflow->build_fallback_chapter_bundle(
            novel_id, number, outline, std::nullopt, kFallbackContextTokens);
        chapter.context = bundle_text(*chapter.bundle, "context");
      } catch (const std::exception& fallback_error) {
        VLOG_WARN(log, "降级失败：{}", text::error_text(fallback_error));
        // An empty bundle is the signal for the next block to try the context builder.
        chapter.bundle.reset();
      }
    }
  }
  // Reached without a bundle, either because there is no workflow or because both of its attempts
  // failed. If this fails as well, the chapter goes on with an empty context.
  if (!chapter.bundle && services.context_builder) {
    try {
      chapter.context = services.context_builder->build_context(novel_id, number, outline,
                                                                kFallbackContextTokens);
    } catch (const std::exception& error) {
      VLOG_WARN(log, "ContextBuilder.build_context 失败：{}", text::error_text(error));
      chapter.context.clear();
    }
  }
  // Stays 0 when the context came from the context builder, since the count is read from the
  // bundle.
  chapter.context_tokens = bundle_tokens(chapter.bundle);
  // Worked out after the fallbacks, so a fallback bundle counts the same as a regular one.
  chapter.workflow_path = chapter.workflow && chapter.bundle;

  if (!host.is_still_running(novel)) {
    VLOG_INFO(log, "[{}] 用户已停止（上下文组装后）", novel_id);
    return std::nullopt;
  }

  // Anchors come from the same source as the context. A failure in the builder leaves them empty
  // and does not end the pass.
  if (chapter.bundle) {
    chapter.voice_anchors = bundle_text(*chapter.bundle, "voice_anchors");
  } else if (services.context_builder) {
    try {
      chapter.voice_anchors = services.context_builder->build_voice_anchor_system_section(novel_id);
    } catch (const std::exception&) {
      chapter.voice_anchors.clear();
    }
  }

  std::string plan_mode;
  Json planned = Json::array();
  // Planning and magnifying both depend on the context builder. Without it the beats stay empty
  // and the chapter is still returned, even when a bundle exists.
  if (services.context_builder) {
    const std::optional<Json> beat_sheet_plan =
        application::chapter_craft::beat_sheet_to_plan_json(beat_sheet ? &*beat_sheet : nullptr);
    std::optional<ChapterExecutionPlan> plan;
    try {
      bool paused = false;
      plan = chapter_plan(host, novel, chapter, beat_sheet_plan, paused);
      // The flag tells a wait for review from a missing plan; after a pause the pass has to end
      // without falling back, or the chapter would be written before the author decides.
      if (paused) return std::nullopt;
    } catch (const std::exception& error) {
      VLOG_WARN(log, "[{}] 章前执行计划（拆节拍）失败，降级为同步 ChapterExecutionPlan：{}",
                novel_id, text::error_text(error));
      try {
        // Second attempt, without a model. If it also throws, plan stays empty and the beats are
        // made from the outline and word target alone.
        plan = deterministic_plan(outline, chapter.target_words, novel_id, number, beat_sheet_plan,
                                  "legacy_writing_sync_fallback");
      } catch (const std::exception& sync_error) {
        VLOG_ERROR(log, "[{}] 同步 ChapterExecutionPlan 构建失败: {}", novel_id,
                   text::error_text(sync_error));
      }
    }
    application::ports::MagnifyRequest request;
    request.chapter_number = number;
    request.outline = outline;
    request.target_chapter_words = chapter.target_words;
    // Points into the local plan, which outlives the call below. A plan without atoms is passed as
    // null, the same as no plan.
    request.execution_plan = plan && !plan->atoms.empty() ? &*plan : nullptr;
    chapter.beats = services.context_builder->magnify_outline_to_beats(request);
    if (plan) {
      const auto mode = plan->provenance.find("mode");
      // A missing or null mode leaves plan_mode empty: the log then says "unknown", while the
      // shared record receives the empty string.
      if (mode != plan->provenance.end() && !mode->is_null()) {
        plan_mode = mode->is_string() ? mode->get<std::string>() : mode->dump();
      }
    }
    planned = application::chapter_craft::planned_micro_beats_from_beats(chapter.beats);
    VLOG_INFO(log, "[{}] ✓ 章前规划完成 mode={} → {} 个指挥器节拍（第 {} 章）", novel_id,
              plan_mode.empty() ? "unknown" : plan_mode, chapter.beats.size(), number);
  }

  // Replaces the zeros published when the chapter was found with the real beat count, plan mode
  // and token count. Without a context builder, the count stays 0 and the list empty.
  Json fields =
      substep("beat_magnification", "节拍拆分（" + std::to_string(chapter.beats.size()) + "个）");
  fields["total_beats"] = chapter.beats.size();
  fields["planned_micro_beats"] = planned;
  fields["outline_plan_mode"] = plan_mode;
  fields["context_tokens"] = chapter.context_tokens;
  host.update_shared_state(novel_id, fields);

  // Last chance to stop before the beat loop. The beats are already in the shared record by now,
  // but the prepared chapter is dropped.
  if (!host.is_still_running(novel)) {
    VLOG_INFO(log, "[{}] 用户已停止（节拍拆分后）", novel_id);
    return std::nullopt;
  }
  return chapter;
}

}  // namespace vellumor::engine::autopilot::legacy
