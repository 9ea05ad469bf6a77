/*
 * Writes one beat of a chapter as a streamed model call and returns the cleaned prose.
 * stream_one_beat renders the prompt, stream_llm_with_stop_watch logs and passes on failures, and
 * via_invocation turns the prompt into hub inputs and an intent for the orchestrator.
 * stream_prepared_beat then either parks the novel for review or collects the pieces, checking for
 * a stop and pushing the growing chapter to the streaming bus as they arrive. The Novel is shared
 * along the whole path: its counters fill in missing positions, and its stage is changed when the
 * beat has to wait.
 */
#include "engine/runtime/autopilot/beat_streaming.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "application/ai/invocation/autopilot/autopilot_policy.h"
#include "application/ai/invocation/contracts/invocation_contract_registry.h"
#include "application/workflows/beat_continuation.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "domain/novel/novel.h"
#include "domain/ports/generation_config.h"
#include "domain/ports/prompt.h"
#include "engine/runtime/autopilot/daemon_host.h"
#include "engine/runtime/autopilot/invocation_gate.h"
#include "infrastructure/llm_json/answer_cleaning.h"
#include "infrastructure/llm_json/reasoning_cleanup.h"
#include "infrastructure/logging/autopilot_log_ring.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/prompts/registry/prompt_utils.h"
#include "infrastructure/runtime/streaming/novel_stop_signal.h"
#include "infrastructure/runtime/streaming/streaming_bus.h"

namespace vellumor::engine::autopilot {

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr const char* kBeatOperation = "autopilot.prose.from_script";
constexpr const char* kBeatNode = "autopilot-stream-beat";
// Least time between two live pushes. Pieces arriving sooner are only collected and go out with
// the next push or the final one.
constexpr auto kPushInterval = std::chrono::milliseconds(150);
constexpr auto kStoredStatusInterval = std::chrono::seconds(1);
// Fixed output cap of a beat call; it does not shrink with the beat's word goal.
constexpr int kBeatMaxTokens = 16000;
constexpr double kBeatTemperature = 0.85;

// The logger is fetched on the first call and kept, so nothing depends on the order of static
// initialisation.
auto beat_log() {
  static auto log = logging::get_logger(logging::kAutopilotDaemonLogger);
  return log;
}

void write_beat_input(const std::string& key, const Json& value, const std::string& context_key,
                      const char* scope, const char* value_type) {
  write_hub_input(HubInput{key, value, context_key, kBeatNode, value_type, scope, "writing", key});
}

// The stop check of a streamed beat: the process's stop flags on every
// piece, the stored status at most once a second.
class BeatStopWatch {
 public:
  BeatStopWatch(DaemonHost& host, domain::Novel& novel) : host_(host), novel_(novel) {}
  bool still_running() {
    const std::string& id = novel_.novel_id.value();
    if (runtime::is_novel_stopped(id) || runtime::is_novel_stopped(runtime::kAllNovels))
      return false;
    const auto now = Clock::now();
    // Between reads the last answer is reused, so a stop that shows only in the stored status can
    // go unnoticed for about a second, and longer if no piece arrives.
    if (now - last_read_ >= kStoredStatusInterval) {
      last_read_ = now;
      running_ = host_.is_still_running(novel_);
    }
    return running_;
  }

 private:
  DaemonHost& host_;
  domain::Novel& novel_;
  // Backdated by one interval so that the very first piece already reads the stored status.
  Clock::time_point last_read_ = Clock::now() - kStoredStatusInterval;
  bool running_ = true;
};

std::string via_invocation(DaemonHost& host, domain::Novel& novel, const domain::Prompt& prompt,
                           const domain::GenerationConfig& config,
                           const std::string& chapter_so_far, int chapter_number,
                           std::optional<int> target_words) {
  const std::string novel_id = novel.novel_id.value();
  // Without a positive chapter number the beat belongs to the chapter after the completed ones: 12
  // completed gives 13. A negative beat index counts as 0.
  const int chapter = chapter_number > 0 ? chapter_number : novel.current_auto_chapters + 1;
  const int beat_index = std::max(0, novel.current_beat_index);
  // Identifies the beat, for example "novel_id:n1|chapter_number:13|beat_index:0". The hub inputs
  // and the intent's metadata carry this same string, so build it once and change it in one place.
  const std::string context_key = "novel_id:" + novel_id +
                                  "|chapter_number:" + std::to_string(chapter) +
                                  "|beat_index:" + std::to_string(beat_index);
  application::invocation::ensure_invocation_contract(kBeatOperation, kBeatNode);

  const std::string window = application::workflows::format_prior_draft_for_prompt(chapter_so_far);
  // The outline here is the first non-blank line of the rendered user prompt, not the outline
  // given to stream_one_beat. A missing or non-positive word target is derived from the token cap:
  // 16000 tokens give 12307.
  const Json variables{
      {"outline", beat_outline(prompt.user())},
      {"last_paragraph", text::tail(window, 800)},
      {"beat_goal", prompt.user()},
      {"target_words",
       target_words && *target_words > 0 ? *target_words : beat_target_words(config.max_tokens)},
      {"context_block", prompt.user()}};
  // The hub inputs are written before the orchestrator prepares the call, and the intent carries
  // the same values as explicit variables. A changed variable has to stay the same in both.
  write_beat_input("chapter.outline", variables["outline"], context_key, "chapter", "string");
  write_beat_input("chapter.draft_so_far", variables["last_paragraph"], context_key, "chapter",
                   "string");
  write_beat_input("beat.current", variables["beat_goal"], context_key, "beat", "string");
  write_beat_input("beat.target_words", variables["target_words"], context_key, "beat", "integer");
  write_beat_input("materialized.beat.prompt_context", variables["context_block"], context_key,
                   "beat", "string");

  const Json context{
      {"novel_id", novel_id}, {"chapter_number", chapter}, {"beat_index", beat_index}};
  pipeline::AutopilotInvocationIntent intent;
  intent.novel_id = novel_id;
  intent.stage = "writing";
  intent.operation = kBeatOperation;
  intent.node_key = kBeatNode;
  intent.context = context;
  intent.explicit_variables = variables;
  intent.continuation_handler_key = "autopilot_prose_generation";
  intent.policy_hint = application::invocation::resolve_autopilot_policy(
      kBeatOperation, kBeatNode,
      application::invocation::AutopilotPolicyNovel{novel.auto_approve_mode}, std::nullopt,
      context);
  intent.metadata = Json{{"source", "daemon_host.stream_llm"}, {"context_key", context_key}};

  auto orchestrator = host.get_or_create_autopilot_orchestrator();
  return stream_prepared_beat(host, novel, *orchestrator, intent, config, chapter_so_far);
}

}  // namespace

// Counts 1.3 tokens per word and rounds down: no cap means 1000 tokens and gives 769. The floor of
// 1 covers tiny, zero and negative caps.
int beat_target_words(std::optional<int> max_tokens) {
  const int tokens = max_tokens.value_or(1000);
  return std::max(1, static_cast<int>(static_cast<double>(tokens) / 1.3));
}

// Returns the first non-blank line, trimmed: "\n  \nScene one\nmore" gives "Scene one". When every
// line is blank, the untrimmed head of the text is returned, which may be empty.
std::string beat_outline(std::string_view user_text) {
  std::size_t start = 0;
  while (start <= user_text.size()) {
    // find returns npos on the last line; the minimum turns that into the text's end, which also
    // ends the loop below.
    const std::size_t end = std::min(user_text.find('\n', start), user_text.size());
    const std::string line = text::strip(user_text.substr(start, end - start));
    if (!line.empty()) return line;
    if (end >= user_text.size()) break;
    start = end + 1;
  }
  return text::head(user_text, 500);
}

// Joins the earlier chapter and the beat with exactly one blank line by dropping trailing blanks
// of the earlier part. With one side empty no separator is added, and with both empty the result
// is empty, which callers treat as nothing to push.
std::string live_chapter_snapshot(std::string_view chapter_so_far, std::string_view beat_text) {
  const std::string before = text::rstrip(chapter_so_far);
  if (before.empty()) return std::string(beat_text);
  if (beat_text.empty()) return before;
  return before + "\n\n" + std::string(beat_text);
}

// Publishes the whole chapter so far, not just the new piece. A failed publish is logged and the
// beat goes on; the shared state update still runs, but lies outside the try, so its exceptions
// reach the caller.
void push_streaming_chunk(DaemonHost& host, const std::string& novel_id,
                          const std::string& content) {
  if (content.empty()) return;
  try {
    runtime::streaming_bus().publish(novel_id, "", content);
  } catch (const std::exception& error) {
    VLOG_DEBUG(beat_log(), "[{}] 快照推送失败: {}", novel_id, error.what());
  }
  // Only the pushing novel's record and the heartbeat: stamping every
  // record on each push would rewrite the whole dictionary.
  host.update_shared_state(novel_id, Json::object());
}

// Prepares the call and streams it only if no review is due. An empty result alone does not tell a
// parked novel from a beat without text; novel.current_stage does.
std::string stream_prepared_beat(DaemonHost& host, domain::Novel& novel,
                                 pipeline::AutopilotInvocationOrchestrator& orchestrator,
                                 const pipeline::AutopilotInvocationIntent& intent,
                                 const domain::GenerationConfig& config,
                                 const std::string& chapter_so_far) {
  const std::string novel_id = novel.novel_id.value();
  domain::InvocationResult prepared = orchestrator.prepare(intent);
  const auto status = prepared.session.status;
  if (status == domain::InvocationSessionStatus::kAwaitingPreCallReview ||
      status == domain::InvocationSessionStatus::kBlocked) {
    Json fields = application::invocation::autopilot_session_members(prepared.session);
    fields["requires_ai_review"] = true;
    fields["autopilot_pause_reason"] = "awaiting_ai_review";
    host.update_shared_state(novel_id, std::move(fields));
    // Only the stage marks the pause; the autopilot status stays running. The flush must follow
    // both assignments, or the stored novel would miss them.
    novel.current_stage = domain::NovelStage::kPausedForReview;
    novel.autopilot_status = domain::AutopilotStatus::kRunning;
    host.flush_novel(novel);
    return "";
  }

  BeatStopWatch stop_watch(host, novel);
  std::string kept;
  // Backdated like the stop watch's clock, so the first piece is shown at once.
  Clock::time_point last_push = Clock::now() - kPushInterval;
  const auto outcome = orchestrator.generate_prepared_streaming(
      intent, prepared, config, [&](std::string_view piece, const std::string&) {
        // Checked before the append: the piece that meets a stop is dropped, while the text
        // collected earlier stays in kept.
        if (!stop_watch.still_running()) return false;
        kept.append(piece);
        const auto now = Clock::now();
        if (now - last_push >= kPushInterval) {
          last_push = now;
          push_streaming_chunk(host, novel_id, live_chapter_snapshot(chapter_so_far, kept));
        }
        return true;
      });
  // Sends what the 150 ms throttle held back. This comes before the failure check, so readers also
  // see the partial text of a call that then raises.
  const std::string snapshot = live_chapter_snapshot(chapter_so_far, kept);
  if (!snapshot.empty()) push_streaming_chunk(host, novel_id, snapshot);
  // A call that failed midway is no beat: the step fails for the router to
  // count, and the beat is written again on a later pass.
  raise_if_call_failed(outcome);
  // The orchestrator's accepted content wins; the collected pieces are used when it is empty. The
  // live pushes showed raw text, so the cleaned return value can differ from the last snapshot.
  const std::string& text = outcome.accepted_content.empty() ? kept : outcome.accepted_content;
  return llm_json::clean_prose_answer(llm_json::strip_reasoning_artifacts(text));
}

std::string stream_llm_with_stop_watch(DaemonHost& host, domain::Novel& novel,
                                       const domain::Prompt& prompt,
                                       const domain::GenerationConfig& config,
                                       const std::string& chapter_so_far, int chapter_number,
                                       std::optional<int> target_words) {
  try {
    return via_invocation(host, novel, prompt, config, chapter_so_far, chapter_number,
                          target_words);
  } catch (const std::runtime_error& error) {
    VLOG_ERROR(beat_log(), "[{}] AI Invocation 写作通道不可用，停止自动驾驶直连回退: {}",
               novel.novel_id.value(), error.what());
    // Rethrows the original exception with its type intact; there is no second way to the model
    // from here. Exceptions not derived from std::runtime_error pass through without this log
    // line.
    throw;
  }
}

// Fills the chapter template for one beat and streams it. Blank voice anchors and an empty earlier
// draft leave out their whole section, heading included, so the model never sees a title without
// content.
std::string stream_one_beat(DaemonHost& host, domain::Novel& novel, const std::string& outline,
                            const std::string& context, const std::string& beat_prompt,
                            std::optional<int> beat_index, std::optional<int> beat_words,
                            const std::string& voice_anchors, const std::string& chapter_so_far,
                            int chapter_number) {
  const std::string anchors = text::strip(voice_anchors);
  const std::string window = application::workflows::format_prior_draft_for_prompt(chapter_so_far);
  std::string prior_draft;
  if (!window.empty()) {
    prior_draft =
        "\n【本章上文（近期全文精确衔接 + 远期回溯避免重复；禁止复述或重复已写对白与情节）】\n" +
        window;
    try {
      const auto anchor = application::workflows::extract_beat_tail_anchor(window);
      if (!anchor.tail_state.empty() || !anchor.last_moment.empty()) {
        // The directive is built completely before it is appended, so an exception leaves the
        // earlier draft section intact. A missing beat index counts as 0, and only the first 80
        // characters of the beat prompt are quoted.
        prior_draft +=
            "\n" + application::workflows::build_beat_transition_directive(
                       anchor, beat_index.value_or(0), 1, text::head(text::strip(beat_prompt), 80));
      }
    } catch (const std::exception&) {
      // Without the tail anchor the beat simply has no transition directive.
    }
  }
  // The length rule prints the beat's word goal, so 1200 reads "约 1200 字"; without a goal it
  // prints 16000.
  const Json variables{
      {"planning_section", ""},
      {"behavior_protocol", ""},
      {"character_state_lock", ""},
      {"fact_lock", ""},
      {"beat_extra", ""},
      {"voice_block", anchors.empty()
                          ? ""
                          : "【角色声线与肢体语言（Bible 锚点，必须遵守）】\n" + anchors + "\n\n"},
      {"context", context},
      {"length_rule", "7. 本节目标约 " + std::to_string(beat_words.value_or(kBeatMaxTokens)) +
                          " 字，严格按当前节拍聚焦点写作。"},
      {"outline", outline},
      {"prior_draft", prior_draft},
      {"beat_section", text::strip(beat_prompt)}};
  const domain::Prompt prompt =
      infrastructure::prompts::render_required_prompt("workflow-chapter-generation", variables);
  domain::GenerationConfig config("", kBeatMaxTokens, kBeatTemperature);
  // Passes the full chapter text rather than the shortened window, because the live snapshots are
  // built from it; via_invocation makes its own window.
  return stream_llm_with_stop_watch(host, novel, prompt, config, chapter_so_far, chapter_number,
                                    beat_words);
}

}  // namespace vellumor::engine::autopilot
