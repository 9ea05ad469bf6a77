#pragma once

#include <functional>
#include <string>

#include "infrastructure/runtime/runtime_json.h"

// How the state of an autopilot AI session reaches the novel's live record,
// where a novel paused for review learns that its call was answered.
namespace vellumor::runtime {

// Merges `members` into the record "novel:{novel_id}" of this process's
// shared dictionary (stamping `novel_id` and `_updated_at`). Returns whether
// it wrote; a dictionary that cannot be reached is skipped with a warning
// and never throws.
bool write_autopilot_shared_state(const std::string& novel_id, const Json& members);

// A copy of the record "novel:{novel_id}" of this process's shared
// dictionary; an empty map when there is none or it cannot be read.
Json read_autopilot_shared_state(const std::string& novel_id);

// Publishes members of one novel's record. Built without a writer it uses
// write_autopilot_shared_state; a test or another process may give its own.
// publish() never throws.
class AutopilotSessionPublisher {
 public:
  using Writer = std::function<bool(const std::string& novel_id, const Json& members)>;

  AutopilotSessionPublisher() = default;
  explicit AutopilotSessionPublisher(Writer writer) : writer_(std::move(writer)) {}

  // Returns whether the members were written.
  bool publish(const std::string& novel_id, const Json& members) const;

 private:
  Writer writer_;
};

}  // namespace vellumor::runtime
