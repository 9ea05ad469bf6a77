#pragma once

#include <memory>

#include "application/novels/manuscript_hooks.h"

namespace vellumor::domain {
class NovelRepository;
}
namespace vellumor::application {
class ChapterDraftStore;
class ChapterRenumberCoordinator;
class ChapterService;
class GuardrailSnapshotReader;
class NovelService;
}  // namespace vellumor::application

namespace vellumor::interfaces {

struct StorageModule;

// The ports of other subsystems that the manuscript's use cases call, each
// handed over by the process that composes the module; one left null leaves
// its step out (see application/novels/manuscript_hooks.h).
struct ManuscriptPorts {
  std::unique_ptr<application::VariableHubWriter> variable_hub;
  std::unique_ptr<application::BibleLookup> bible_lookup;
  std::unique_ptr<application::ChapterAftermath> chapter_aftermath;
  std::unique_ptr<application::MicroBeatStore> micro_beat_store;
  std::unique_ptr<application::ChapterAIReviewer> ai_reviewer;
  std::unique_ptr<application::ChapterChangeListener> chapter_listener;
  // Shifts chapter numbers in side data after a chapter delete.
  std::unique_ptr<application::ChapterRenumberCoordinator> renumber_coordinator;
};

// The manuscript of every book: the novel and chapter use cases, the
// chapters' history drafts and guardrail snapshots, and the ports they call
// (after-chapter work, renumbering of side data, ...). Made once for the
// process over its storage module, which must outlive it; every part serves
// every thread.
class ManuscriptModule {
 public:
  ManuscriptModule(const StorageModule& storage, ManuscriptPorts ports);
  ~ManuscriptModule();
  ManuscriptModule(const ManuscriptModule&) = delete;
  ManuscriptModule& operator=(const ManuscriptModule&) = delete;

  application::NovelService& novels() const;
  application::ChapterService& chapters() const;
  application::ChapterDraftStore& drafts() const;
  application::GuardrailSnapshotReader& guardrail_snapshots() const;
  // The ports the routes call themselves (micro beats, after-chapter work,
  // the model review).
  const application::ManuscriptHooks& hooks() const;
  // Null when the process handed none over.
  application::ChapterRenumberCoordinator* renumber_coordinator() const;

  // A novel service like novels() over the caller's own novel store: for a
  // read that must learn whether its own reads met a damaged file (the
  // store's one-shot notice). `novels` must outlive the answer.
  application::NovelService novel_service_over(domain::NovelRepository& novels) const;

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

// The manuscript module over `storage` with the process's ports.
std::unique_ptr<ManuscriptModule> compose_manuscript(const StorageModule& storage,
                                                     ManuscriptPorts ports);

// The ports both processes hand the manuscript: the Variable Hub, the bible
// store, the story knowledge's micro beats and the renumbering of side data
// (foreshadowing ledger, vector points, snapshot JSON).
ManuscriptPorts shared_manuscript_ports(const StorageModule& storage);

}  // namespace vellumor::interfaces
