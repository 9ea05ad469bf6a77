#pragma once

// The narrative state and revision history subsystem's services.
namespace vellumor::application::ports {

class EvolutionActionExtractor {
 public:
  virtual ~EvolutionActionExtractor() = default;
};

// The evolution state as a prompt context block.
class ContextPresenter {
 public:
  virtual ~ContextPresenter() = default;
};

class EvolutionSnapshotService {
 public:
  virtual ~EvolutionSnapshotService() = default;
};

class EvolutionGateService {
 public:
  virtual ~EvolutionGateService() = default;
};

class EvolutionOverrideService {
 public:
  virtual ~EvolutionOverrideService() = default;
};

// Checkpoints of a novel's chapters and foreshadowing.
class UnifiedCheckpointService {
 public:
  virtual ~UnifiedCheckpointService() = default;
};

// Semantic snapshots of a novel.
class SnapshotService {
 public:
  virtual ~SnapshotService() = default;
};

class CharacterNarrativeKernel {
 public:
  virtual ~CharacterNarrativeKernel() = default;
};

class NarrativeMemoryService {
 public:
  virtual ~NarrativeMemoryService() = default;
};

class CharacterProjectionService {
 public:
  virtual ~CharacterProjectionService() = default;
};

class SandboxDialogueService {
 public:
  virtual ~SandboxDialogueService() = default;
};

// The read models of the narrative-engine views.
class NarrativeEngineReadFacade {
 public:
  virtual ~NarrativeEngineReadFacade() = default;
};

}  // namespace vellumor::application::ports
