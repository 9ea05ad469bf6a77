#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/invocation/invocation_enums.h"
#include "domain/ports/generation_config.h"
#include "engine/pipeline/autopilot_invocation_ports.h"

namespace vellumor::domain {
class LLMService;
}
namespace vellumor::application::invocation {
struct HubValueWrite;
}

namespace vellumor::engine::pipeline {

inline constexpr char kChapterProseOperation[] = "autopilot.chapter.prose";
inline constexpr char kChapterProseNode[] = "chapter-prose-generation";
inline constexpr char kChapterProseContinuation[] = "autopilot_prose_generation";
// The output token cap of chapter prose calls.
inline constexpr int CHAPTER_PROSE_MAX_TOKENS = 16000;
inline constexpr double kChapterProseTemperature = 0.85;

struct ProseCompositionRequest {
  std::string novel_id;
  int chapter_number = 0;
  std::string chapter_title;
  std::string novel_title;
  std::string genre;
  std::string outline;       // the chapter's execution plan
  std::string context_text;  // the assembled generation context
  std::string style_guide;   // the voice-anchor section
  int target_words = 2500;
  bool auto_approve_mode = false;
  nlohmann::ordered_json metadata = nlohmann::ordered_json::object();
  // Receives the whole text streamed so far.
  std::function<void(const std::string& accumulated)> stream_sink;
  // True when generation must stop.
  std::function<bool()> stop_checker;
  // Holds the invocation orchestrator; null: one is built from llm_service.
  std::shared_ptr<AutopilotHost> host;
  std::shared_ptr<domain::LLMService> llm_service;
};

struct ProseCompositionResult {
  std::string content;
  bool awaiting_review = false;
  std::string session_id;
};

// The composition's model call failed after some prose arrived (a refusal, a
// stop on the vendor's content policy, a chapter still cut off after its
// continuations): the message is the call's own reason, already the
// author's; `partial_text` is what arrived, never a whole chapter.
class ProseCallFailed : public std::runtime_error {
 public:
  ProseCallFailed(const std::string& reason, std::string partial_text)
      : std::runtime_error(reason), partial_text_(std::move(partial_text)) {}
  const std::string& partial_text() const { return partial_text_; }

 private:
  std::string partial_text_;
};

// Writes one chapter's prose. Errors reach the caller.
class ProseComposer {
 public:
  virtual ~ProseComposer() = default;
  virtual ProseCompositionResult compose(const ProseCompositionRequest& request) = 0;
};

// The default composer: the whole chapter in one invocation of
// "autopilot.chapter.prose" on "chapter-prose-generation" through the
// autopilot's orchestrator. Under the direct policy the invocation stores
// nothing (the pipeline saves the chapter); a paused session returns at once
// as awaiting review, without a model call.
//
// Before the call its four inputs are written into the Variable Hub under the
// chapter's context: a session that waits for review is rendered again from
// the Hub when the author lets it run, and without them it would fall back to
// the bindings' defaults (2500 characters, no outline).
class ChapterProseInvocationComposer final : public ProseComposer {
 public:
  // Publishes the operation's contract; throws when it cannot.
  using ContractEnsurer = std::function<void()>;
  // Builds an orchestrator for a request without host.
  using OrchestratorFactory = std::function<std::shared_ptr<AutopilotInvocationOrchestrator>(
      std::shared_ptr<domain::LLMService>)>;
  // Writes one input value into the Variable Hub; throws when it cannot.
  using InputWriter = std::function<void(const application::invocation::HubValueWrite&)>;

  // Empty `ensure_contract`: the process's contract publisher. Empty
  // `orchestrator_factory`: a request without host fails as unavailable.
  // Empty `write_input`: the process's Variable Hub.
  explicit ChapterProseInvocationComposer(OrchestratorFactory orchestrator_factory = {},
                                          ContractEnsurer ensure_contract = {},
                                          InputWriter write_input = {});

  ProseCompositionResult compose(const ProseCompositionRequest& request) override;

  // "target_words" (2500 for 0), "chapter_outline", "previous_summary",
  // "previous_ending".
  static nlohmann::ordered_json build_variables(const ProseCompositionRequest& request);
  // Direct with auto-approve, the autopilot pause otherwise.
  static domain::InvocationPolicy resolve_policy(const ProseCompositionRequest& request);
  static AutopilotInvocationIntent build_intent(const ProseCompositionRequest& request);
  // The Hub values of the inputs: "chapter.target_words", "chapter.outline",
  // "chapter.previous.summary", "chapter.previous.ending", each in the
  // context "novel_id:<id>|chapter_number:<n>" with scope "chapter".
  static std::vector<application::invocation::HubValueWrite> build_input_writes(
      const ProseCompositionRequest& request);
  static int max_output_tokens() { return CHAPTER_PROSE_MAX_TOKENS; }
  static domain::GenerationConfig build_config();

 private:
  OrchestratorFactory orchestrator_factory_;
  ContractEnsurer ensure_contract_;
  InputWriter write_input_;
};

}  // namespace vellumor::engine::pipeline
