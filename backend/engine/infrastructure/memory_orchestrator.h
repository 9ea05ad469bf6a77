#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/core/services/engine_services.h"
#include "engine/infrastructure/character_psyche_engine.h"
#include "engine/infrastructure/connection_handle.h"
#include "engine/infrastructure/echo_recall.h"
#include "engine/infrastructure/emotion_ledger_extractor.h"

namespace vellumor::domain {
class LLMService;
}

namespace vellumor::engine {

// What a MemoryOrchestratorImpl is built from; every part may be left out.
struct MemoryOrchestratorParts {
  std::optional<ConnectionHandle> handle;           // none: every database step is skipped
  std::shared_ptr<CharacterPsycheEngine> psyche;    // none: a new one over `handle`
  std::shared_ptr<EchoRecall> echo_recall;          // none: a new one over `handle`
  std::shared_ptr<domain::LLMService> llm_service;  // none: the ledger update makes no call
  infrastructure::prompts::PromptRegistry* prompts = nullptr;  // null: the process's registry
};

// The layered memory of chapter writing: T0 character fact locks, T1 the
// emotion ledger, T2 the latest chapters, T3 early utterances, within a
// token budget; the ledger's update after each chapter, kept in the story's
// head checkpoint (no table of its own); its restore from checkpoint data;
// and the foreshadowing steps. The story id is the novel id.
//
// Each database step borrows one connection for its duration and writes on
// it directly, committing itself (not through the persistence queue). The
// T0 and T3 steps hand their connection down to the psyche store and the
// echo recall, so a pool never waits on itself.
//
// Thread safety: one chapter at a time (the psyche store's cache is per
// orchestrator).
class MemoryOrchestratorImpl final : public MemoryOrchestrator {
 public:
  explicit MemoryOrchestratorImpl(MemoryOrchestratorParts parts = {});

  // Each failing layer is empty (T0 and T3 keep what they gathered), logged
  // at debug level; nothing is thrown.
  ContextAssembly assemble_context(const StoryId& story_id, int chapter_number,
                                   const TokenBudget& budget) override;
  // The merged ledger, written into the head checkpoint when it changed (the
  // story's first checkpoint is created for it when there is none). Throws
  // what the extraction throws; then nothing is written.
  EmotionLedger update_emotion_ledger(const StoryId& story_id, int chapter_number,
                                      const std::string& chapter_text) override;
  // Acts only on a foreshadow row of the story's own novel.
  void manage_foreshadow(const StoryId& story_id, const std::string& foreshadow_id,
                         const std::string& action, int chapter_number = 0) override;
  // Writes the ledger map into the head checkpoint; the rest is accepted and
  // not used.
  void restore_state(const StoryId& story_id, const nlohmann::ordered_json& character_masks,
                     const nlohmann::ordered_json& emotion_ledger,
                     const std::vector<std::string>& active_foreshadows,
                     const std::string& outline = "",
                     const std::string& recent_summary = "") override;

  // The budget step alone: each layer measured against its own limit.
  static void apply_budget_pressure(ContextAssembly& assembly, const TokenBudget& budget);
  // Characters / 2, rounded down.
  static int estimate_tokens(const std::string& text);

 private:
  std::optional<nlohmann::ordered_json> load_ledger_map(const std::string& story_id);
  // Into the head checkpoint; a story without any checkpoint gets a root
  // chapter checkpoint of `chapter_number` holding the ledger, made its head.
  void persist_ledger(const std::string& story_id, int chapter_number, const EmotionLedger& ledger);
  std::string character_fact_locks(const std::string& story_id, int chapter_number);
  std::string ledger_section(const std::string& story_id);
  std::string recent_chapters(const std::string& story_id, int chapter_number);
  std::string echoes(const std::string& story_id, int chapter_number);

  const std::optional<ConnectionHandle> handle_;
  const std::shared_ptr<CharacterPsycheEngine> psyche_;
  const std::shared_ptr<EchoRecall> echo_recall_;
  EmotionLedgerExtractor extractor_;
};

}  // namespace vellumor::engine
