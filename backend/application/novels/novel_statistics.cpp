/*
 * Turns one book's already computed figures into a JSON object, copying each field unchanged; the
 * ordered type keeps the keys in the order written below, slug first.
 */
#include "application/novels/novel_statistics.h"

#include <nlohmann/json.hpp>

namespace vellumor::application {

nlohmann::ordered_json BookStatistics::to_json() const {
  return {{"slug", slug},
          {"title", title},
          {"total_chapters", total_chapters},
          {"completed_chapters", completed_chapters},
          {"planned_chapters", planned_chapters},
          {"total_words", total_words},
          {"avg_chapter_words", avg_chapter_words},
          {"completion_rate", completion_rate},
          {"stage", stage},
          {"last_updated", last_updated}};
}

}  // namespace vellumor::application
