#pragma once

#include <optional>
#include <string_view>

#include "domain/bible/bible.h"

namespace vellumor::domain::bible {

// Store of story bibles, one per novel.
class BibleRepository {
 public:
  virtual ~BibleRepository() = default;

  // Stores the whole aggregate; all or nothing.
  virtual void save(const Bible& bible) = 0;
  virtual std::optional<Bible> get_by_id(std::string_view bible_id) = 0;
  virtual std::optional<Bible> get_by_novel_id(const NovelId& novel_id) = 0;
  // Removes the bible and everything it owns; an unknown id does nothing.
  virtual void delete_(std::string_view bible_id) = 0;
  virtual bool exists(std::string_view bible_id) = 0;
};

}  // namespace vellumor::domain::bible
