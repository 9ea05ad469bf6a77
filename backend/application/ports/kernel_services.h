#pragma once

// The story engine kernel's services that the providers hand out.
namespace vellumor::application::ports {

// The kernel's checkpoint records over the database handle.
class CheckpointStore {
 public:
  virtual ~CheckpointStore() = default;
};

// Creates, lists and restores checkpoints through a CheckpointStore.
class CheckpointManager {
 public:
  virtual ~CheckpointManager() = default;
};

// The rule-based quality check of a chapter's prose.
class QualityGuardrail {
 public:
  virtual ~QualityGuardrail() = default;
};

}  // namespace vellumor::application::ports
