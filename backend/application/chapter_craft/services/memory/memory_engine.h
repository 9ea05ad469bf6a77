#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "application/chapter_craft/services/memory/fact_lock_builder.h"

namespace vellumor::domain {
class LLMService;
}
namespace vellumor::persistence {
class MemoryEngineStateStore;
struct MemoryEngineRow;
}  // namespace vellumor::persistence
namespace vellumor::infrastructure::prompts {
class PromptGateway;
}

namespace vellumor::application::chapter_craft {

// One novel's remembered state.
struct MemoryState {
  std::string novel_id;
  int last_updated_chapter = 0;
  nlohmann::ordered_json completed_beats = nlohmann::ordered_json::array();
  nlohmann::ordered_json revealed_clues = nlohmann::ordered_json::array();
  nlohmann::ordered_json fact_violations_history = nlohmann::ordered_json::array();
};

// What one update after a chapter learned; `errors` holds every failure.
struct MemoryUpdateResult {
  int new_beats = 0;
  int new_clues = 0;
  int violations = 0;
  std::vector<std::string> errors;

  nlohmann::ordered_json to_json() const;
};

// The cross-chapter memory of each novel: the fact lock (from the bible, on
// every call), the completed beats and the revealed clues (learned from each
// chapter by one model call, kept in `memory_engine_state`). The texts serve
// three context slots; `update_from_chapter` is called after a chapter.
//
// Thread safety: the cache is shared by the threads that assemble contexts
// and the update, so every access holds `mu_`; the model call runs outside it.
class MemoryEngine {
 public:
  static constexpr int kPromptBeats = 15;
  static constexpr int kPromptClues = 20;
  // The sizes of the context slots the two texts fill.
  static constexpr int kCompletedBeatsTokens = 1000;
  static constexpr int kRevealedCluesTokens = 800;

  // Every collaborator may be null: without a model the update fails into
  // `errors`; without a store the state lives in memory only; without a
  // gateway the process-wide one renders.
  MemoryEngine(std::shared_ptr<domain::LLMService> llm,
               std::shared_ptr<domain::bible::BibleRepository> bibles,
               std::shared_ptr<persistence::MemoryEngineStateStore> store,
               const infrastructure::prompts::PromptGateway* gateway = nullptr);

  // `bible`: the novel's bible when the caller read it already (null: read here).
  std::string build_fact_lock_section(
      const std::string& novel_id, int chapter_number,
      const std::optional<domain::bible::Bible>* bible = nullptr) const;
  // The newest beats and still valid clues that fit their slot, oldest
  // first (see render_completed_beats).
  std::string get_completed_beats_section(const std::string& novel_id);
  std::string get_revealed_clues_section(const std::string& novel_id);

  // Never throws. The stored row changes only when the whole update passed.
  // Reading a chapter again (its saved text changed) replaces the beats and
  // clues the earlier reading of that chapter taught.
  // `model`: the service that reads the chapter (null: the engine's own), so
  // one engine can be shared by callers that each learn with their model.
  MemoryUpdateResult update_from_chapter(const std::string& novel_id, int chapter_number,
                                         const std::string& content, const std::string& outline,
                                         domain::LLMService* model = nullptr);

  void reset(const std::string& novel_id);
  nlohmann::ordered_json get_state_summary(const std::string& novel_id);

 private:
  // What the cache holds of a novel: the state, shared so that the slot
  // texts render without copying a long book's lists under the lock (an
  // update replaces the pointer), and the stored row it stands for (its
  // chapter and text; nullopt: no row, or no store).
  struct Cached {
    std::shared_ptr<const MemoryState> state;
    std::optional<std::string> source;
  };
  // With a store, the books whose states stay cached: the most recently
  // used. Each entry holds a book's whole state twice (its stored text and
  // the parsed lists), and a backlog of after-save digests over a library,
  // or a long book's thousands of beats, kept every book's for good. A
  // state the store did not take stays whatever the count.
  static constexpr std::size_t kCachedNovels = 4;
  struct Entry {
    Cached cached;
    std::uint64_t used = 0;  // the use counter when last read or written
    bool unsaved = false;    // holds what the store failed to take
  };
  // The novel's state. With a store, the cached state stands only while the
  // stored row is still the one it stands for: the other process (the
  // worker's, the desk's) writes the same rows.
  Cached state_of(const std::string& novel_id);
  // Keeps `cached` as the novel's entry and, with a store, drops the least
  // recently used saved entries past kCachedNovels. REQUIRES: mu_ held.
  void keep_locked(const std::string& novel_id, Cached cached, bool unsaved = false);
  MemoryState parse_row(const std::string& novel_id, const persistence::MemoryEngineRow& row) const;
  // `from` without what an earlier reading of the chapter taught, plus the
  // validated `delta`; `counts` gets what was new.
  static MemoryState learned_state(const MemoryState& from, int chapter_number,
                                   const nlohmann::ordered_json& delta, MemoryUpdateResult& counts);
  // Merges the validated `delta` into the novel's current state and stores
  // it, merging again when another writer stored first; failures go to
  // `errors`. Returns the counts of the merge that was kept.
  MemoryUpdateResult learn(const std::string& novel_id, int chapter_number,
                           const nlohmann::ordered_json& delta, std::vector<std::string>& errors);

  std::shared_ptr<domain::LLMService> llm_;
  FactLockBuilder fact_lock_;
  std::shared_ptr<persistence::MemoryEngineStateStore> store_;
  const infrastructure::prompts::PromptGateway* gateway_;
  std::mutex mu_;
  std::map<std::string, Entry> cache_;  // guarded by mu_
  std::uint64_t uses_ = 0;              // guarded by mu_
};

// The problems of a model answer against the memory delta (at most 3 keys,
// item limits 50/100/20), as "path: message"; empty when it passes. On
// success `validated` holds the answer with its defaults filled in.
std::vector<std::string> validate_memory_delta(const nlohmann::ordered_json& answer,
                                               nlohmann::ordered_json& validated);

// Merges a validated delta into `state` for `chapter_number`; returns the counts.
MemoryUpdateResult merge_memory_delta(MemoryState& state, const nlohmann::ordered_json& delta,
                                      int chapter_number);

// The slot texts of the beats and of the still valid clues. Each holds the
// newest entries whose text stays within `max_tokens` (0: all of them).
std::string render_completed_beats(const MemoryState& state,
                                   int max_tokens = MemoryEngine::kCompletedBeatsTokens);
std::string render_revealed_clues(const MemoryState& state,
                                  int max_tokens = MemoryEngine::kRevealedCluesTokens);

}  // namespace vellumor::application::chapter_craft
