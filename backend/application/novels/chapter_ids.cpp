/*
 * Turns a wanted chapter id into a free one by asking the repository about the base, then about
 * numbered variants.
 */
#include "application/novels/chapter_ids.h"

#include <fmt/format.h>

#include "common/ids/ids.h"
#include "domain/chapter/chapter_repository.h"

namespace vellumor::application {

std::string free_chapter_id(domain::ChapterRepository& chapters, const std::string& base) {
  if (!chapters.exists(domain::ChapterId(base))) return base;
  for (int suffix = 2; suffix < 1000; ++suffix) {
    std::string candidate = fmt::format("{}-{}", base, suffix);
    if (!chapters.exists(domain::ChapterId(candidate))) return candidate;
  }
  // Reached once "-2" to "-999" are all taken.
  return fmt::format("{}-{}", base, ids::hex12());
}

}  // namespace vellumor::application
