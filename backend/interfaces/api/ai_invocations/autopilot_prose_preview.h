#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "domain/invocation/invocation_records.h"

// The live chapter of an autopilot prose session that runs in this process:
// outside auto-approve mode the chapter's prose call is a reviewed session
// that the page lets run here, not in the worker, and its pieces go on the
// book's stream as whole-chapter snapshots, as the worker sends its own, so
// the cockpit's preview and the desk's streaming chapter show the chapter
// while it is written.
namespace vellumor::interfaces::ai_invocations {

class AutopilotProsePreview {
 public:
  // Follows `session` when it is an autopilot prose session of a book
  // ("autopilot.chapter.prose", or one beat of "autopilot.prose.from_script",
  // whose snapshot puts the chapter's stored text before the beat);
  // otherwise every call does nothing.
  explicit AutopilotProsePreview(const domain::InvocationSession& session);

  // The text generated so far; sent at most once per push interval.
  void offer(const std::string& text);
  // The last text offered, when the interval held it back.
  void finish();

  bool active() const { return !novel_id_.empty(); }

 private:
  void push(const std::string& text);

  std::string novel_id_;
  std::string before_;  // the chapter's stored text before a beat
  std::chrono::steady_clock::time_point last_push_{};
  bool pushed_ = false;
  std::optional<std::string> held_;
};

}  // namespace vellumor::interfaces::ai_invocations
