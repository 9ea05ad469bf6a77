#pragma once

#include <string_view>

namespace vellumor::domain {

enum class ChapterStatus {
  kDraft,      // "draft"
  kReviewing,  // "reviewing"
  kCompleted,  // "completed"
};

std::string_view to_text(ChapterStatus status);
// Throws std::invalid_argument for a text that is no status.
ChapterStatus chapter_status_from_text(std::string_view text);

}  // namespace vellumor::domain
