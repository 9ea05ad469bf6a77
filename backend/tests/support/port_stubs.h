/*
 * Supplies ready-made overrides for four application ports, so that a fake needs to define just
 * the calls its test expects. Control normally enters through a port method and ends in
 * unscripted(), which throws with the method's name. Two calls are quiet exceptions:
 * voice_fingerprint() answers that there is none, and set_genre() ignores its argument. The stubs
 * hold no state, so a fake keeps whatever it records in its own members.
 */
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "application/ports/analysis_services.h"
#include "application/ports/autopilot_services.h"
#include "application/ports/generation_services.h"
#include "application/ports/narrative_state_services.h"

// Bases for fakes of the application ports the chapter pipeline and the
// autopilot use: a test overrides the calls it scripts; any other call
// fails the test loudly instead of answering a silent default.
namespace vellumor::testing {

// Being noreturn, it lets overrides with a result type end in this call without a return statement
// or an invented value. The exception is a std::logic_error, so code under test that catches
// std::exception catches it too, and the test then sees only what that handler makes of it. The
// name is passed by hand: keep it equal to the method's when renaming one.
[[noreturn]] inline void unscripted(const char* call) {
  throw std::logic_error(std::string("unscripted call in a test fake: ") + call);
}

// Fakes override score_chapter; the model mode falls back to it, as a
// statistics-mode service does.
class VoiceDriftStub : public application::ports::VoiceDriftService {
 public:
  // All four arguments pass through unchanged, and the call is virtual, so a fake that scripts
  // score_chapter() gets the same answer and the same recorded arguments from both entry points.
  // Override this one as well only when a test must tell the two modes apart.
  nlohmann::ordered_json score_chapter_async(
      const std::string& novel_id, int chapter_number, const std::string& content,
      const std::optional<std::string>& pov_character_id) override {
    return score_chapter(novel_id, chapter_number, content, pov_character_id);
  }
  nlohmann::ordered_json get_drift_report(const std::string&) override {
    unscripted("get_drift_report");
  }
  // Having no fingerprint is a legal answer of the optional result, so this call needs no script.
  // A test that depends on a fingerprint must override it, since nothing will point out that it
  // was reached.
  std::optional<nlohmann::ordered_json> voice_fingerprint(const std::string&) override {
    return std::nullopt;
  }
  std::pair<std::optional<double>, bool> check_text(const std::string&,
                                                    const std::string&) override {
    unscripted("check_text");
  }
};

// All the calls here throw, so a fake has to script each one that the path under test reaches,
// token estimates included.
class ContextBuilderStub : public application::ports::ContextBuilder {
 public:
  std::string build_context(const std::string&, int, const std::string&, int,
                            const std::optional<nlohmann::ordered_json>&) override {
    unscripted("build_context");
  }
  application::ports::StructuredContext build_structured_context(
      const std::string&, int, const std::string&, int,
      const std::optional<nlohmann::ordered_json>&) override {
    unscripted("build_structured_context");
  }
  std::string build_voice_anchor_system_section(const std::string&) override {
    unscripted("build_voice_anchor_system_section");
  }
  // An empty list would look like an outline that yielded no beats, and the caller could carry on
  // with it; throwing keeps the two apart.
  std::vector<application::chapter_craft::Beat> magnify_outline_to_beats(
      const application::ports::MagnifyRequest&) override {
    unscripted("magnify_outline_to_beats");
  }
  std::string build_beat_prompt(const application::chapter_craft::Beat&, int, int,
                                const application::chapter_craft::BeatBridge*) override {
    unscripted("build_beat_prompt");
  }
  int estimate_tokens(std::string_view) const override { unscripted("estimate_tokens"); }
};

class WorkflowStub : public application::ports::AutoNovelGenerationWorkflow {
 public:
  // There is no result to invent here, so the call can be ignored without feeding the caller a
  // false answer. A test that cares which genre was passed overrides it and records the argument.
  void set_genre(const std::optional<std::string>&) override {}
  nlohmann::ordered_json build_fallback_chapter_bundle(const std::string&, int, const std::string&,
                                                       const std::optional<nlohmann::ordered_json>&,
                                                       int) override {
    unscripted("build_fallback_chapter_bundle");
  }
  application::ports::ChapterPrompt build_chapter_prompt(
      const application::ports::ChapterPromptRequest&) override {
    unscripted("build_chapter_prompt");
  }
  nlohmann::ordered_json generate_chapter(const std::string&, int, const std::string&,
                                          const std::optional<nlohmann::ordered_json>&,
                                          bool) override {
    unscripted("generate_chapter");
  }
  nlohmann::ordered_json post_process_generated_chapter(
      const std::string&, int, const std::string&, const std::string&,
      const std::optional<nlohmann::ordered_json>&) override {
    unscripted("post_process_generated_chapter");
  }
  nlohmann::ordered_json prepare_chapter_generation(const std::string&, int, const std::string&,
                                                    const std::optional<nlohmann::ordered_json>&,
                                                    bool) override {
    unscripted("prepare_chapter_generation");
  }
  int target_words_per_chapter(const std::string&) override {
    unscripted("target_words_per_chapter");
  }
  // The throw comes before the sink is touched, so a consumer receives no event at all from an
  // unscripted stream.
  void generate_chapter_stream(const application::ports::ChapterStreamRequest&,
                               const application::ports::StreamEventSink&) override {
    unscripted("generate_chapter_stream");
  }
  std::string suggest_outline(const std::string&, int) override { unscripted("suggest_outline"); }
};

// Reads throw as well as writes: a flow that does no more than look at the state still needs
// get_state() scripted.
class GovernanceStub : public application::ports::NarrativeGovernanceService {
 public:
  nlohmann::ordered_json get_state(const std::string&) override { unscripted("get_state"); }
  domain::governance::NarrativeContract get_or_create_contract(const std::string&) override {
    unscripted("get_or_create_contract");
  }
  domain::governance::NarrativeContract update_contract(const std::string&,
                                                        const nlohmann::ordered_json&) override {
    unscripted("update_contract");
  }
  nlohmann::ordered_json prepare_chapter(const std::string&, std::optional<int>) override {
    unscripted("prepare_chapter");
  }
  nlohmann::ordered_json preview_chapter_budget(const std::string&, std::optional<int>) override {
    unscripted("preview_chapter_budget");
  }
  domain::governance::GovernanceReport commit_chapter(const std::string&, int, const std::string&,
                                                      const nlohmann::ordered_json&) override {
    unscripted("commit_chapter");
  }
  domain::governance::CanonicalStoryline merge_storylines(const std::string&,
                                                          const nlohmann::ordered_json&) override {
    unscripted("merge_storylines");
  }
  nlohmann::ordered_json review_action(const std::string&, const nlohmann::ordered_json&) override {
    unscripted("review_action");
  }
};

}  // namespace vellumor::testing
