/*
 * Plans a book in two stages: run_macro_planning gets the structure tree for the whole book, and
 * run_act_planning fills the next act with chapter nodes. Both take a plan parked in the host's
 * shared record if it fits, else pause on an open session, else ask the model through the
 * orchestrator. A returned plan is checked for language and for a stop request before it is
 * written to the tree. The novel's current_stage then moves to review, to the next stage, or back
 * to macro planning. PlanningStageSteps routes these two steps here and passes the rest on.
 */
#include "engine/runtime/autopilot/planning_stages.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "application/ai/invocation/autopilot/autopilot_policy.h"
#include "application/ai/invocation/contracts/autopilot_contracts.h"
#include "application/ai/invocation/variable_hub_port.h"
#include "application/planning/continuous_planning_service.h"
#include "application/planning/plan_language.h"
#include "application/planning/structure_params.h"
#include "domain/novel/novel.h"
#include "domain/ports/prompt.h"
#include "domain/structure/story_node.h"
#include "domain/structure/story_node_repository.h"
#include "engine/runtime/autopilot/daemon_host.h"
#include "engine/runtime/autopilot/invocation_gate.h"
#include "engine/runtime/autopilot/stage_failure.h"
#include "infrastructure/llm/generation_profiles.h"
#include "infrastructure/logging/autopilot_log_ring.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::engine::autopilot {
namespace {

using Json = nlohmann::ordered_json;
using domain::NodeType;
using domain::NovelStage;
using domain::StoryNode;

constexpr const char* kMacroOperation = "autopilot.macro.plan";
constexpr const char* kMacroNode = "planning-quick-macro";
constexpr const char* kActOperation = "autopilot.act.plan";
constexpr const char* kActNode = "planning-act";
constexpr const char* kNoCharacters = "（暂无角色设定）";

auto planning_stage_log() {
  static auto log = logging::get_logger(logging::kAutopilotDaemonLogger);
  return log;
}

// The cast is unchecked, so the dependency must really hold a ContinuousPlanningService. A missing
// one throws, which leaves the stage as it was.
application::ContinuousPlanningService& planning_service_of(DaemonHost& host) {
  auto* service = static_cast<application::ContinuousPlanningService*>(
      host.dependencies().planning_service.get());
  if (!service) throw std::runtime_error("autopilot planning service unavailable");
  return *service;
}

domain::StoryNodeRepository& node_repository(DaemonHost& host) {
  if (!host.dependencies().story_node_repo)
    throw std::runtime_error("autopilot story node repository unavailable");
  return *host.dependencies().story_node_repo;
}

// Missing and non-text members both read as "", so callers can compare the result without checking
// types.
std::string record_text(const Json& record, const char* key) {
  const auto found = record.find(key);
  return found != record.end() && found->is_string() ? found->get<std::string>() : "";
}

// Needs both a session id and a flag that is literally true. An id left behind with the flag
// missing or false doesn't block a new request.
bool session_still_open(const Json& record) {
  const auto active = record.find("has_active_invocation");
  return !record_text(record, "active_invocation_session_id").empty() && active != record.end() &&
         active->is_boolean() && active->get<bool>();
}

// The record's pending members cleared with the invocation fields.
Json consumed(std::initializer_list<const char*> pending_keys, const Json& extra = Json::object()) {
  // The pending keys are set to null, which the readers below don't accept as a parked plan, since
  // they ask for an array or an object. `extra` is merged last and so wins over the cleared
  // members.
  Json fields(application::invocation::cleared_autopilot_invocation_members());
  for (const char* key : pending_keys) fields[key] = nullptr;
  fields.update(extra);
  return fields;
}

// Follows commit, result and continuation inside the payload down to the object under `key`. An
// empty object means the call left no such continuation; for an act this ends as a failure for
// want of chapters.
Json continuation_entry(const pipeline::AutopilotInvocationOutcome& outcome, const char* key) {
  const Json& payload = outcome.payload;
  if (!payload.is_object() || !payload.contains("commit") || !payload["commit"].is_object())
    return Json::object();
  const Json& result = payload["commit"]["result"];
  if (!result.is_object() || !result.contains("continuation")) return Json::object();
  const Json& continuation = result["continuation"];
  if (!continuation.is_object() || !continuation.contains(key) || !continuation[key].is_object())
    return Json::object();
  return continuation[key];
}

// The token limit and temperature are always passed; model and response format are left out when
// the profile doesn't set them, rather than sent empty.
Json profile_config(const char* profile) {
  const domain::GenerationConfig config = llm::generation_config_from_profile(profile);
  Json map{{"max_tokens", config.max_tokens}, {"temperature", config.temperature}};
  if (!config.model.empty()) map["model"] = config.model;
  if (config.response_format) map["response_format"] = *config.response_format;
  return map;
}

// Here the value type comes before the source, while HubInput takes them the other way round. Both
// are plain text, so a mix-up would still compile.
void write_planning_input(const std::string& key, const Json& value, const std::string& context_key,
                          const char* value_type, const char* source,
                          const std::string& display_name) {
  write_hub_input(
      HubInput{key, value, context_key, source, value_type, "novel", "planning", display_name});
}

domain::InvocationPolicy policy_for(const domain::Novel& novel, const char* operation,
                                    const char* node, const Json& context) {
  return application::invocation::resolve_autopilot_policy(
      operation, node, application::invocation::AutopilotPolicyNovel{novel.auto_approve_mode},
      std::nullopt, context);
}

// The bible values the macro contract binds from the Hub, passed explicitly
// where the Hub holds none: a book started before its characters or setup
// were written would otherwise end "blocked" before any model call. Values
// in the Hub still win.
Json macro_fallback_variables(const domain::InvocationDefinition& definition, const Json& computed,
                              const Json& context) {
  // Resolved once before the loop writes anything, so the plan shows what the Hub holds by itself
  // and not the fallbacks added below.
  const domain::VariablePlan plan = application::invocation::variable_hub_port().resolve(
      definition, domain::JsonMap::object(), domain::JsonMap(context), std::nullopt);
  Json explicit_values = Json::object();
  for (const char* alias : {"premise", "target_chapters", "characters", "worldview"}) {
    const bool missing = std::find(plan.required_missing.begin(), plan.required_missing.end(),
                                   alias) != plan.required_missing.end();
    // An alias can be resolved and still be useless: null, "" and an empty array count as empty. A
    // number does not, not even 0.
    const auto raw = plan.raw_aliases.find(alias);
    const bool empty = raw == plan.raw_aliases.end() || raw->is_null() ||
                       (raw->is_string() && raw->get<std::string>().empty()) ||
                       (raw->is_array() && raw->empty());
    if (!missing && !empty) continue;
    // An alias the planning service did not compute becomes an empty string. For characters that
    // is replaced by a text saying none are set yet, so the prompt variable isn't blank.
    Json value = computed.contains(alias) ? computed[alias] : Json("");
    if (std::string(alias) == "characters" &&
        (value.is_null() || (value.is_string() && value.get<std::string>().empty()))) {
      value = kNoCharacters;
    }
    explicit_values[alias] = value;
    // Also into the Hub, so that a session resumed from the AI request panel
    // (which resolves from the Hub alone) finds it too.
    for (const domain::VariableBinding& binding : plan.bindings) {
      // Bindings without a variable key have no place in the Hub to be written to; the value still
      // reaches the request through the explicit variables.
      if (binding.alias != alias || binding.variable_key.empty()) continue;
      write_planning_input(
          binding.variable_key, value, "novel_id:" + context["novel_id"].get<std::string>(),
          value.is_number_integer() ? "integer" : "string", kMacroNode, binding.alias);
    }
  }
  return explicit_values;
}

// Gathers the variables, writes the recommended sizes to the Hub, fills the gaps and sends the
// request. It doesn't judge the outcome: run_macro_planning must check it for failure and for a
// pause before reading the plan.
pipeline::AutopilotInvocationOutcome request_macro_plan(DaemonHost& host,
                                                        const domain::Novel& novel, int target) {
  const std::string novel_id = novel.novel_id.value();
  auto& service = planning_service_of(host);
  const Json bible = service.get_bible_context(novel_id);
  const Json variables = service.build_quick_macro_variables(bible, target);
  // Needed before the fallbacks, which look up the variable keys through the bindings resolved
  // from this definition.
  const domain::InvocationDefinition definition =
      application::invocation::ensure_autopilot_macro_plan_contract();
  const std::string context_key = "novel_id:" + novel_id;
  const std::pair<const char*, const char*> inputs[] = {
      {"planning_depth", "string"},        {"rec_parts", "integer"},
      {"rec_volumes_per_part", "integer"}, {"rec_acts_per_volume", "integer"},
      {"rec_chapters_per_act", "integer"}, {"total_recommended_acts", "integer"}};
  const std::string prefix = "novel.planning.macro.";
  for (const auto& [alias, value_type] : inputs) {
    if (!variables.contains(alias)) continue;
    // One alias is renamed: "planning_depth" goes to "novel.planning.macro.depth", while
    // "rec_parts" keeps its name as "novel.planning.macro.rec_parts".
    const std::string key =
        std::string(alias) == "planning_depth" ? prefix + "depth" : prefix + alias;
    write_planning_input(key, variables[alias], context_key, value_type, kMacroNode, alias);
  }
  const Json context{{"novel_id", novel_id}, {"target_chapters", target}};
  pipeline::AutopilotInvocationIntent intent;
  intent.novel_id = novel_id;
  intent.stage = "planning";
  intent.operation = kMacroOperation;
  intent.node_key = kMacroNode;
  intent.context = context;
  intent.explicit_variables = macro_fallback_variables(definition, variables, context);
  intent.continuation_handler_key = "autopilot_macro_plan";
  intent.policy_hint = policy_for(novel, kMacroOperation, kMacroNode, context);
  intent.metadata = Json{{"source", "macro_planning_delegate"}};
  intent.config = profile_config("planning_macro");
  return host.get_or_create_autopilot_orchestrator()->request(intent);
}

// The stage this worker already moved the book to after applying its macro
// plan, when the live record says so: the stage change reaches the stored row
// through the queued writer, so a pass that starts before it lands still
// reads "macro_planning" and would ask the model for a second plan. Only the
// two stages an applied plan leads to count; a book sent back to macro
// planning has "macro_planning" in its record and plans again.
std::optional<NovelStage> stage_after_applied_plan(const Json& record) {
  // The flag guards the stage text: run_macro_planning sets it to false when it starts a plan and
  // to true once the structure is written, so a book paused in the middle of planning isn't taken
  // for a planned one.
  const auto ready = record.find("macro_structure_ready");
  if (ready == record.end() || !ready->is_boolean() || !ready->get<bool>()) return std::nullopt;
  const std::string stage = record_text(record, "current_stage");
  if (stage == "paused_for_review") return NovelStage::kPausedForReview;
  if (stage == "act_planning") return NovelStage::kActPlanning;
  return std::nullopt;
}

// Shown while the author has to answer. The ready flag stays false so that
// stage_after_applied_plan doesn't read this pause as the review that follows an applied plan.
const Json kMacroWaiting{{"writing_substep", "macro_planning"},
                         {"writing_substep_label", "宏观规划 · AI 请求面板"},
                         {"macro_structure_ready", false}};

std::vector<StoryNode> of_type(const std::vector<StoryNode>& nodes, NodeType type) {
  std::vector<StoryNode> result;
  for (const StoryNode& node : nodes) {
    if (node.node_type == type) result.push_back(node);
  }
  // Callers rely on this order, for example to take the last act as the highest numbered. The sort
  // is stable, so nodes sharing a number keep the order the repository gave.
  std::stable_sort(result.begin(), result.end(),
                   [](const StoryNode& a, const StoryNode& b) { return a.number < b.number; });
  return result;
}

std::optional<StoryNode> act_numbered(const std::vector<StoryNode>& nodes, int number) {
  for (const StoryNode& act : of_type(nodes, NodeType::kAct)) {
    if (act.number == number) return act;
  }
  return std::nullopt;
}

std::vector<StoryNode> chapter_children(domain::StoryNodeRepository& repo,
                                        const std::string& act_id) {
  return of_type(repo.get_children(act_id), NodeType::kChapter);
}

// The highest chapter number the book's plan holds.
int highest_planned_chapter(domain::StoryNodeRepository& repo, const std::string& novel_id) {
  // Starts at 0, so a book without planned chapters has its full target as room.
  int highest = 0;
  for (const StoryNode& chapter : of_type(repo.get_by_novel(novel_id), NodeType::kChapter)) {
    highest = std::max(highest, chapter.number);
  }
  return highest;
}

// The act is reset together with the stage: act planning works on current_act + 1, so after the
// new structure it begins at act 1 again.
void back_to_macro_planning(DaemonHost& host, domain::Novel& novel) {
  novel.current_stage = NovelStage::kMacroPlanning;
  novel.current_act = 0;
  host.flush_novel(novel);
}

// Creates the target act when the tree has volumes but fewer acts; answers
// it, or nullopt after sending the book back to macro planning.
std::optional<StoryNode> ensure_target_act(DaemonHost& host, domain::Novel& novel, int act_number,
                                           const application::StructureParams& params) {
  const std::string novel_id = novel.novel_id.value();
  auto& repo = node_repository(host);
  std::vector<StoryNode> nodes = repo.get_by_novel(novel_id);
  if (auto act = act_numbered(nodes, act_number)) return act;
  const auto volumes = of_type(nodes, NodeType::kVolume);
  const auto acts = of_type(nodes, NodeType::kAct);
  // An act needs a volume as its parent, so without volumes there is nothing to attach it to and
  // the whole structure is planned again.
  if (volumes.empty()) {
    VLOG_ERROR(
        planning_stage_log(),
        "[{}] 宏观规划缺少卷节点！无法进行幕级规划。parts={}, volumes=0, acts={}. 触发重新规划...",
        novel_id, of_type(nodes, NodeType::kPart).size(), acts.size());
    back_to_macro_planning(host, novel);
    return std::nullopt;
  }
  const auto parent =
      DaemonHost::find_parent_volume_for_new_act(volumes, acts, params.acts_per_volume, novel_id);
  if (parent) {
    VLOG_INFO(planning_stage_log(), "[{}] 动态生成第 {} 幕（父卷：第 {} 卷，每幕建议 {} 章）",
              novel_id, act_number, parent->number, params.chapters_per_act);
    try {
      // With acts present the service creates the follower of the highest numbered one. Without
      // any, a fixed first act is saved here. If act 3 was asked for and the tree had none, just
      // act 1 exists afterwards, the lookup below misses and the book goes back to macro planning.
      if (!acts.empty()) {
        planning_service_of(host).create_next_act_auto(novel_id, acts.back().id);
      } else {
        VLOG_INFO(planning_stage_log(), "[{}] 创建首幕", novel_id);
        StoryNode first("act-" + novel_id + "-1", novel_id, NodeType::kAct, 1, "第一幕 · 开端", 0);
        first.parent_id = parent->id;
        first.description = "故事起始，建立世界观与主角目标";
        first.planning_status = domain::PlanningStatus::kConfirmed;
        first.planning_source = domain::PlanningSource::kAiMacro;
        // Becomes the chapter budget when run_act_planning plans this act, before it is cut to the
        // room left in the book.
        first.suggested_chapter_count = params.chapters_per_act;
        repo.save(first);
      }
      // The first list was read before the act was created, so the tree has to be loaded again to
      // find it.
      nodes = repo.get_by_novel(novel_id);
      if (auto act = act_numbered(nodes, act_number)) return act;
    } catch (const std::exception& error) {
      // Not passed on: a failed creation shares the fallback below with the case of no parent
      // volume.
      VLOG_WARN(planning_stage_log(), "[{}] 动态幕生成失败: {}", novel_id, error.what());
    }
  }
  VLOG_ERROR(planning_stage_log(), "[{}] 找不到第 {} 幕，且动态生成失败，回退到宏观规划", novel_id,
             act_number);
  back_to_macro_planning(host, novel);
  return std::nullopt;
}

// The act's chapter plan, or an empty object after pausing for the author
// (`paused` set).
Json act_chapter_plan(DaemonHost& host, domain::Novel& novel, const StoryNode& act, int budget,
                      bool& paused) {
  const std::string novel_id = novel.novel_id.value();
  const Json record = host.shared_record(novel_id);
  const auto pending = record.find("autopilot_pending_act_chapters");
  // The parked chapters must belong to this very act; a list parked for another act is left alone
  // and doesn't end up here.
  if (record_text(record, "autopilot_pending_act_plan_id") == act.id && pending != record.end() &&
      pending->is_array()) {
    const Json chapters = *pending;
    // Cleared as soon as it is taken, so a later pass can't use the same plan twice. The object
    // returned has its chapters under the same key the caller reads from a fresh answer.
    host.update_shared_state(
        novel_id, consumed({"autopilot_pending_act_plan_id", "autopilot_pending_act_chapters"}));
    return Json{{"success", true}, {"act_id", act.id}, {"chapters", chapters}};
  }
  // A second request would put a new question beside the one the author has yet to answer, so the
  // book is paused on the existing session instead.
  if (session_still_open(record)) {
    VLOG_INFO(planning_stage_log(), "[{}] 幕级规划已有待处理 invocation session={}，等待面板处理",
              novel_id, record_text(record, "active_invocation_session_id"));
    pause_book(host, novel, record_text(record, "active_invocation_session_id"));
    paused = true;
    return Json::object();
  }
  try {
    auto& service = planning_service_of(host);
    const Json bible = service.get_bible_context(novel_id);
    const domain::Prompt prompt = service.build_act_planning_prompt(
        act, bible, service.get_previous_acts_summary(act), budget);
    application::invocation::ensure_autopilot_act_plan_contract();
    // The act id is part of the key, which keeps one act's prompt and chapter count apart from
    // those of the next; the macro inputs are keyed by book alone.
    const std::string context_key = "novel_id:" + novel_id + "|act_id:" + act.id;
    write_planning_input("novel.planning.act.context", prompt.user(), context_key, "string",
                         kActNode, "novel.planning.act.context");
    write_planning_input("novel.planning.act.chapter_count", budget, context_key, "integer",
                         kActNode, "novel.planning.act.chapter_count");
    pipeline::AutopilotInvocationIntent intent;
    intent.novel_id = novel_id;
    intent.stage = "planning";
    intent.operation = kActOperation;
    intent.node_key = kActNode;
    intent.context = Json{{"novel_id", novel_id}, {"act_id", act.id}, {"chapter_count", budget}};
    // The same two values just written to the Hub go along with the request itself, so it carries
    // them directly.
    intent.explicit_variables = Json{{"context", prompt.user()}, {"chapter_count", budget}};
    intent.continuation_handler_key = "autopilot_act_plan";
    intent.policy_hint = policy_for(novel, kActOperation, kActNode,
                                    Json{{"novel_id", novel_id}, {"act_id", act.id}});
    intent.metadata = Json{{"source", "act_planning_delegate"}};
    intent.config = profile_config("planning_act");
    const auto outcome = host.get_or_create_autopilot_orchestrator()->request(intent);
    // Failure is checked first: a failed call throws here and is neither shown to the author as a
    // pause nor read as a plan.
    raise_if_call_failed(outcome);
    if (stops_for_author(outcome.status)) {
      pause_for_invocation(host, novel, outcome, Json::object());
      paused = true;
      return Json::object();
    }
    return continuation_entry(outcome, "act_plan");
  } catch (const std::exception& error) {
    // Passed on with its cause, so the count and the author's message say
    // what failed (a provider's status, a refused plan).
    VLOG_WARN(planning_stage_log(), "[{}] autopilot.act.plan 未捕获异常: {}", novel_id,
              error.what());
    throw;
  }
}

// A plan written mostly not in Chinese is no plan of this book: the stage
// fails with the reason, and the failure rule suspends the book after three.
void refuse_plan_not_in_chinese(const std::string& novel_id, const Json& plan,
                                std::string_view what) {
  // No warning means the plan is accepted. The check runs before the plan is saved, so a refused
  // one leaves no nodes in the tree.
  const auto warning = application::plan_language_warning(plan, what);
  if (!warning) return;
  VLOG_WARN(planning_stage_log(), "[{}] {}", novel_id, *warning);
  throw StageFailure(*warning + "；请在「模型设置」中换用能写中文的模型后点「重试」");
}

}  // namespace

void run_macro_planning(DaemonHost& host, domain::Novel& novel) {
  if (!host.is_still_running(novel)) return;
  const std::string novel_id = novel.novel_id.value();
  auto log = planning_stage_log();
  // Must run before the update below, which sets the ready flag to false and would wipe the very
  // sign this check looks for.
  if (const auto moved_on = stage_after_applied_plan(host.shared_record(novel_id))) {
    VLOG_INFO(log, "[{}] 宏观结构已写入，阶段已为 {}（数据库尚未落盘），不再重复请求宏观规划",
              novel_id, domain::to_text(*moved_on));
    // Changes the novel in memory and does not flush, as the stage change is already on its way to
    // the stored row.
    novel.current_stage = *moved_on;
    return;
  }
  host.update_shared_state(novel_id, Json{{"writing_substep", "macro_planning"},
                                          {"writing_substep_label", "宏观规划"},
                                          {"macro_structure_ready", false}});
  // A book without a target is planned for 30 chapters, so the target is positive from here on.
  const int target = novel.target_chapters > 0 ? novel.target_chapters : 30;
  VLOG_INFO(log, "[{}] macro_planning start target_chapters={}", novel_id, target);

  Json result;
  const Json record = host.shared_record(novel_id);
  const auto pending_target = record.find("autopilot_pending_macro_target_chapters");
  const auto pending_plan = record.find("autopilot_pending_macro_plan");
  // A missing parked target reads as 0, which can't equal the positive target.
  const int parked_target = pending_target != record.end() && pending_target->is_number_integer()
                                ? pending_target->get<int>()
                                : 0;
  // A parked plan counts just for the target it was made for: one made for 30 chapters is passed
  // over once the book asks for 50, and the model is asked again.
  if (parked_target == target && pending_plan != record.end() && pending_plan->is_object()) {
    result = *pending_plan;
    host.update_shared_state(
        novel_id,
        consumed({"autopilot_pending_macro_plan", "autopilot_pending_macro_target_chapters"},
                 Json{{"writing_substep", "macro_planning"},
                      {"writing_substep_label", "宏观规划 · 写入结构树"},
                      {"macro_structure_ready", false}}));
  } else {
    if (session_still_open(record)) {
      VLOG_INFO(log, "[{}] 宏观规划已有待处理 invocation session={}，等待面板处理", novel_id,
                record_text(record, "active_invocation_session_id"));
      host.update_shared_state(novel_id, kMacroWaiting);
      pause_book(host, novel, record_text(record, "active_invocation_session_id"));
      return;
    }
    const auto outcome = request_macro_plan(host, novel, target);
    raise_if_call_failed(outcome);
    if (stops_for_author(outcome.status)) {
      pause_for_invocation(host, novel, outcome, kMacroWaiting);
      return;
    }
    result = continuation_entry(outcome, "macro_plan");
  }
  const auto structure = result.find("structure");
  // A result without a structure skips the language check and goes on to the planning service as
  // it is.
  if (structure != result.end())
    refuse_plan_not_in_chinese(novel_id, *structure, "模型返回的宏观规划");
  VLOG_INFO(log, "[{}] macro_planning generate_macro_plan returned success={} parts={}", novel_id,
            result.value("success", false),
            structure != result.end() && structure->is_array()
                ? static_cast<long long>(structure->size())
                : -1);
  // The model call can take long, and the author may have stopped the book meanwhile; nothing is
  // written to the tree then.
  if (!host.is_still_running(novel)) {
    VLOG_INFO(log, "[{}] 宏观规划 LLM 返回后检测到停止，不再落库", novel_id);
    return;
  }
  planning_service_of(host).apply_macro_plan_from_llm_result(result, novel_id, target, false);
  // Set after the structure is applied. If applying throws, the flag stays false and the next pass
  // plans again instead of moving on.
  host.update_shared_state(novel_id, Json{{"writing_substep", "macro_planning"},
                                          {"writing_substep_label", "宏观规划 · 结构已生成"},
                                          {"macro_structure_ready", true}});
  // With automatic approval the book goes straight to its first act, else it waits for the author.
  novel.current_stage =
      novel.auto_approve_mode ? NovelStage::kActPlanning : NovelStage::kPausedForReview;
  host.flush_novel(novel);
  host.sync_storylines_to_shared_memory(novel_id);
  if (novel.auto_approve_mode) {
    VLOG_INFO(log, "[{}] 全自动模式：宏观规划完成，直接进入幕级规划", novel_id);
  } else {
    VLOG_INFO(log, "[{}] 宏观规划完成，进入审阅等待", novel_id);
  }
}

void run_act_planning(DaemonHost& host, domain::Novel& novel) {
  if (!host.is_still_running(novel)) return;
  const std::string novel_id = novel.novel_id.value();
  auto log = planning_stage_log();
  // current_act counts from 0 and act numbers from 1, so a fresh book with current_act 0 plans act
  // 1.
  const int act_number = novel.current_act + 1;
  host.update_shared_state(
      novel_id, Json{{"writing_substep", "act_planning"},
                     {"writing_substep_label", "第 " + std::to_string(act_number) + " 幕规划"}});
  const int target = novel.target_chapters > 0 ? novel.target_chapters : 100;
  const application::StructureParams params = application::calculate_structure_params(target);

  const std::optional<StoryNode> act = ensure_target_act(host, novel, act_number, params);
  // The book has already been sent back to macro planning and flushed, so there is nothing left to
  // do.
  if (!act) return;
  auto& repo = node_repository(host);
  bool just_created = false;
  // An act that has chapters isn't planned again. This is also the way on after a review: the same
  // act comes back with its chapters in place, just_created stays false and the book moves to
  // writing without a second pause.
  if (chapter_children(repo, act->id).empty()) {
    // A missing suggestion and one of 0 or less are treated alike and give way to the computed
    // size.
    int budget = act->suggested_chapter_count.value_or(0);
    if (budget <= 0) {
      budget = params.chapters_per_act;
      VLOG_INFO(log, "[{}] 幕 {} 无 suggested_chapter_count，使用引擎推荐值 {}", novel_id,
                act_number, budget);
    }
    // The last act ends at the target: an act sized by the structure's
    // average left empty draft rows past it (13-15 of a 12-chapter book).
    const int room = target - highest_planned_chapter(repo, novel_id);
    // The act has no chapters and the target is already covered, so the book is finished rather
    // than given another act.
    if (room <= 0) {
      VLOG_INFO(log, "[{}] 已规划的章节已达目标 {} 章，不再规划第 {} 幕", novel_id, target,
                act_number);
      novel.autopilot_status = domain::AutopilotStatus::kStopped;
      novel.current_stage = NovelStage::kCompleted;
      host.flush_novel(novel);
      return;
    }
    // With a target of 12, chapters planned up to 10 and an act asking for 5, the room is 2 and
    // the act gets 2 chapters. The budget is at least 1 after this line.
    budget = std::min(budget, room);
    bool paused = false;
    Json plan = act_chapter_plan(host, novel, *act, budget, paused);
    // The flag is what tells a pause from an empty plan, since both come back as an empty object.
    // Without this return a waiting book would fail below.
    if (paused) return;
    if (!host.is_still_running(novel)) {
      VLOG_INFO(log, "[{}] 幕级规划返回后检测到停止，不再落库", novel_id);
      return;
    }
    const auto chapters = plan.find("chapters");
    // An answer without a continuation ends here too. Throwing keeps an empty act from being
    // confirmed.
    if (chapters == plan.end() || !chapters->is_array() || chapters->empty()) {
      VLOG_ERROR(log, "[{}] 幕 {} 规划失败：未得到有效章节规划", novel_id, act_number);
      throw StageFailure("模型没有返回可用的章节规划");
    }
    refuse_plan_not_in_chinese(novel_id, *chapters, "模型返回的本幕章节规划");
    // A model that plans more chapters than asked gets no rows past the ask.
    if (chapters->size() > static_cast<std::size_t>(budget)) {
      // Seven chapters for a budget of 2 keep the first 2. The size check before makes the start
      // position valid.
      chapters->erase(chapters->begin() + budget, chapters->end());
    }
    planning_service_of(host).confirm_act_planning(act->id, *chapters);
    just_created = true;
  }
  // Read again from the repository, so that writing starts on nodes that are really there and not
  // on the plan's word. If none are found the stage stays, and a later pass tries again.
  if (chapter_children(repo, act->id).empty()) {
    VLOG_ERROR(log, "[{}] 幕 {} 仍无章节节点，下轮继续幕级规划", novel_id, act_number);
    novel.current_stage = NovelStage::kActPlanning;
    return;
  }
  // The pause applies just to chapters made in this pass; ones that were there before go directly
  // to writing.
  if (just_created && !novel.auto_approve_mode) {
    novel.current_stage = NovelStage::kPausedForReview;
    host.flush_novel(novel);
    VLOG_INFO(log, "[{}] 第 {} 幕规划完成，进入审阅等待", novel_id, act_number);
    return;
  }
  novel.current_stage = NovelStage::kWriting;
  host.flush_novel(novel);
  if (just_created) {
    VLOG_INFO(log, "[{}] 全自动模式：第 {} 幕规划完成，直接进入写作", novel_id, act_number);
  } else {
    VLOG_INFO(log, "[{}] 第 {} 幕章节节点已存在，进入写作", novel_id, act_number);
  }
}

namespace {

class PlanningStageSteps final : public AutopilotStageSteps {
 public:
  // A null `others` is replaced by steps that report themselves unavailable, so the default branch
  // of run can forward without a check.
  explicit PlanningStageSteps(std::unique_ptr<AutopilotStageSteps> others)
      : others_(others ? std::move(others) : make_unavailable_stage_steps()) {}

  void run(StageStep step, DaemonHost& host, domain::Novel& novel) override {
    switch (step) {
      case StageStep::kMacroPlanning:
        run_macro_planning(host, novel);
        return;
      case StageStep::kActPlanning:
        run_act_planning(host, novel);
        return;
      default:
        others_->run(step, host, novel);
    }
  }

 private:
  std::unique_ptr<AutopilotStageSteps> others_;
};

}  // namespace

// Takes ownership of `others`, so step objects can be stacked, each handling its own stages and
// handing the remainder to the one inside.
std::unique_ptr<AutopilotStageSteps> make_planning_stage_steps(
    std::unique_ptr<AutopilotStageSteps> others) {
  return std::make_unique<PlanningStageSteps>(std::move(others));
}

}  // namespace vellumor::engine::autopilot
