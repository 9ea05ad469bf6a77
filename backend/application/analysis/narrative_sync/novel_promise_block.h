#pragma once

#include <string>

#include "application/ports/chapter_context_ports.h"

namespace vellumor::application::narrative {

// The chapter context's narrative promise slot: the promise block of the
// novel's title and premise for the chapter, with the process's lexicon.
//
// Thread safety: stateless; one instance may serve every caller.
class NovelPromiseBlock final : public ports::NarrativePromiseBlock {
 public:
  // "" for an empty promise; throws while the lexicon file is broken (the
  // slot then logs and stays empty).
  std::string build(const domain::Novel& novel, int chapter_number) override;
};

}  // namespace vellumor::application::narrative
