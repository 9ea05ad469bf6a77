/*
 * Has the autopilot's orchestrator write one chapter's prose in a single invocation and sorts the
 * outcome for the pipeline. compose keeps a fixed order: contract, intent, input values,
 * orchestrator, prepare, then the streamed model call. The request's inputs travel twice, as the
 * intent's explicit variables and as Variable Hub values, and both must carry the same four
 * values. A run ends with a session awaiting review and no text, with the accepted content, or
 * with an exception; ProseCallFailed also carries the text that had arrived.
 */
#include "engine/pipeline/prose_composer.h"

#include <stdexcept>
#include <utility>

#include "application/ai/invocation/autopilot/autopilot_policy.h"
#include "application/ai/invocation/contracts/autopilot_contracts.h"
#include "application/ai/invocation/variable_hub_port.h"
#include "engine/pipeline/pipeline_log.h"
#include "infrastructure/llm/llm_errors.h"

namespace vellumor::engine::pipeline {
namespace {

using Json = nlohmann::ordered_json;

// A missing key or a null gives "", a string comes back without quotes, and another value as its
// JSON form, so the number 12 becomes "12".
std::string metadata_text(const Json& metadata, const char* key) {
  const auto found = metadata.find(key);
  if (found == metadata.end() || found->is_null()) return "";
  return found->is_string() ? found->get<std::string>() : found->dump();
}

// Only 0 counts as unset: 0 becomes 2500, 1800 stays 1800. The variables and the Hub values both
// take the number from here, so they cannot disagree.
int target_words_of(const ProseCompositionRequest& request) {
  return request.target_words == 0 ? 2500 : request.target_words;
}

}  // namespace

ChapterProseInvocationComposer::ChapterProseInvocationComposer(
    OrchestratorFactory orchestrator_factory, ContractEnsurer ensure_contract,
    InputWriter write_input)
    : orchestrator_factory_(std::move(orchestrator_factory)),
      ensure_contract_(std::move(ensure_contract)),
      write_input_(std::move(write_input)) {}

// The names differ from the Hub keys of build_input_writes ("chapter_outline" here,
// "chapter.outline" there), so a new input needs an entry in both.
Json ChapterProseInvocationComposer::build_variables(const ProseCompositionRequest& request) {
  return Json{{"target_words", target_words_of(request)},
              {"chapter_outline", request.outline},
              {"previous_summary", metadata_text(request.metadata, "previous_summary")},
              {"previous_ending", metadata_text(request.metadata, "previous_ending")}};
}

std::vector<application::invocation::HubValueWrite>
ChapterProseInvocationComposer::build_input_writes(const ProseCompositionRequest& request) {
  // Novel "n1" and chapter 3 give "novel_id:n1|chapter_number:3", which keeps the values of
  // different chapters apart.
  const std::string context_key =
      "novel_id:" + request.novel_id + "|chapter_number:" + std::to_string(request.chapter_number);
  const auto write = [&](const char* key, Json value, const char* value_type) {
    application::invocation::HubValueWrite out;
    out.key = key;
    out.value = domain::JsonMap(std::move(value));
    out.context_key = context_key;
    out.source_node_key = kChapterProseNode;
    out.source_trace_id = kChapterProseNode;
    out.value_type = value_type;
    out.display_name = key;
    out.scope = "chapter";
    out.stage = "writing";
    return out;
  };
  return {write("chapter.target_words", target_words_of(request), "integer"),
          write("chapter.outline", request.outline, "string"),
          write("chapter.previous.summary", metadata_text(request.metadata, "previous_summary"),
                "string"),
          write("chapter.previous.ending", metadata_text(request.metadata, "previous_ending"),
                "string")};
}

namespace {

// The failed attempt's error (already the author's words), or a plain one.
std::string failed_call_reason(const AutopilotInvocationOutcome& outcome) {
  // An attempt that is absent or no object, and an error that is empty or no string, all end in
  // the fixed message, so the reason is never blank.
  const auto attempt = outcome.payload.find("attempt");
  if (attempt != outcome.payload.end() && attempt->is_object()) {
    const auto error = attempt->find("error");
    if (error != attempt->end() && error->is_string() && !error->get<std::string>().empty())
      return error->get<std::string>();
  }
  return "AI 请求失败，模型没有返回结果";
}

// What the failed attempt had received.
std::string failed_call_text(const AutopilotInvocationOutcome& outcome) {
  const auto attempt = outcome.payload.find("attempt");
  if (attempt == outcome.payload.end() || !attempt->is_object()) return "";
  const auto content = attempt->find("content");
  return content != attempt->end() && content->is_string() ? content->get<std::string>() : "";
}

}  // namespace

domain::InvocationPolicy ChapterProseInvocationComposer::resolve_policy(
    const ProseCompositionRequest& request) {
  // The composer knows no novel record: the resolver gets only the mode.
  return application::invocation::resolve_autopilot_policy(
      kChapterProseOperation, kChapterProseNode,
      application::invocation::AutopilotPolicyNovel{request.auto_approve_mode});
}

AutopilotInvocationIntent ChapterProseInvocationComposer::build_intent(
    const ProseCompositionRequest& request) {
  AutopilotInvocationIntent intent;
  intent.novel_id = request.novel_id;
  intent.stage = "writing";
  intent.operation = kChapterProseOperation;
  intent.node_key = kChapterProseNode;
  // The beat index stays 0 because one call writes the whole chapter.
  intent.context = Json{{"novel_id", request.novel_id},
                        {"chapter_number", request.chapter_number},
                        {"beat_index", 0}};
  intent.explicit_variables = build_variables(request);
  intent.continuation_handler_key = kChapterProseContinuation;
  intent.policy_hint = resolve_policy(request);
  intent.metadata = Json{{"source", "story_pipeline.chapter_prose_composer"},
                         {"target_words", request.target_words},
                         {"generation_mode", "full_chapter_once"}};
  intent.config =
      Json{{"max_tokens", max_output_tokens()}, {"temperature", kChapterProseTemperature}};
  return intent;
}

// Must match the config in build_intent; both read the same cap and temperature, 16000 and 0.85.
domain::GenerationConfig ChapterProseInvocationComposer::build_config() {
  return domain::GenerationConfig("", max_output_tokens(), kChapterProseTemperature);
}

ProseCompositionResult ChapterProseInvocationComposer::compose(
    const ProseCompositionRequest& request) {
  // Comes first, so a contract that cannot be published stops the run before an input is written
  // or a session prepared.
  if (ensure_contract_) {
    ensure_contract_();
  } else {
    application::invocation::ensure_autopilot_chapter_prose_contract();
  }
  const AutopilotInvocationIntent intent = build_intent(request);
  // Values go out one by one: if the third write throws, the first two have already been made and
  // no model call follows.
  for (const auto& write : build_input_writes(request)) {
    if (write_input_) {
      write_input_(write);
    } else {
      application::invocation::variable_hub_port().set_value(write);
    }
  }

  std::shared_ptr<AutopilotInvocationOrchestrator> orchestrator;
  // A host takes precedence. When it answers null the factory is not tried, and the run ends in
  // the throw below.
  if (request.host) {
    orchestrator = request.host->get_or_create_autopilot_orchestrator();
  } else if (orchestrator_factory_) {
    orchestrator = orchestrator_factory_(request.llm_service);
  }
  if (!orchestrator) {
    VLOG_WARN(pipeline_logger(), "[{}] 自动驾驶调用编排器尚未接入", request.novel_id);
    throw std::runtime_error("autopilot invocation orchestrator unavailable");
  }

  domain::InvocationResult prepared = orchestrator->prepare(intent);
  const auto status = prepared.session.status;
  if (status == domain::InvocationSessionStatus::kAwaitingPreCallReview ||
      status == domain::InvocationSessionStatus::kBlocked) {
    // The session id lets the caller refer to the paused session; the content is empty because no
    // model call was made.
    return {"", true, prepared.session.id};
  }
  const auto on_chunk = [&request](std::string_view, const std::string& accumulated) {
    // The stop check runs before the sink, so once it answers true that chunk is no longer shown.
    // The sink gets the whole text so far, not the new piece, and must replace rather than append.
    if (request.stop_checker && request.stop_checker()) return false;
    if (request.stream_sink) request.stream_sink(accumulated);
    return true;
  };
  AutopilotInvocationOutcome outcome;
  try {
    // Only an interrupted stream is turned into ProseCallFailed; other exceptions leave compose
    // unchanged. The callback refers to `request`, which outlives this call.
    outcome = orchestrator->generate_prepared_streaming(intent, prepared, build_config(), on_chunk);
  } catch (const llm::StreamInterruptedError& broken) {
    // A refusal, a stop on the vendor's policy or a cut answer throws out of
    // the call with what had arrived: that text travels on to the step, which
    // keeps it as a version of the chapter, never as the chapter.
    throw ProseCallFailed(broken.what(), broken.partial_text());
  }
  // A failed call (a chapter still cut off after its continuations, a model
  // gone) fails the step with the call's own reason, not as "no prose".
  if (outcome.status == "failed")
    throw ProseCallFailed(failed_call_reason(outcome), failed_call_text(outcome));
  // Reached for every status but "failed", so the content may be empty and the caller has to check
  // it.
  return {outcome.accepted_content, false, outcome.session_id};
}

}  // namespace vellumor::engine::pipeline
