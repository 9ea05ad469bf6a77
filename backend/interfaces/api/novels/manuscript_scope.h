#pragma once

#include <memory>
#include <optional>
#include <string>

namespace vellumor::application {
class ChapterDraftStore;
class ChapterService;
class GuardrailSnapshotReader;
class NovelService;
struct ManuscriptHooks;
}  // namespace vellumor::application

namespace vellumor::interfaces {

// The collaborators of one request of the novel and chapter routes: the
// novel and chapter services from their providers (fresh per request), the
// drafts and guardrail snapshots over the process's database handle, and the
// installed ports of other subsystems. Belongs to the request's thread.
class ManuscriptScope {
 public:
  // Opens the process's database on first use (throws what opening throws).
  ManuscriptScope();
  ~ManuscriptScope();
  ManuscriptScope(const ManuscriptScope&) = delete;
  ManuscriptScope& operator=(const ManuscriptScope&) = delete;

  application::NovelService& novel_service();
  application::ChapterService& chapter_service();
  application::ChapterDraftStore& drafts();
  application::GuardrailSnapshotReader& guardrail_snapshots();
  const application::ManuscriptHooks& hooks() const;

  // The storage-corruption notice of the novel store's reads so far, once.
  std::optional<std::string> consume_sqlite_corruption_warning();

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace vellumor::interfaces
