#pragma once

#include <string>

#include "application/analysis/narrative_sync/sync_values.h"

namespace vellumor::domain {
class LLMService;
class ChapterRepository;
class ForeshadowingRepository;
class StorylineRepository;
class PlotArcRepository;
class CausalEdgeRepository;
class CharacterStateRepository;
class NarrativeDebtRepository;
class StoryNodeRepository;
namespace bible {
class BibleRepository;
}
namespace memory {
class NarrativeEventRepository;
}
}  // namespace vellumor::domain
namespace vellumor::persistence {
class DatabaseConnection;
class SqliteTripleRepository;
}  // namespace vellumor::persistence
namespace vellumor::infrastructure::prompts {
class PromptRegistry;
class PromptGateway;
}  // namespace vellumor::infrastructure::prompts
namespace vellumor::application {
class KnowledgeService;
class ChapterIndexingService;
class WriteBarrier;
namespace memory {
class NarrativeMemoryServiceImpl;
}
}  // namespace vellumor::application

namespace vellumor::application::narrative {

class StorylineWriter;

// What one sync reads and writes. `llm`, `knowledge` and `db` are required;
// every other store may be null, which switches off the steps that need it.
// All must outlive the sync.
struct NarrativeSyncStores {
  domain::LLMService* llm = nullptr;
  KnowledgeService* knowledge = nullptr;
  persistence::DatabaseConnection* db = nullptr;  // chapter rows, snapshots, timeline notes
  ChapterIndexingService* indexing = nullptr;
  persistence::SqliteTripleRepository* triples = nullptr;
  domain::ForeshadowingRepository* foreshadowing = nullptr;
  domain::StorylineRepository* storylines = nullptr;
  domain::ChapterRepository* chapters =
      nullptr;  // switches on the tension write and the plot point
  domain::PlotArcRepository* plot_arcs = nullptr;
  domain::memory::NarrativeEventRepository* events = nullptr;
  domain::CausalEdgeRepository* causal_edges = nullptr;
  domain::CharacterStateRepository* character_states = nullptr;
  domain::NarrativeDebtRepository* debts = nullptr;
  domain::bible::BibleRepository* bibles = nullptr;
  domain::StoryNodeRepository* story_nodes = nullptr;  // the chapter outline's beat sections
  // Null: the memory atom step logs "memory substrate unavailable" and stores none.
  memory::NarrativeMemoryServiceImpl* memory = nullptr;
  // Makes the queued writes of one step visible to the next; null: a
  // PersistenceWriteBarrier over `db`.
  WriteBarrier* barrier = nullptr;
  // Null: every storyline write goes through "update_storylines" over `db`.
  StorylineWriter* storyline_writer = nullptr;
  infrastructure::prompts::PromptRegistry* registry = nullptr;  // null: the process-wide library
  infrastructure::prompts::PromptGateway* gateway = nullptr;    // null: the process-wide gateway
};

// Digests a stored chapter into every narrative store with one extraction
// call and one tension score: the chapter's summary entry, triples,
// foreshadowing, storylines, tension and plot point, dialogues, timeline
// notes, the first snapshot, causal edges, character states, memory atoms,
// narrative debts and the summary's vector point.
//
// Answers the flags, in order: vector_stored, foreshadow_stored,
// triples_extracted, causal_edges_stored, character_mutations_stored,
// memory_atoms_stored, debt_updated, bundle_extracted (the model gave a JSON
// object), and tension_composite when the chapter was scored. Without an
// extracted bundle, triples_extracted, foreshadow_stored and debt_updated
// stay false: callers must not report a sync that learnt nothing as done.
// The other flags say that their step ran (foreshadow/triples/debts) or that
// something was stored (causal edges, mutations, memory atoms, vector).
//
// Failed steps are logged and the next runs; only a failed write of the
// summary entry is thrown. Syncs of one novel take turns within the process.
//
// This is the entry point of the after-chapter pipeline and of the
// background "extract_bundle" task.
Json sync_chapter_narrative_after_save(const std::string& novel_id, int chapter_number,
                                       const std::string& content,
                                       const NarrativeSyncStores& stores,
                                       const Json* chapter_micro_beats = nullptr);

// The sync's flags before anything ran (all false).
Json initial_sync_flags();

// A chapter outline as beat sections: its non-blank lines, or, with at most
// one line, its sentences; trimmed, at most 32.
std::vector<std::string> outline_beat_sections(const std::string& outline);

}  // namespace vellumor::application::narrative
