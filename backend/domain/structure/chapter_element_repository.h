#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/structure/chapter_element.h"
#include "domain/structure/structure_enums.h"

namespace vellumor::domain {

// One character of a chapter's planned cast.
struct PlannedCastMember {
  std::string id;  // element link id
  std::string element_id;
  std::string importance;
  std::string relation_type;
  std::optional<int> appearance_order;
  std::optional<std::string> notes;
};

// One cast slot to set on a chapter, by name.
struct CastSlotUpdate {
  std::string chapter_id{};
  std::string character_id{};
  std::string importance{};
  std::string relation_type = "appears";
  std::optional<int> appearance_order{};
  std::optional<std::string> notes{};
};

// A cast slot as stored after an upsert.
struct CastSlot {
  std::string id;
  std::string chapter_id;
  std::string element_type = "character";
  std::string element_id;
  std::string relation_type;
  std::string importance;
  std::optional<int> appearance_order;
  std::optional<std::string> notes;
  TimePoint created_at;  // the time of the upsert, for a new slot and an existing one alike
};

// How active one character was in a window of chapters.
struct CharacterActivity {
  std::string element_id;
  int count = 0;         // links in the window
  int last_chapter = 0;  // highest chapter number in the window
};

// Store of the links from chapters to the story elements they use. The
// `_sync` names are the same operations under the names the synchronous
// services use.
class ChapterElementRepository {
 public:
  virtual ~ChapterElementRepository() = default;

  // Inserts the link; an existing id is an error of the store.
  virtual const ChapterElement& save(const ChapterElement& element) = 0;
  // Inserts or replaces every link, with one commit.
  virtual const std::vector<ChapterElement>& save_batch(
      const std::vector<ChapterElement>& elements) = 0;

  // The chapter's links by appearance_order (links without one first), then
  // by creation time.
  virtual std::vector<ChapterElement> get_by_chapter(std::string_view chapter_id) = 0;
  virtual std::vector<ChapterElement> get_by_chapter_and_type(std::string_view chapter_id,
                                                              ElementType element_type) = 0;
  // Every link to one element, by creation time: the chapters that use it.
  virtual std::vector<ChapterElement> get_by_element(ElementType element_type,
                                                     std::string_view element_id) = 0;

  // True when the store reports a changed row.
  virtual bool delete_(std::string_view element_link_id) = 0;
  // The number of rows the store reports removed.
  virtual int delete_by_chapter(std::string_view chapter_id) = 0;
  virtual bool exists(std::string_view chapter_id, ElementType element_type,
                      std::string_view element_id, RelationType relation_type) = 0;

  // The chapter's characters: "major" first, then "normal", then the rest,
  // each group by appearance_order.
  virtual std::vector<PlannedCastMember> get_planned_cast_sync(std::string_view chapter_id) = 0;
  // Updates the chapter's link to the character (keeping its id and creation
  // time) or inserts a new one whose id is "elem-" and 8 hex digits; other
  // elements of the chapter stay untouched.
  virtual CastSlot upsert_cast_slot_sync(const CastSlotUpdate& slot) = 0;
  // Characters linked to the `window` chapters before `chapter_number` (not
  // that chapter itself), in no defined order.
  virtual std::vector<CharacterActivity> get_recent_char_activity_sync(std::string_view novel_id,
                                                                       int chapter_number,
                                                                       int window = 5) = 0;

  std::vector<ChapterElement> get_by_chapter_sync(std::string_view chapter_id) {
    return get_by_chapter(chapter_id);
  }
  std::vector<ChapterElement> get_by_chapter_and_type_sync(std::string_view chapter_id,
                                                           ElementType element_type) {
    return get_by_chapter_and_type(chapter_id, element_type);
  }
};

}  // namespace vellumor::domain
