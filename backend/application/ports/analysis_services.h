#pragma once

#include <string>

#include "application/ports/autopilot_services.h"

// The chapter analysis and audit subsystem's services.
namespace vellumor::application::ports {

// The work after a chapter is saved (one per process).
class ChapterAftermathPipeline {
 public:
  virtual ~ChapterAftermathPipeline() = default;
};

// Writes a range of chapters through the workflow for the author's hosted
// mode. A new instance per request.
class HostedWriteService {
 public:
  virtual ~HostedWriteService() = default;
  // Streams "session", then per chapter "chapter_start", "outline", the
  // chapter's generation frames (each with `chapter`) and, with `auto_save`,
  // "saved"; "session_done" last. An "error" frame ends the stream. Never
  // throws: failures are frames.
  virtual void stream_hosted_write(const std::string& novel_id, int from_chapter, int to_chapter, bool auto_save,
                                   bool auto_outline, const StreamEventSink& emit) = 0;
};

// The model's extraction of a chapter's story state.
class StateExtractor {
 public:
  virtual ~StateExtractor() = default;
};

// Applies an extracted chapter state to the bible, foreshadowing, timeline,
// storylines and knowledge.
class StateUpdater {
 public:
  virtual ~StateUpdater() = default;
};

// The state of narrative entities replayed from their events.
class NarrativeEntityStateService {
 public:
  virtual ~NarrativeEntityStateService() = default;
};

class VoiceFingerprintService {
 public:
  virtual ~VoiceFingerprintService() = default;
};

class VoiceSampleService {
 public:
  virtual ~VoiceSampleService() = default;
};

// Scores a chapter's style against the novel's voice fingerprint.
class VoiceDriftService {
 public:
  virtual ~VoiceDriftService() = default;
};

class MacroRefactorScanner {
 public:
  virtual ~MacroRefactorScanner() = default;
};

class MacroRefactorProposalService {
 public:
  virtual ~MacroRefactorProposalService() = default;
};

class MutationApplier {
 public:
  virtual ~MutationApplier() = default;
};

class MacroDiagnosisService {
 public:
  virtual ~MacroDiagnosisService() = default;
};

// Scores a chapter's tension.
class TensionAnalyzer {
 public:
  virtual ~TensionAnalyzer() = default;
};

// The rule and model review of a chapter's consistency.
class ChapterReviewService {
 public:
  virtual ~ChapterReviewService() = default;
};

// The ledger of a novel's foreshadowing over its foreshadowing store.
class ForeshadowLedgerService {
 public:
  virtual ~ForeshadowLedgerService() = default;
};

}  // namespace vellumor::application::ports
