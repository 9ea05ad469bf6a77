#pragma once

#include <memory>
#include <optional>
#include <string>

namespace vellumor::domain::bible {
class Bible;
class BibleRepository;
}  // namespace vellumor::domain::bible

namespace vellumor::application::chapter_craft {

// The fact lock of a chapter: the names the prose may use, the dead who must
// stay dead, the fixed relations and identities and the timeline, built
// afresh from the story bible on every call.
class FactLockBuilder {
 public:
  explicit FactLockBuilder(std::shared_ptr<domain::bible::BibleRepository> bibles)
      : bibles_(std::move(bibles)) {}

  // "" without a repository or a bible; a failing read logs a warning and gives "".
  // `read`: the novel's bible as the caller read it already through the same
  // repository (null: read here).
  std::string build(const std::string& novel_id, int current_chapter,
                    const std::optional<domain::bible::Bible>* read = nullptr) const;

 private:
  std::shared_ptr<domain::bible::BibleRepository> bibles_;
};

// The fact lock text of one bible (at least its heading).
std::string render_fact_lock(const domain::bible::Bible& bible, int current_chapter);

}  // namespace vellumor::application::chapter_craft
