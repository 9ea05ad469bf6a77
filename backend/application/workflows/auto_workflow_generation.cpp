// The second half of the chapter workflow: two-stage generation, plain and
// streamed, outline suggestion and post-processing.

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "application/ai/model_failure.h"
#include "application/ai/waiting_heartbeat.h"
#include "application/audit/cliche_scanner.h"
#include "application/chapter_craft/dtos/generation_result.h"
#include "application/chapter_craft/services/memory/memory_engine.h"
#include "application/ports/analysis_services.h"
#include "application/ports/conflict_detector.h"
#include "application/ports/generation_services.h"
#include "application/workflows/auto_novel_generation_workflow.h"
#include "application/workflows/chapter_prompt_texts.h"
#include "common/text/chinese_share.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "common/text/whole_message.h"
#include "common/text/word_count.h"
#include "domain/bible/bible_repository.h"
#include "domain/chapter/chapter_state.h"
#include "domain/chapter/length_floor.h"
#include "domain/consistency/consistency_checker.h"
#include "domain/foreshadowing/foreshadowing_repository.h"
#include "domain/novel/novel_repository.h"
#include "domain/ports/llm_service.h"
#include "infrastructure/llm/llm_errors.h"
#include "infrastructure/llm_json/answer_cleaning.h"
#include "infrastructure/llm_json/json_extraction.h"
#include "infrastructure/llm_json/prose_fragments.h"
#include "infrastructure/llm_json/reasoning_cleanup.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/prompts/gateway/prompt_contract.h"
#include "infrastructure/prompts/gateway/prompt_gateway.h"
#include "infrastructure/prompts/registry/prompt_registry.h"

namespace vellumor::application::workflows {

namespace {

using Json = nlohmann::ordered_json;

auto& generation_log() {
  static auto log = logging::get_logger("application.workflows.auto_novel_generation");
  return log;
}

// Serves twice in suggest_outline(): as the token budget for build_context() and as the length
// text::head() cuts the result to.
constexpr int kSuggestOutlineContextTokens = 28000;

Json chapter_state_json(const domain::ChapterState& state) {
  // Starting from an array makes an empty list come out as [] rather than null, so readers can
  // loop over each key without a check.
  auto list = [](const domain::ChapterFacts& facts) {
    Json out = Json::array();
    for (const auto& fact : facts) out.push_back(fact);
    return out;
  };
  return Json{{"new_characters", list(state.new_characters)},
              {"character_actions", list(state.character_actions)},
              {"relationship_changes", list(state.relationship_changes)},
              {"foreshadowing_planted", list(state.foreshadowing_planted)},
              {"foreshadowing_resolved", list(state.foreshadowing_resolved)},
              {"events", list(state.events)},
              {"timeline_events", list(state.timeline_events)},
              {"advanced_storylines", list(state.advanced_storylines)},
              {"new_storylines", list(state.new_storylines)}};
}

Json workflow_hits_json(const std::vector<audit::ClicheHit>& hits) {
  Json out = Json::array();
  for (const auto& hit : hits) {
    out.push_back(Json{{"pattern", hit.pattern},
                       {"text", hit.text},
                       {"start", hit.start},
                       {"end", hit.end},
                       {"severity", hit.severity}});
  }
  return out;
}

Json workflow_annotations_json(const std::vector<chapter_craft::GhostAnnotation>& annotations) {
  Json out = Json::array();
  for (const auto& annotation : annotations) out.push_back(annotation.to_json());
  return out;
}

// The stage's variables as the custom template sees them: the stage's own,
// then the author's over them.
TemplateValues custom_values(const Json& stage_variables,
                             const std::optional<Json>& prompt_variables) {
  TemplateValues values;
  // Strings go in as they are, because dump() would add quotes. Null becomes empty text, and other
  // values become JSON text: 2500 gives "2500".
  auto as_text = [](const Json& value) {
    return value.is_string() ? value.get<std::string>()
           : value.is_null() ? std::string()
                             : value.dump();
  };
  for (const auto& [name, value] : stage_variables.items()) values[name] = as_text(value);
  if (prompt_variables && prompt_variables->is_object()) {
    // This loop runs second so that an author's variable replaces the stage's value of the same
    // name, for example their own "outline". Anything that is not an object has been ignored
    // above.
    for (const auto& [name, value] : prompt_variables->items()) values[name] = as_text(value);
  }
  return values;
}

}  // namespace

// What post-processing learned, before it becomes the caller's map.
struct AutoNovelGenerationWorkflow::PostProcessed {
  std::vector<audit::ClicheHit> hits;
  // Stays empty when there is no extractor, when the text is a draft that isn't stored, or when
  // extraction failed.
  domain::ChapterState state;
  domain::ConsistencyReport report;
  // Found from the outline and the scene director's result, not from the finished prose.
  std::vector<chapter_craft::GhostAnnotation> ghosts;
  // Starts as {} instead of null, so callers get an object even when the memory step doesn't run.
  Json memory_delta = Json::object();
};

// Removes reasoning before cleaning the prose, then joins inline fragments if the book's
// preferences ask for it. An exception while reading the preference or joining falls back to the
// cleaned text, so an optional step can't cost the chapter.
std::string AutoNovelGenerationWorkflow::finalize_chapter_body_text(const std::string& novel_id,
                                                                    const std::string& raw) {
  std::string cleaned = llm_json::clean_prose_answer(llm_json::strip_reasoning_artifacts(raw));
  if (!parts_.novel_repository) return cleaned;
  try {
    const auto novel = parts_.novel_repository->get_by_id(domain::NovelId(novel_id));
    if (novel && novel->generation_prefs.inline_prose_aggregation_enabled) {
      return llm_json::aggregate_inline_prose_fragments(cleaned);
    }
  } catch (const std::exception& error) {
    VLOG_DEBUG(generation_log(), "inline_prose_aggregation 偏好读取失败，跳过聚合 novel={}: {}",
               novel_id, text::error_text(error));
  }
  return cleaned;
}

namespace {

// One stage of the two-stage generation: its prompt, from the contract or
// from the author's template.
struct StagePlan {
  // Not owned: it points at the object the contract function returns by reference. It is read only
  // when neither a custom template nor render_stage supplies the prompt.
  const infrastructure::prompts::PromptContract* contract;
  // Names the stage for node_texts, the registry and render_stage. Both builders below pass string
  // literals, so the pointer stays valid.
  const char* node_key;
  Json variables;
};

// A non-blank custom template supplies the user text while the system text still comes from the
// stage's node. Otherwise render_stage renders both, or the prompt gateway when render_stage is
// unset. Regeneration guidance reaches the user text on either path.
domain::Prompt stage_prompt(const StagePlan& stage,
                            const std::optional<std::string>& custom_template,
                            const std::optional<Json>& prompt_variables,
                            const std::optional<std::string>& guidance,
                            const AutoWorkflowCollaborators& parts) {
  const auto& node_texts = parts.node_texts;
  // Blank guidance gives an empty block, which the code below reads as "nothing to add".
  const std::string guidance_block = guidance && !text::is_blank(*guidance)
                                         ? regeneration_guidance_block(text::strip(*guidance))
                                         : std::string();
  if (custom_template && !text::is_blank(*custom_template)) {
    Json variables = stage.variables;
    // Lets a custom template place the guidance itself by using this variable name.
    variables["regeneration_guidance"] = guidance_block;
    std::string user =
        render_double_brace(*custom_template, custom_values(variables, prompt_variables));
    // The author replaces the stage's user text; the stage node keeps the role.
    std::string system =
        node_texts ? node_texts(stage.node_key).first
                   : infrastructure::prompts::get_prompt_registry().get_system(stage.node_key);
    // A template without its role text is refused here, before any model call. While streaming,
    // this ends up as an error event.
    if (text::is_blank(system)) {
      throw std::runtime_error(std::string("Vellumor prompt node unavailable or incomplete: ") +
                               stage.node_key);
    }
    // A template may already have placed the guidance, and appending it again would repeat it. Any
    // occurrence of this heading stops the append, including one the author typed.
    if (!guidance_block.empty() && user.find("【重新生成指导】") == std::string::npos)
      user += "\n\n" + guidance_block;
    return domain::Prompt(text::strip(system), std::move(user));
  }
  std::string system;
  std::string user;
  if (parts.render_stage) {
    std::tie(system, user) = parts.render_stage(stage.node_key, stage.variables);
  } else {
    const auto rendered =
        infrastructure::prompts::get_prompt_gateway().render(*stage.contract, stage.variables);
    system = rendered.prompt.system();
    user = rendered.prompt.user();
  }
  // No search for the heading is needed here: the guidance isn't among the variables given to this
  // path.
  if (!guidance_block.empty()) user += "\n\n" + guidance_block;
  return domain::Prompt(std::move(system), std::move(user));
}

// A missing bundle key becomes empty text, but a key that holds something other than a string
// makes value() throw. The target is passed as text, like the other variables.
StagePlan script_stage(const Json& bundle, const std::string& outline, int target_words) {
  return StagePlan{&infrastructure::prompts::SCRIPT_GENERATION_CONTRACT(), "script-generation",
                   Json{{"outline", outline},
                        {"context", bundle.value("context", "")},
                        {"storyline_context", bundle.value("storyline_context", "")},
                        {"plot_tension", bundle.value("plot_tension", "")},
                        {"style_summary", bundle.value("style_summary", "")},
                        {"target_words", std::to_string(target_words)}}};
}

// The context is a separate argument because the callers differ: the stream passes the bundle's
// context, and generate_chapter() passes an empty one.
StagePlan prose_stage(const std::string& script, const std::string& outline,
                      const std::string& context, int target_words) {
  return StagePlan{&infrastructure::prompts::PROSE_FROM_SCRIPT_CONTRACT(), "prose-from-script",
                   Json{{"script", script},
                        {"outline", outline},
                        {"context", context},
                        {"target_words", std::to_string(target_words)}}};
}

// "<step>失败：<what happened and what to do>", in the author's words.
std::string failed_step_message(const char* step, const std::exception& error) {
  return std::string(step) + "失败：" + model_failure_message(error, text::error_text(error));
}

// The prose stage's call: an answer stopped midway is continued where it
// stopped before it counts as cut off.
domain::GenerationConfig prose_config() {
  domain::GenerationConfig config;
  config.continue_cut_prose = true;
  return config;
}

// Called before any context is built or model asked. The messages are shown to the author as they
// stand, which is why they say what to do next.
void check_chapter_arguments(int chapter_number, const std::string& outline) {
  if (chapter_number < 1)
    throw std::invalid_argument("章节号须从 1 起，请选择一个已有的章节后再试");
  if (text::is_blank(outline)) throw std::invalid_argument("本章章纲为空，请先填写章纲再生成");
}

}  // namespace

// Builds the bundle, has the model write a script, turns the script into prose, then cleans and
// post-processes it. Unlike the stream it reports failures by throwing, including a blocked gate,
// and doesn't judge the length against the target.
Json AutoNovelGenerationWorkflow::generate_chapter(const std::string& novel_id, int chapter_number,
                                                   const std::string& outline,
                                                   const std::optional<Json>& scene_director,
                                                   bool allow_evolution_gate_bypass) {
  check_chapter_arguments(chapter_number, outline);
  // The instance remembers the last chapter generated here; generate_chapter_stream() leaves both
  // fields alone. They are set before the bundle is built, so they also name a chapter that then
  // fails.
  current_novel_id_ = novel_id;
  current_chapter_number_ = chapter_number;
  const Json bundle = prepare_chapter_generation(novel_id, chapter_number, outline, scene_director,
                                                 allow_evolution_gate_bypass);
  const int target = target_words_per_chapter(novel_id);
  const domain::GenerationConfig config;
  const domain::Prompt script_prompt = stage_prompt(
      script_stage(bundle, outline, target), std::nullopt, std::nullopt, std::nullopt, parts_);
  // Reasoning is removed now because the script becomes part of the next prompt. The prose needs
  // no such step here, since finalize_chapter_body_text() does it.
  const std::string script = text::strip(
      llm_json::strip_reasoning_artifacts(parts_.llm->generate(script_prompt, config).content));
  // The context is left empty on purpose: in this path the prose is written from the script and
  // the outline alone.
  const domain::Prompt prose_prompt = stage_prompt(
      prose_stage(script, outline, "", target), std::nullopt, std::nullopt, std::nullopt, parts_);
  const std::string prose = text::strip(parts_.llm->generate(prose_prompt, prose_config()).content);
  // The record checks what it carries (blank prose, an empty context, a
  // negative token count) before post-processing writes the chapter's state
  // and memory; the checks' results are filled in afterwards.
  chapter_craft::GenerationResult result(finalize_chapter_body_text(novel_id, prose),
                                         domain::ConsistencyReport{}, bundle.value("context", ""),
                                         bundle.value("context_tokens", 0));
  // Works on result.content, the cleaned text the caller will receive, so the positions of style
  // hits match it.
  PostProcessed post =
      post_process(novel_id, chapter_number, outline, result.content, scene_director);
  result.consistency_report = std::move(post.report);
  result.ghost_annotations = std::move(post.ghosts);
  result.style_warnings = std::move(post.hits);
  return result.to_json();
}

// Sends phase events in the order planning, context, script, prose and post, with text chunks and
// heartbeats in between, and ends with "done" or "error" unless the client leaves first. After
// each stage a false from send() or stream_stage() means nobody is listening, and the method
// returns without further work.
void AutoNovelGenerationWorkflow::generate_chapter_stream(
    const ports::ChapterStreamRequest& request, const ports::StreamEventSink& emit) {
  // The waiting heartbeat writes from its own thread: one writer at a time.
  std::atomic<bool> open = true;
  // Held across both the check of open and the emit, so events from the heartbeat and from the
  // model can't interleave.
  std::mutex send_mu;
  // Once emit returns false, open stays false and later calls don't touch the sink, so calling
  // this after the client has gone is harmless.
  auto send = [&](Json event) {
    std::lock_guard lock(send_mu);
    if (open) open = emit(event);
    return open.load();
  };
  try {
    // Checked in its own try so that the author sees the plain message, without the name of a step
    // in front of it.
    check_chapter_arguments(request.chapter_number, request.outline);
  } catch (const std::invalid_argument& error) {
    VLOG_ERROR(generation_log(), "参数错误: {}", error.what());
    send(Json{{"type", "error"}, {"message", error.what()}});
    return;
  }
  // The step a failure names, and the prose that arrived before it.
  const char* step = "上下文准备";
  // Declared outside the try so that the catch at the end can still hand back what had arrived.
  std::string raw_prose;
  try {
    if (!send(Json{{"type", "phase"}, {"phase", "planning"}})) return;
    if (!send(Json{{"type", "phase"}, {"phase", "context"}})) return;
    const Json bundle = prepare_chapter_generation(request.novel_id, request.chapter_number,
                                                   request.outline, request.scene_director_result,
                                                   request.allow_evolution_gate_bypass);
    const int target = target_words_per_chapter(request.novel_id);
    // Starts as the workflow's own model and is replaced only if the chosen profile yields one. A
    // null result or an exception keeps the default, and both stages use the same choice.
    std::shared_ptr<domain::LLMService> llm = parts_.llm;
    if (request.profile_id && !request.profile_id->empty() && parts_.profile_llm) {
      try {
        if (auto chosen = parts_.profile_llm(*request.profile_id)) {
          llm = std::move(chosen);
          VLOG_INFO(generation_log(), "使用档案 {} 的独立 Provider", *request.profile_id);
        }
      } catch (const std::exception& error) {
        VLOG_WARN(generation_log(), "无法创建档案 Provider {}，回退系统默认: {}",
                  *request.profile_id, text::error_text(error));
      }
    }
    const domain::GenerationConfig config;
    // Streams one stage into `into`, forwarding every piece; false when the
    // client went away.
    auto stream_stage = [&](const domain::Prompt& prompt, const char* stage, std::string& into,
                            const domain::GenerationConfig& settings) {
      // Lives for one call, so waiting messages carry the stage that is running. Its callback uses
      // send, which outlives it.
      WaitingHeartbeat waiting(kWaitingHeartbeatInterval, [&] {
        send(Json{{"type", "heartbeat"}, {"message", kWaitingForModelText}, {"stage", stage}});
      });
      llm->stream_generate(prompt, settings, [&](std::string_view piece) {
        waiting.arrived();
        // Stored before it is sent, so the piece isn't lost if sending fails.
        into.append(piece);
        return send(Json{{"type", "chunk"}, {"text", piece}, {"stage", stage}});
      });
      // Reads open again instead of trusting the last piece: a heartbeat may have found the client
      // gone while the model was silent.
      return open.load();
    };

    if (!send(Json{{"type", "phase"}, {"phase", "script"}})) return;
    // Set before the prompt is built, so that a missing prompt node is also reported under this
    // step.
    step = "章节剧本生成";
    std::string script;
    const domain::Prompt script_prompt =
        stage_prompt(script_stage(bundle, request.outline, target), request.script_prompt_template,
                     request.prompt_variables, request.regeneration_guidance, parts_);
    if (!stream_stage(script_prompt, "script", script, config)) return;

    if (!send(Json{{"type", "phase"}, {"phase", "prose"}})) return;
    step = "正文撰写";
    {
      const domain::Prompt prose_prompt =
          stage_prompt(prose_stage(script, request.outline, bundle.value("context", ""), target),
                       request.prose_prompt_template, request.prompt_variables,
                       request.regeneration_guidance, parts_);
      // The prompt now holds the script's text, so this copy is given up before the long prose
      // stream begins.
      script.clear();
      script.shrink_to_fit();
      if (!stream_stage(prose_prompt, "prose", raw_prose, prose_config())) return;
    }
    // The chunks sent so far were raw. This cleaned text is what the checks see and what the final
    // event carries, so it may differ from the chunks put together.
    std::string content = finalize_chapter_body_text(request.novel_id, raw_prose);
    // From here on a failure carries no partial text, because the catch looks for it in raw_prose.
    raw_prose.clear();
    raw_prose.shrink_to_fit();
    // Tested after cleaning, so an answer that held nothing but reasoning counts as empty too.
    if (text::is_blank(content)) {
      VLOG_ERROR(generation_log(), "流式生成章节失败: 模型返回空内容 novel={} chapter={}",
                 request.novel_id, request.chapter_number);
      // Builds the error only for its wording, so an empty answer reads the same as any other
      // model failure.
      send(
          Json{{"type", "error"}, {"message", failed_step_message(step, llm::EmptyAnswerError())}});
      return;
    }
    // A chapter far below its target is no chapter the desk hands over as
    // done: the author gets it as a draft to edit, extend or drop.
    if (domain::far_below_target(content, target)) {
      const std::int64_t words = text::count_words(content);
      VLOG_WARN(generation_log(), "流式生成章节远低于目标字数 novel={} chapter={}: {}/{}",
                request.novel_id, request.chapter_number, words, target);
      // An error event that still carries the whole cleaned text. below_target tells it apart from
      // the cut_off draft sent by the catch. The method returns before post-processing, so no
      // checks are run on it.
      send(Json{
          {"type", "error"},
          {"message", std::string(step) + "失败：" + domain::far_below_target_note(words, target) +
                          "；已保留为草稿，可修改或补写后再保存，也可以调整大纲后重新生成"},
          {"partial_content", content},
          {"below_target", true}});
      return;
    }
    if (!send(Json{{"type", "phase"}, {"phase", "post"}})) return;
    step = "质检与收尾";
    // The stream stores nothing: its prose is a draft until the author saves
    // it, and the save's after-chapter digest teaches the memory from the
    // stored text.
    PostProcessed post = post_process(request.novel_id, request.chapter_number, request.outline,
                                      content, request.scene_director_result, /*store=*/false);
    // Counts code points, not bytes: a Chinese character usually takes three bytes in UTF-8.
    const int chars = static_cast<int>(text::code_point_length(content));
    const int token_count = bundle.value("context_tokens", 0);
    // An estimate of two tokens for three characters: 3000 characters give 2000. Multiplying first
    // matters in integer arithmetic, since 2 / 3 alone would be 0.
    const int output_tokens = chars * 2 / 3;
    // token_count is the context builder's total, so with 12000 for the context and 2000 estimated
    // for the output, total_tokens is 14000. "beats" is always an empty array here.
    Json done{{"type", "done"},
              {"content", content},
              {"consistency_report", post.report.to_dict()},
              {"token_count", token_count},
              {"output_tokens", output_tokens},
              {"total_tokens", token_count + output_tokens},
              {"chars", chars},
              {"beats", Json::array()},
              {"ghost_annotations", workflow_annotations_json(post.ghosts)},
              {"style_warnings", workflow_hits_json(post.hits)}};
    // A chapter a model wrote in another language is shown, but the author
    // is warned before saving it into a Chinese book.
    if (const auto share = text::chinese_share(content);
        share && *share < text::kMostlyChineseShare) {
      done["language_warning"] = text::not_chinese_warning("本章正文", *share) +
                                 "；保存前请检查，或在「模型设置」中换用能写中文的模型后重新生成";
    }
    send(std::move(done));
  } catch (const std::exception& error) {
    VLOG_ERROR(generation_log(), "流式生成章节失败 novel={} chapter={}: {}", request.novel_id,
               request.chapter_number, text::error_text(error));
    // step holds the last stage begun, so the same exception reads differently depending on where
    // it struck.
    Json frame{{"type", "error"}, {"message", failed_step_message(step, error)}};
    // Prose cut off midway stays with the author as a draft to edit or drop,
    // never as a finished chapter.
    if (dynamic_cast<const llm::StreamInterruptedError*>(&error) != nullptr &&
        !text::is_blank(raw_prose)) {
      // Reached only by an interruption during the prose: while the script streams, raw_prose is
      // still empty. The draft gets the same cleaning as a finished chapter.
      frame["partial_content"] = finalize_chapter_body_text(request.novel_id, raw_prose);
      frame["cut_off"] = true;
    }
    send(std::move(frame));
  }
}

// Always gives the caller an outline: a failed call, an empty answer or a JSON answer falls back
// to the seed. Fences are removed before the JSON test, so fenced JSON is caught as well, while a
// numbered list doesn't parse as a single JSON value and is accepted.
std::string AutoNovelGenerationWorkflow::suggest_outline(const std::string& novel_id,
                                                         int chapter_number) {
  const std::string seed = ports::seed_chapter_outline(chapter_number);
  try {
    // Cuts the text as well, so the prompt stays bounded even if the builder returns more than it
    // was asked for.
    const std::string context =
        text::head(parts_.context_builder->build_context(novel_id, chapter_number, seed,
                                                         kSuggestOutlineContextTokens),
                   kSuggestOutlineContextTokens);
    const domain::Prompt prompt(
        "你是小说主编。只输出本章的要点大纲（中文），用 1-6 "
        "条编号列表，每条一行；不要写正文或对话。",
        "以下为背景信息（节选）：\n\n" + context + "\n\n请写第" + std::to_string(chapter_number) +
            "章的要点大纲。");
    // Reasoning goes before the empty test, so an answer made only of reasoning also falls back to
    // the seed.
    const std::string answer = text::strip(llm_json::strip_reasoning_artifacts(
        parts_.llm->generate(prompt, domain::GenerationConfig("", 1024, 0.7)).content));
    if (answer.empty()) return seed;
    // A structured answer (one JSON value) is no outline, as a chapter whose
    // prose is JSON is no prose.
    if (llm_json::parse_strict(llm_json::strip_json_fences(answer))) {
      VLOG_WARN(generation_log(), "suggest_outline failed: {}", "模型返回了 JSON 而不是大纲");
      return seed;
    }
    return answer;
  } catch (const std::exception& error) {
    VLOG_WARN(generation_log(), "suggest_outline failed: {}", text::error_text(error));
    return seed;
  }
}

// Checks the chapter's state against the stored bible and foreshadowing registry. Failures don't
// stop the chapter: they are logged and give a default report, which the caller can't tell from a
// check that found nothing.
domain::ConsistencyReport AutoNovelGenerationWorkflow::consistency_report(
    const std::string& novel_id, const domain::ChapterState& state) {
  try {
    const domain::NovelId id(novel_id);
    std::optional<domain::bible::Bible> bible;
    if (parts_.bible_repository) bible = parts_.bible_repository->get_by_novel_id(id);
    // The checker needs an object for each part of its context, so a missing bible, and below a
    // missing registry, is replaced by a new one with the id "temp".
    if (!bible) bible.emplace("temp", id);
    std::optional<domain::ForeshadowingRegistry> registry;
    if (parts_.foreshadowing_repository)
      registry = parts_.foreshadowing_repository->get_by_novel_id(id);
    if (!registry) registry.emplace("temp", id);
    // This and the arc, relationships and timeline below are newly constructed with nothing loaded
    // into them, so they add no facts for the checker to compare with.
    const domain::bible::CharacterRegistry characters("temp", novel_id);
    const domain::PlotArc arc("temp", id);
    const domain::bible::RelationshipGraph relationships;
    const domain::EventTimeline timeline;
    const domain::ConsistencyContext context{*bible, characters,    *registry,
                                             arc,    relationships, timeline};
    return domain::ConsistencyChecker::check_all(state, context);
  } catch (const std::exception& error) {
    VLOG_WARN(generation_log(), "Consistency check failed: {}", text::error_text(error));
    return domain::ConsistencyReport{};
  }
}

namespace {

// The magic element a character's description names, by the first rule that
// matches; "" for none.
const char* described_magic_type(const std::string& description) {
  // Order decides when a description names several elements: one with both 雷系 and 火系 gives 火系,
  // because its row comes first.
  static constexpr std::tuple<const char*, const char*, const char*> kRules[] = {
      {"火系", "火魔法", "火系"},
      {"水系", "水魔法", "水系"},
      {"冰系", "冰魔法", "冰系"},
      {"雷系", "雷魔法", "雷系"},
      {"风系", "风魔法", "风系"}};
  const std::string lowered = text::to_lower(description);
  for (const auto& [a, b, tag] : kRules) {
    if (lowered.find(a) != std::string::npos || lowered.find(b) != std::string::npos) return tag;
  }
  return "";
}

// Adds or replaces a name in the detector's ordered name map: a later entry
// of the same name (a location named like a character) replaces the earlier
// one in its place.
void put_name(std::vector<std::pair<std::string, std::string>>& names, const std::string& name,
              const std::string& id) {
  // A linear search keeps the names in the order they were added. If 青云 is added as c1 and later
  // as l7, the entry stays in its place and its id becomes l7.
  for (auto& entry : names) {
    if (entry.first == name) {
      entry.second = id;
      return;
    }
  }
  names.emplace_back(name, id);
}

}  // namespace

// Gathers name-to-id pairs and character states from the bible, then asks the detector about the
// outline. Each part has its own guard, and the detector still runs with whatever was gathered,
// even with empty names and states.
std::vector<chapter_craft::GhostAnnotation> AutoNovelGenerationWorkflow::ghost_annotations(
    const std::string& novel_id, const std::string& outline,
    const std::optional<Json>& scene_director) {
  if (!parts_.conflict_detector) {
    VLOG_DEBUG(generation_log(),
               "ConflictDetectionService not available, skipping conflict detection");
    return {};
  }
  std::vector<std::pair<std::string, std::string>> names;
  nlohmann::json states = nlohmann::json::object();
  std::optional<domain::bible::Bible> bible;
  if (parts_.bible_repository) {
    try {
      // If the loops below throw, bible stays set and the names added so far are kept, so the
      // states can still be read.
      bible = parts_.bible_repository->get_by_novel_id(domain::NovelId(novel_id));
      if (bible) {
        // Characters go in before locations, so a shared name ends up pointing at the location.
        for (const auto& character : bible->characters())
          put_name(names, character.name, character.character_id().value());
        for (const auto& location : bible->locations())
          put_name(names, location.name(), location.id());
      }
    } catch (const std::exception& error) {
      VLOG_WARN(generation_log(), "Failed to build name_to_entity_id mapping: {}",
                text::error_text(error));
    }
  }
  if (bible) {
    try {
      for (const auto& character : bible->characters()) {
        const char* magic = described_magic_type(character.description);
        // A character whose description names no element gets no entry, instead of one with an
        // empty value.
        if (*magic)
          states[character.character_id().value()] = nlohmann::json{{"magic_type", magic}};
      }
    } catch (const std::exception& error) {
      VLOG_WARN(generation_log(), "Failed to get entity states: {}", text::error_text(error));
    }
  }
  try {
    std::optional<nlohmann::json> scene;
    // The detector takes plain nlohmann::json while the workflow holds the ordered variant, so the
    // value is converted through its text form.
    if (scene_director) scene = nlohmann::json::parse(scene_director->dump());
    // The pointer refers to the local scene and is valid for this call only; null says there was
    // no scene director result.
    return parts_.conflict_detector->detect(outline, states, names, scene ? &*scene : nullptr);
  } catch (const std::exception& error) {
    VLOG_WARN(generation_log(), "Conflict detection failed: {}", text::error_text(error));
    return {};
  }
}

// Scans for clichés, extracts the state, checks consistency, looks for conflicts and, for a stored
// text, updates the memory. Extraction must precede the consistency check, which reads its result.
// Each step handles its own failure, so one that breaks leaves its part empty and the others still
// run.
AutoNovelGenerationWorkflow::PostProcessed AutoNovelGenerationWorkflow::post_process(
    const std::string& novel_id, int chapter_number, const std::string& outline,
    const std::string& content, const std::optional<Json>& scene_director, bool store) {
  PostProcessed out;
  if (parts_.cliche_scanner) {
    try {
      out.hits = parts_.cliche_scanner->scan_cliches(content);
    } catch (const std::exception& error) {
      VLOG_WARN(generation_log(), "Failed to scan cliches: {}", text::error_text(error));
      // Makes a failed scan read as no hits, so the chapter goes on without style warnings.
      out.hits.clear();
    }
  }
  // A draft's state would be thrown away: the extraction is paid only for
  // a text about to be stored.
  if (parts_.state_extractor && store) {
    VLOG_INFO(generation_log(), "Extracting chapter state using StateExtractor for chapter {}",
              chapter_number);
    try {
      out.state = parts_.state_extractor->extract_chapter_state(content);
    } catch (const std::exception& error) {
      VLOG_WARN(generation_log(), "StateExtractor failed: {}, returning empty state",
                text::error_text(error));
      out.state = domain::ChapterState{};
    }
  }
  // Also runs for drafts, where the state is still empty because extraction was skipped.
  out.report = consistency_report(novel_id, out.state);
  out.ghosts = ghost_annotations(novel_id, outline, scene_director);
  // A draft the author has not kept teaches nothing: the memory follows a
  // chapter's text once it is stored. The story state is applied by the
  // after-chapter digest of the stored text, once per text, so it is not
  // applied here (the audit would apply the same text again).
  if (!store) return out;
  if (parts_.memory_engine) {
    try {
      // Passes the model as a plain pointer; the workflow keeps ownership. The delta counts new
      // beats, clues and violations, and these are only logged: none of them rejects the chapter.
      const chapter_craft::MemoryUpdateResult delta = parts_.memory_engine->update_from_chapter(
          novel_id, chapter_number, content, outline, parts_.llm.get());
      if (delta.new_beats || delta.new_clues) {
        VLOG_INFO(generation_log(), "  🧠 MemoryEngine: +{} beats, +{} clues", delta.new_beats,
                  delta.new_clues);
      }
      if (delta.violations)
        VLOG_WARN(generation_log(), "  ⚠️ MemoryEngine 检测到 {} 个事实违反",
                  delta.violations);
      // The engine can report errors without throwing. They are logged, and the delta is still
      // returned.
      for (const auto& error : delta.errors)
        VLOG_WARN(generation_log(), "MemoryEngine 章后回写失败: {}", error);
      out.memory_delta = delta.to_json();
    } catch (const std::exception& error) {
      VLOG_WARN(generation_log(), "MemoryEngine 章后回写失败: {}", text::error_text(error));
      // A failure leaves {} as the delta, while the hits, state, report and annotations from the
      // steps above are kept.
      out.memory_delta = Json::object();
    }
  }
  return out;
}

// Runs the same post-processing on a text the caller already has, without asking the model for a
// chapter. It also returns the chapter state and the memory delta, which generate_chapter()
// doesn't copy into its result. The text is used as given, so any cleaning has to happen before
// this call.
Json AutoNovelGenerationWorkflow::post_process_generated_chapter(
    const std::string& novel_id, int chapter_number, const std::string& outline,
    const std::string& content, const std::optional<Json>& scene_director) {
  PostProcessed post = post_process(novel_id, chapter_number, outline, content, scene_director);
  return Json{{"style_warnings", workflow_hits_json(post.hits)},
              {"chapter_state", chapter_state_json(post.state)},
              {"consistency_report", post.report.to_dict()},
              {"ghost_annotations", workflow_annotations_json(post.ghosts)},
              {"memory_delta", std::move(post.memory_delta)}};
}

}  // namespace vellumor::application::workflows
