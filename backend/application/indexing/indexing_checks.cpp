#include "application/indexing/indexing_checks.h"

#include <stdexcept>

#include "common/text/unicode.h"
#include "infrastructure/vectors/collection_names.h"

namespace vellumor::application::indexing {

void require_novel_id(const std::string& novel_id) {
  if (novel_id.empty()) throw std::invalid_argument("novel_id cannot be empty");
  // The id becomes part of a collection (folder) name.
  if (!vectors::is_valid_collection_name("novel_" + novel_id + "_chunks")) {
    throw std::invalid_argument("invalid novel_id: " + novel_id);
  }
}

bool is_indexable_novel_id(const std::string& novel_id) {
  return !novel_id.empty() && vectors::is_valid_collection_name("novel_" + novel_id + "_chunks");
}

void require_chapter_number(int chapter_number) {
  if (chapter_number < 1) throw std::invalid_argument("chapter_number must be >= 1");
}

void require_text(const std::string& text, const char* message) {
  if (text::strip(text).empty()) throw std::invalid_argument(message);
}

}  // namespace vellumor::application::indexing
