#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

  // What one chapter adds needs only these: the names the novel's characters
  // go by (none without a bible) and whether its bible has a timeline note
  // of this time point and event (both compared exactly).
  virtual std::vector<std::string> character_names(const NovelId& novel_id);
  virtual bool has_timeline_note(const NovelId& novel_id, std::string_view time_point,
                                 std::string_view event);
  // Adds `characters` and `notes` (ids new to the bible) after what the
  // novel's bible holds, a book without one getting it under
  // bible_id_for_novel; stores what save() of the loaded bible with them
  // added would store (only the stamps of the entries already there are
  // left as they were). All or nothing. The stores here serve it at the cost
  // of the new entries; this form loads and saves the whole bible.
  virtual void append(const NovelId& novel_id, const std::vector<Character>& characters,
                      const std::vector<TimelineNote>& notes);
};

}  // namespace vellumor::domain::bible
