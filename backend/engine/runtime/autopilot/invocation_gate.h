#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "engine/pipeline/autopilot_invocation_ports.h"

namespace vellumor::domain {
class Novel;
}

namespace vellumor::engine::autopilot {

class DaemonHost;

// One input of an autopilot invocation written into the Variable Hub, with
// the node key as its source node and trace. Throws the Hub's errors.
struct HubInput {
  std::string key;
  nlohmann::ordered_json value;
  std::string context_key;
  std::string node_key;
  std::string value_type = "string";
  std::string scope;
  std::string stage;
  std::string display_name;  // empty: the key
};
void write_hub_input(const HubInput& input);

// An outcome status that needs the author in the AI request panel: "failed",
// "blocked", "cancelled", "awaiting_commit", "awaiting_acceptance",
// "awaiting_pre_call_review".
bool stops_for_author(const std::string& status);

// A model call that failed ends the step: throws StageFailure with the
// attempt's error (the provider's answer), else the commit's, for the router
// to count, instead of leaving the book at a failed session it could not
// leave by itself. So does an answer whose session reads "blocked" because
// its continuation refused it, or because nobody reviews the direct policy's
// sessions: StageFailure with the commit's error. Any other outcome returns.
void raise_if_call_failed(const pipeline::AutopilotInvocationOutcome& outcome);

// The book waits for the author's answer to the AI request `session_id`:
// stage "paused_for_review", status "running", flushed unless the author
// has already committed the request (DaemonHost::pause_for_session).
void pause_book(DaemonHost& host, domain::Novel& novel, const std::string& session_id);

// The book waits for the author on the outcome's session: its invocation
// fields (policy "AUTOPILOT_PAUSE" when the session names none) and `extra`
// into the live record, then pause_book.
void pause_for_invocation(DaemonHost& host, domain::Novel& novel,
                          const pipeline::AutopilotInvocationOutcome& outcome,
                          const nlohmann::ordered_json& extra = nlohmann::ordered_json::object());

}  // namespace vellumor::engine::autopilot
