// Macro plan generation: the two modes, the streamed model call with its
// salvage of a broken stream, and the progress they report.
#include <chrono>
#include <stdexcept>

#include <fmt/format.h>

#include "application/ai/model_failure.h"
#include "application/ai/stage_trace.h"
#include "application/planning/continuous_planning_service.h"
#include "application/planning/macro_plan_progress.h"
#include "application/planning/plan_language.h"
#include "application/planning/planning_context.h"
#include "application/planning/planning_json.h"
#include "application/planning/planning_log.h"
#include "application/planning/precise_skeleton.h"
#include "common/json/json_text.h"
#include "common/text/code_points.h"
#include "common/text/whole_message.h"
#include "domain/ports/llm_service.h"
#include "domain/structure/story_node_repository.h"
#include "infrastructure/llm/generation_profiles.h"
#include "infrastructure/llm_json/expected_shape.h"
#include "infrastructure/llm_json/json_extraction.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/prompts/gateway/prompt_gateway.h"

namespace vellumor::application {

namespace {

using nlohmann::ordered_json;
namespace prompts = infrastructure::prompts;

// Given to format_bible_context for the first precise call. It tells the model to work from the
// author's premise and genre, and to add no more than the causality the story needs.
constexpr char kPreciseStoryHint[] =
    "暂无详细设定，请依据作者梗概与题材赛道生成结构框架；只补必要因果，不引入无关题材外壳。";
// Counterpart for the repair call, where the request is to fill in fields and not to design a
// structure.
constexpr char kRepairStoryHint[] = "暂无详细设定，请补齐通用但完整的叙事字段。";
// Used for the cast text of the quick prompt; it asks the model not to invent stock names.
constexpr char kCharactersHint[] = "暂无角色设定，请不要编造与题材无关的固定示例名词。";

// The skeleton in a model's answer. An answer that cannot be read as one is
// the model's failure, told to the author as an unusable answer; the
// parser's own text stays in the log.
ordered_json parse_macro_answer(const std::string& text, bool object_only) {
  // Declared outside the try block so that the parsed value outlives it. Whatever exception the
  // parser raises leaves here as a ModelFailureError.
  ordered_json reply;
  try {
    reply = parse_planning_reply(text);
  } catch (const std::exception& error) {
    VLOG_WARN(planning_log(), "[MacroPlan] answer not readable: {}",
              vellumor::text::error_text(error));
    throw ModelFailureError(unusable_model_answer());
  }
  // The precise mode merges the reply into a skeleton and needs an object. The free mode passes
  // false, because generate_macro_plan also accepts a bare array as the list of parts.
  if (object_only && !reply.is_object()) {
    VLOG_WARN(planning_log(), "[MacroPlan] precise answer is not a JSON object: {}",
              reply.type_name());
    throw ModelFailureError(unusable_model_answer());
  }
  return reply;
}

ordered_json parse_object_reply(const std::string& text) { return parse_macro_answer(text, true); }

// For an answer that parsed but held no parts. It has its own message so the author can tell this
// case from an unreadable answer.
ModelFailure empty_macro_plan() {
  return {ModelFailureKind::kUnusableAnswer, "MODEL_ANSWER_UNUSABLE",
          "结构规划失败：模型的回答里没有任何卷或幕（缺少 parts），请重试或换用其他模型"};
}

// Without max_tokens the overrides stay an empty object and no limit is passed on from here; the
// precise calls pass a budget computed from the request.
domain::GenerationConfig profile_config(const char* profile,
                                        std::optional<int> max_tokens = std::nullopt) {
  ordered_json overrides = ordered_json::object();
  if (max_tokens) overrides["max_tokens"] = *max_tokens;
  return llm::generation_config_from_profile(profile, "", std::nullopt, overrides);
}

}  // namespace

ContinuousPlanningService::ContinuousPlanningService(domain::StoryNodeRepository& story_node_repo,
                                                     domain::LLMService& llm_service,
                                                     const prompts::PromptGateway& prompt_gateway,
                                                     PlanningBibleSource* bible_service,
                                                     PlanningStores stores)
    : story_node_repo_(story_node_repo),
      llm_service_(llm_service),
      prompt_gateway_(prompt_gateway),
      bible_service_(bible_service),
      stores_(stores) {}

// The qualifier is required: inside the class the plain name finds this one-argument member, which
// hides the free function.
ordered_json ContinuousPlanningService::get_bible_context(const std::string& novel_id) {
  return application::get_bible_context(bible_service_, novel_id);
}

domain::Prompt ContinuousPlanningService::render(const prompts::PromptContract& contract,
                                                 const ordered_json& variables) const {
  return prompt_gateway_.render(contract, variables).prompt;
}

// Builds the variables for the free mode's prompt. The recommended counts all come from one
// calculate_structure_params call, so the numbers in the prompt and in the log agree.
ordered_json ContinuousPlanningService::build_quick_macro_variables(
    const ordered_json& bible_context, int target_chapters) const {
  const StructureParams params = calculate_structure_params(target_chapters);
  VLOG_INFO(planning_log(), "[QuickPrompt] target={} → 推荐 {}部×{}卷×{}幕≈{}幕, 每幕~{}章",
            target_chapters, params.parts, params.volumes_per_part, params.acts_per_volume,
            params.total_acts, params.chapters_per_act);
  // A reduced context with just the cast keys, so that the characters text is formatted apart from
  // the worldview. It stays an empty object when the bible has neither key.
  ordered_json cast = ordered_json::object();
  for (const char* key : {"characters", "relationships"}) {
    // The contains() test must come first: operator[] on a const JSON object has no defined result
    // for a missing key.
    if (bible_context.is_object() && bible_context.contains(key)) cast[key] = bible_context[key];
  }
  // planning_depth turns on strict comparisons: 100 chapters still give "full", 101 to 500 give
  // "partial", and 501 gives "framework".
  return {{"premise", pick_premise_from_context(bible_context)},
          {"target_chapters", target_chapters},
          {"worldview", format_bible_context(bible_context, 5, 5, false)},
          {"characters", format_bible_context(cast, 5, 5, false, kCharactersHint)},
          {"planning_depth", target_chapters > 500   ? "framework"
                             : target_chapters > 100 ? "partial"
                                                     : "full"},
          {"rec_parts", params.parts},
          {"rec_volumes_per_part", params.volumes_per_part},
          {"rec_acts_per_volume", params.acts_per_volume},
          {"rec_chapters_per_act", params.chapters_per_act},
          {"total_recommended_acts", params.total_acts}};
}

// Streams one model call, mirroring each piece to the progress side while collecting the full
// text. Returns non-empty text or throws: PlanningCancelled after a stop, ModelFailureError for an
// empty answer, or the upstream error when nothing whole can be salvaged.
std::string ContinuousPlanningService::stream_macro_llm_text(
    const std::string& novel_id, const domain::Prompt& prompt,
    const domain::GenerationConfig& config) {
  // Both live outside the try block because the handler needs the text collected so far and the
  // chunk count.
  std::string text;
  int chunk_count = 0;
  try {
    const llm::CallTraceScope call_trace(ai::stage_trace(novel_id, "autopilot.macro.planning"));
    llm_service_.stream_generate(prompt, config, [&](std::string_view piece) {
      // Returning false asks the stream to end. The test comes before the append, so a piece that
      // arrives after the stop is not added.
      if (stop_requested()) return false;
      // Empty pieces keep the stream going but are not counted, so chunk_count is the number of
      // pieces that carried text.
      if (piece.empty()) return true;
      text.append(piece);
      ++chunk_count;
      append_macro_llm_stream(novel_id, piece);
      // Logs at pieces 1, 50, 100 and so on, to show that output has started and is moving without
      // a line per piece.
      if (chunk_count == 1 || chunk_count % 50 == 0) {
        VLOG_DEBUG(planning_log(),
                   "[MacroLLMStream] novel={} upstream_chunks={} accumulated_chars={}", novel_id,
                   chunk_count, text::code_point_length(text));
      }
      return true;
    });
  } catch (const std::exception& upstream) {
    // Flushed before the cause is examined, so each way out of this handler leaves the mirror
    // flushed.
    flush_macro_plan_mirror(novel_id);
    // A cancelled call is no broken stream: its partial text is no plan.
    if (stop_requested()) throw PlanningCancelled();
    // With no text there is nothing to salvage, and the upstream error goes on unchanged.
    if (text.empty()) throw;
    // Only a plan whose JSON arrived whole before the break is kept: closing
    // a cut plan would pass the parts it lost for a whole structure.
    const auto whole = llm_json::parse_strict(
        llm_json::extract_outer_json_value(llm_json::strip_json_fences(text)));
    // The default iterator stands in when there is no object. It must not be compared or
    // dereferenced, which is why the next condition repeats both tests before it touches parts.
    const auto parts =
        whole && whole->is_object() ? whole->find("parts") : ordered_json::const_iterator();
    if (whole && whole->is_object() && parts != whole->end() && parts->is_array() &&
        !parts->empty()) {
      VLOG_WARN(planning_log(),
                "[MacroLLMStream] novel={} upstream failed after the whole plan arrived: {}",
                novel_id, upstream.what());
      // The preview is set from the salvaged parts right away; on the normal path that happens
      // later, in generate_macro_plan.
      set_macro_preview_parts(novel_id, *parts);
      // Rebuilt with "parts" alone, so {"parts":[p],"note":"x"} returns as {"parts":[p]}. That is
      // an object, which means the result passes the parser in both modes.
      return json_text::dump_unescaped(ordered_json{{"parts", *parts}});
    }
    VLOG_WARN(planning_log(),
              "[MacroLLMStream] novel={} upstream failed after {} chunks/{} chars: {}", novel_id,
              chunk_count, text::code_point_length(text), upstream.what());
    throw;
  }
  flush_macro_plan_mirror(novel_id);
  // A stop may also end the stream without an exception. Without this second test the cut text
  // would be returned as a finished answer.
  if (stop_requested()) throw PlanningCancelled();
  VLOG_DEBUG(planning_log(), "[MacroLLMStream] novel={} finished upstream_chunks={} raw_chars={}",
             novel_id, chunk_count, text::code_point_length(text));
  // Reached when the call ended normally but sent no text; it is reported like an unreadable
  // answer.
  if (text.empty()) {
    VLOG_WARN(planning_log(), "LLM stream produced zero output for novel={} (chunk_count={})",
              novel_id, chunk_count);
    throw ModelFailureError(unusable_model_answer());
  }
  return text;
}

// One call, no skeleton: the structure is whatever the model answers. The reply may be an object
// or an array, and generate_macro_plan sorts out which.
ordered_json ContinuousPlanningService::generate_free(const std::string& novel_id,
                                                      const ordered_json& bible_context,
                                                      int target_chapters) {
  const domain::Prompt prompt = render(prompts::PLANNING_QUICK_MACRO_CONTRACT(),
                                       build_quick_macro_variables(bible_context, target_chapters));
  const domain::GenerationConfig config = profile_config("planning_macro");
  update_macro_progress(novel_id, "running", std::nullopt, std::nullopt, "模型正在输出叙事结构…");
  return parse_macro_answer(stream_macro_llm_text(novel_id, prompt, config), false);
}

// Starts from a skeleton built from the author's counts and merges the model's reply into it. Acts
// still incomplete after that get one repair call, and the acts are then rebalanced against the
// target chapters.
ordered_json ContinuousPlanningService::generate_precise(const std::string& novel_id,
                                                         const ordered_json& bible_context,
                                                         int target_chapters,
                                                         const StructurePreference& preference) {
  ordered_json skeleton = build_precise_skeleton(preference, target_chapters);
  const int volumes = preference.counted_volumes();
  // The volume count is given as the progress total here; later updates that pass nullopt supply
  // no new figure.
  update_macro_progress(novel_id, "running", 0, volumes, "正在生成整版叙事骨架");
  const std::string story_context =
      format_bible_context(bible_context, 5, 5, true, kPreciseStoryHint);
  const domain::Prompt prompt =
      render(prompts::PLANNING_PRECISE_MACRO_CONTRACT(),
             precise_macro_variables(preference, target_chapters, story_context));
  // The output limit is derived from the preference, so it follows the size of the structure that
  // was asked for.
  const ordered_json reply = parse_object_reply(stream_macro_llm_text(
      novel_id, prompt, profile_config("planning_macro", precise_macro_output_budget(preference))));
  merge_precise_structure_updates(skeleton, reply);

  // Reports one volume short of the total while checking goes on: 4 volumes give 3. The max()
  // keeps a count of 0 from becoming -1.
  update_macro_progress(novel_id, "running", std::max(volumes - 1, 0), std::nullopt,
                        "正在检查并补全缺失字段");
  const std::vector<IncompleteAct> incomplete = find_incomplete_precise_acts(skeleton);
  if (!incomplete.empty()) {
    const std::string repair_context =
        format_bible_context(bible_context, 8, 8, true, kRepairStoryHint);
    const domain::Prompt repair_prompt =
        render(prompts::PLANNING_PRECISE_REPAIR_CONTRACT(),
               precise_repair_variables(preference, target_chapters, repair_context, incomplete));
    // The repair call appends to the same stream as the first call, so the earlier output is
    // cleared before it starts.
    clear_macro_llm_stream(novel_id);
    update_macro_progress(novel_id, "running", std::nullopt, std::nullopt, "模型正在补全缺失字段…");
    // One repair only: whatever is still missing afterwards stays missing.
    const ordered_json repair = parse_object_reply(stream_macro_llm_text(
        novel_id, repair_prompt,
        profile_config("planning_repair",
                       precise_repair_output_budget(static_cast<int>(incomplete.size())))));
    // The repair lands in the same skeleton as the first reply. If that reply can't be read, the
    // call above has already thrown and the whole generation fails, even though the first merge
    // succeeded.
    merge_precise_structure_updates(skeleton, repair);
  }
  // Has to follow both merges, since it works on the acts as they finally stand.
  rebalance_skeleton_acts(skeleton, target_chapters);
  return skeleton;
}

// Runs the precise mode when a preference is given and the free mode otherwise, then brings both
// to one list of parts. The plan is only returned and previewed here; storing it is a separate
// step, see apply_macro_plan_from_llm_result.
ordered_json ContinuousPlanningService::generate_macro_plan(
    const std::string& novel_id, int target_chapters,
    const std::optional<ordered_json>& structure_preference) {
  // A steady clock, so a change of the system time can't distort the reported generation time.
  const auto started = std::chrono::steady_clock::now();
  VLOG_INFO(planning_log(), "Generating macro plan for novel {}", novel_id);
  clear_macro_llm_stream(novel_id);
  update_macro_progress(novel_id, "running", 0, 0, "正在准备结构规划");
  const ordered_json bible_context = get_bible_context(novel_id);
  std::optional<StructurePreference> preference;
  if (structure_preference) preference = StructurePreference::from_json(*structure_preference);
  try {
    const ordered_json parsed =
        preference ? generate_precise(novel_id, bible_context, target_chapters, *preference)
                   : generate_free(novel_id, bible_context, target_chapters);
    // Two shapes are accepted: a bare array is taken as the parts, and otherwise an object with a
    // "parts" array is looked for. Anything else leaves the list empty and fails just below.
    ordered_json parts = ordered_json::array();
    if (parsed.is_array()) {
      parts = parsed;
    } else if (const auto plan = llm_json::expected_object(parsed, {"parts"})) {
      if (const auto found = plan->find("parts"); found != plan->end() && found->is_array())
        parts = *found;
    }
    // A plan without a single part is no plan, however well its answer parsed.
    if (parts.empty()) throw ModelFailureError(empty_macro_plan());
    VLOG_DEBUG(planning_log(),
               "[MacroPlan] novel={} generate_done parts={} target_chapters={} pref={}", novel_id,
               parts.size(), target_chapters, preference ? "precise" : "free");
    // Measured for the log and the result alone: no quality value stops the plan.
    const ordered_json quality =
        evaluate_macro_plan_quality({{"parts", parts}}, bible_context, preference);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    VLOG_INFO(planning_log(), "[MacroPlanQuality] novel={}, time={:.2f}s, metrics={}", novel_id,
              elapsed, json_text::dump_unescaped(quality));
    set_macro_preview_parts(novel_id, parts);
    // The free mode has no requested volume count, so its completion is reported as 0 of 0.
    const int volumes = preference ? preference->counted_volumes() : 0;
    update_macro_progress(novel_id, "completed", volumes, volumes, "结构规划生成完成");
    // Shown, not refused: the author reads the plan before it is stored.
    const auto warning = plan_language_warning(parts, "宏观规划");
    // The parts are moved into the result. The quality check, preview and language warning all
    // read them and therefore have to come earlier.
    ordered_json result{{"success", true},
                        {"structure", std::move(parts)},
                        {"quality_metrics", quality},
                        {"generation_time", elapsed}};
    // The warning is an extra key beside "success": true, present only when there is something to
    // say.
    if (warning) {
      result["language_warning"] =
          *warning + "；写入前请检查，或在「模型设置」中换用能写中文的模型后重新生成";
    }
    return result;
  } catch (...) {
    // Catches everything, a cancellation included, so progress doesn't stay at "running". The bare
    // rethrow keeps the exception's type, which callers need to tell a stop from a model failure.
    update_macro_progress(novel_id, "failed", std::nullopt, std::nullopt, "结构规划生成失败");
    throw;
  }
}

}  // namespace vellumor::application
