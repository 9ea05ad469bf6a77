#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "application/chapter_craft/services/context/context_budget_allocator.h"

namespace vellumor::domain {
class ChapterRepository;
class ChapterElementRepository;
class ConfluencePointRepository;
class EmbeddingService;
class ForeshadowingRepository;
class NovelRepository;
class StoryNodeRepository;
class StorylineRepository;
class VectorStore;
namespace bible {
class Bible;
class BibleRepository;
}  // namespace bible
}  // namespace vellumor::domain
namespace vellumor::persistence {
class ContextSourceReads;
class SqliteEvolutionRepository;
class SqliteTripleRepository;
class WorldbuildingRepository;
}  // namespace vellumor::persistence
namespace vellumor::application::character {
struct ChapterCastPlan;
}
namespace vellumor::application::ports {
class CharacterNarrativeKernel;
class CharacterProjectionService;
class ChapterBridgeReader;
class ContextPresenter;
class NarrativePromiseBlock;
}  // namespace vellumor::application::ports

namespace vellumor::application::chapter_craft {

class ContextAssembler;
class MemoryEngine;

// Everything the story slots draw on; each member may be null (its slots
// then stay empty, without a log line).
struct BookContextSourceParts {
  std::shared_ptr<domain::bible::BibleRepository> bibles;
  std::shared_ptr<domain::StoryNodeRepository> story_nodes;
  std::shared_ptr<domain::ChapterElementRepository> chapter_elements;
  std::shared_ptr<domain::ForeshadowingRepository> foreshadowing;
  std::shared_ptr<persistence::SqliteTripleRepository> triples;
  std::shared_ptr<domain::ChapterRepository> chapters;
  std::shared_ptr<domain::NovelRepository> novels;
  std::shared_ptr<domain::StorylineRepository> storylines;
  std::shared_ptr<domain::ConfluencePointRepository> confluence_points;
  std::shared_ptr<persistence::WorldbuildingRepository> worldbuildings;
  std::shared_ptr<persistence::SqliteEvolutionRepository> evolution;
  std::shared_ptr<ports::ContextPresenter> presenter;
  std::shared_ptr<domain::VectorStore> vector_store;
  std::shared_ptr<domain::EmbeddingService> embeddings;
  std::shared_ptr<persistence::ContextSourceReads> reads;  // diagnosis patch, key props
  std::shared_ptr<ContextAssembler> assembler;
  std::shared_ptr<MemoryEngine> memory;
  // The character kernel, asked for once on first need and then kept; null
  // or an answer of null: the cast slots take the bible road.
  std::function<std::shared_ptr<ports::CharacterNarrativeKernel>()> make_kernel;
  // A projection service for one use; null: no projection locks.
  std::function<std::shared_ptr<ports::CharacterProjectionService>()> make_projections;
  std::shared_ptr<ports::NarrativePromiseBlock> promise;
  std::shared_ptr<ports::ChapterBridgeReader> bridges;
};

// The content of every story slot of a chapter context, from the book's own
// state. Each slot catches and logs its own failure and is then empty; the
// narrative contract alone lets its rendering error reach the caller.
//
// This read path writes: with a kernel, the chapter's cast plan and the
// characters' projections; a missing chunk collection is created.
//
// Thread safety: any thread; only the kernel is created once, under a lock.
class BookContextSources final : public ContextSlotSource {
 public:
  static constexpr int kRecentChapterWindow = 5;

  explicit BookContextSources(BookContextSourceParts parts);

  std::string slot_content(std::string_view slot_key, const SlotRequest& request) override;
  // One allocation's slots: the records several slots read (the bible, the
  // acts, the foreshadowing registry, the worldbuilding, the assembler's
  // scars and debts) are read once for all of them.
  std::vector<std::string> slot_contents(const std::vector<std::string_view>& keys,
                                         const SlotRequest& request) override;

  // The chapter's instruction the author wrote; "" when none or unreadable.
  std::string generation_hint(const std::string& novel_id, int chapter_number) const;

 private:
  // What the slots of one allocation read alike, each read on first need.
  struct AllocationReads;

  std::string slot_of(std::string_view slot_key, const SlotRequest& request,
                      AllocationReads& reads);
  std::string narrative_contract(AllocationReads& reads);
  std::string character_anchors(const SlotRequest& request, AllocationReads& reads);
  std::string character_state_lock(const SlotRequest& request, AllocationReads& reads);
  std::string bible_road_anchors(const SlotRequest& request, const domain::bible::Bible& bible);
  std::string pending_foreshadowings(const SlotRequest& request, bool deferred,
                                     AllocationReads& reads);
  std::string act_summary(const SlotRequest& request, bool current, AllocationReads& reads);
  std::string graph_subnetwork(const SlotRequest& request, AllocationReads& reads);
  std::string vector_recall(const SlotRequest& request);
  std::string diagnosis_breakpoints(const SlotRequest& request);
  std::string evolution_state(const SlotRequest& request);
  std::string narrative_promise(const SlotRequest& request);
  std::string storyline_context(const SlotRequest& request);
  std::string worldbuilding(const SlotRequest& request, bool core, AllocationReads& reads);
  std::string key_props(const SlotRequest& request);
  std::string context_brief(const SlotRequest& request, AllocationReads& reads);
  std::string recent_chapters(const SlotRequest& request);
  std::string memory_or_assembler(std::string_view slot_key, const SlotRequest& request,
                                  AllocationReads& reads);

  std::shared_ptr<ports::CharacterNarrativeKernel> kernel();
  std::string projection_locks(const SlotRequest& request, const character::ChapterCastPlan& plan,
                               bool t0);

  BookContextSourceParts parts_;
  std::mutex kernel_mu_;
  bool kernel_asked_ = false;
  std::shared_ptr<ports::CharacterNarrativeKernel> kernel_;
};

}  // namespace vellumor::application::chapter_craft
