/*
 * Carries chapters, structure figures and reviews across as plain records and JSON. A chapter is
 * copied or, when the caller gives it up, moved into its record, and both JSON overloads end in
 * the one that moves. Structure figures convert in both directions, reviews only to JSON.
 */
#include "application/novels/chapter_dto.h"

#include <nlohmann/json.hpp>

#include "common/time/timestamps.h"
#include "domain/chapter/chapter.h"

namespace vellumor::application {

ChapterDTO ChapterDTO::from_domain(const domain::Chapter& chapter) {
  return ChapterDTO{chapter.id(),
                    chapter.novel_id.value(),
                    chapter.number,
                    chapter.title,
                    chapter.content(),
                    chapter.word_count().value(),
                    std::string(domain::to_text(chapter.status)),
                    chapter.generation_hint};
}

ChapterDTO ChapterDTO::from_domain(domain::Chapter&& chapter) {
  // Must be read before take_content() below moves the text out, since the initialisers run from
  // left to right and the count comes after the content.
  const std::int64_t word_count = chapter.word_count().value();
  return ChapterDTO{chapter.id(),
                    chapter.novel_id.value(),
                    chapter.number,
                    std::move(chapter.title),
                    std::move(chapter).take_content(),
                    word_count,
                    std::string(domain::to_text(chapter.status)),
                    std::move(chapter.generation_hint)};
}

// The copy is a temporary, so the call picks the rvalue overload and does not recurse; the member
// list is thus written only once.
nlohmann::ordered_json ChapterDTO::to_json() const& { return ChapterDTO(*this).to_json(); }

// Member by member into one reserved record: a braced list first builds a
// two-element array, with allocations of its own, for every member of an
// answer that every save makes.
nlohmann::ordered_json ChapterDTO::to_json() && {
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  auto& members = record.get_ref<nlohmann::ordered_json::object_t&>();
  // Matches the eight members added below; keep it in step when adding one, or the record
  // reallocates.
  members.reserve(8);
  members.emplace("id", std::move(id));
  members.emplace("novel_id", std::move(novel_id));
  members.emplace("number", number);
  members.emplace("title", std::move(title));
  members.emplace("content", std::move(content));
  members.emplace("word_count", word_count);
  members.emplace("status", std::move(status));
  members.emplace("generation_hint", std::move(generation_hint));
  return record;
}

nlohmann::ordered_json ChapterStructureDTO::to_dict() const {
  return {{"word_count", word_count},
          {"paragraph_count", paragraph_count},
          {"dialogue_ratio", dialogue_ratio},
          {"scene_count", scene_count},
          {"pacing", pacing}};
}

// Anything but an object gives the default record. In an object, a fallback applies only to an
// absent key: without "pacing" the result is "medium", but a null there makes value() throw a type
// error.
ChapterStructureDTO ChapterStructureDTO::from_dict(const nlohmann::ordered_json& map) {
  ChapterStructureDTO dto;
  if (!map.is_object()) return dto;
  dto.word_count = map.value("word_count", std::int64_t{0});
  dto.paragraph_count = map.value("paragraph_count", std::int64_t{0});
  dto.dialogue_ratio = map.value("dialogue_ratio", 0.0);
  dto.scene_count = map.value("scene_count", std::int64_t{0});
  dto.pacing = map.value("pacing", std::string("medium"));
  return dto;
}

nlohmann::ordered_json ChapterReviewDTO::to_json() const {
  return {{"status", status},
          {"memo", memo},
          {"created_at", timestamps::iso_utc_naive(created_at)},
          {"updated_at", timestamps::iso_utc_naive(updated_at)}};
}

}  // namespace vellumor::application
