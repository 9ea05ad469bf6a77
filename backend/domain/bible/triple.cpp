/*
 * Builds subject-predicate-object facts from loose JSON, keeps their confidence, source and
 * timestamps up to date, and writes them back as JSON. from_dict gathers the fields into a
 * TripleInit, and the constructor then decodes lists and attributes, checks their shape and fills
 * in absent times. TripleTime pairs an instant with an optional offset, so a time read with an
 * offset is written with the same offset, while one without is read and written as local time. The
 * methods that change a triple refresh updated_at themselves.
 */
#include "domain/bible/triple.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "common/text/whole_message.h"
#include "common/time/timestamps.h"
#include "domain/shared/enum_text.h"

namespace vellumor::domain::bible {

namespace {

constexpr EnumText<SourceType> kSources[] = {
    {SourceType::kManual, "manual"},
    {SourceType::kAutoInferred, "auto_inferred"},
    {SourceType::kChapterInferred, "chapter_inferred"},
    {SourceType::kBibleGenerated, "bible_generated"},
    {SourceType::kAiGenerated, "ai_generated"},
};

// A JSON value that may be given as JSON text: empty text is the empty value.
nlohmann::ordered_json decoded(const nlohmann::ordered_json& value, nlohmann::ordered_json empty) {
  // Null becomes the empty value, and JSON that is already structured passes through unparsed.
  if (!value.is_string()) return value.is_null() ? empty : value;
  const auto& text_value = value.get_ref<const std::string&>();
  if (text_value.empty()) return empty;
  // Malformed text makes parse throw, so bad stored JSON is not turned into an empty value. The
  // result may be of any JSON type; callers check the shape.
  return nlohmann::ordered_json::parse(text_value);
}

std::vector<std::string> text_list(const nlohmann::ordered_json& value) {
  std::vector<std::string> items;
  if (!value.is_array())
    throw vellumor::text::InvalidArgument("expected a JSON array, got " + text::repr(value));
  // Items that are not strings are kept in text form rather than rejected.
  for (const auto& item : value)
    items.push_back(item.is_string() ? item.get<std::string>() : text::str(item));
  return items;
}

// Where a "+hh:mm" / "-hh:mm" / "Z" suffix starts after the time, or npos.
std::size_t offset_start(std::string_view text) {
  // The search for a sign starts at the date-time separator, because the hyphens inside the date
  // would otherwise look like a negative offset. Text without a separator has no offset.
  const std::size_t time_start = text.find_first_of("T ");
  if (time_start == std::string_view::npos) return std::string_view::npos;
  const std::size_t sign = text.find_first_of("+-Z", time_start);
  return sign;
}

// Absent and null both give nullopt, while an empty string stays a present, empty value.
std::optional<std::string> optional_text_field(const nlohmann::ordered_json& map, const char* key) {
  auto found = map.find(key);
  if (found == map.end() || found->is_null()) return std::nullopt;
  return found->is_string() ? found->get<std::string>() : text::str(*found);
}

std::optional<TripleTime> time_field(const nlohmann::ordered_json& map, const char* key) {
  auto found = map.find(key);
  if (found == map.end() || found->is_null()) return std::nullopt;
  return TripleTime::parse(found->is_string() ? found->get<std::string>() : text::str(*found));
}

}  // namespace

std::string_view to_text(SourceType source) { return enum_to_text(kSources, source); }

SourceType source_type_from_text(std::string_view text) {
  return enum_from_text(kSources, text, "SourceType");
}

TripleTime TripleTime::now() { return TripleTime{utcnow(), std::nullopt}; }

TripleTime TripleTime::parse(std::string_view text) {
  const std::string trimmed = text::strip(text);
  // Text without an offset is read as local time, matching iso(), which prints such a time as
  // local.
  auto parsed = timestamps::parse(trimmed, /*naive_is_local=*/true);
  if (!parsed)
    throw vellumor::text::InvalidArgument("Invalid isoformat string: '" + std::string(text) + "'");
  TripleTime result{std::chrono::time_point_cast<std::chrono::microseconds>(*parsed), std::nullopt};
  const std::size_t sign = offset_start(trimmed);
  if (sign != std::string::npos) {
    if (trimmed[sign] == 'Z') {
      // Zero differs from no offset: iso() writes it as "+00:00" instead of switching to local
      // time.
      result.offset_minutes = 0;
    } else {
      int hours = 0;
      int minutes = 0;
      std::sscanf(trimmed.c_str() + sign + 1, "%2d:%2d", &hours, &minutes);
      // The sign covers hours and minutes together: "-05:30" gives -(5 * 60 + 30) = -330.
      result.offset_minutes = (trimmed[sign] == '-' ? -1 : 1) * (hours * 60 + minutes);
    }
  }
  return result;
}

std::string TripleTime::iso() const {
  if (!offset_minutes) return timestamps::iso_local_naive(instant);
  const int total = *offset_minutes;
  char suffix[16];
  // Takes absolute values before dividing, so the sign is printed once. For -330 the parts are 330
  // / 60 = 5 and 330 % 60 = 30, giving "-05:30".
  std::snprintf(suffix, sizeof suffix, "%c%02d:%02d", total < 0 ? '-' : '+', std::abs(total) / 60,
                std::abs(total) % 60);
  // Shifting the instant by the offset and printing it as UTC yields the wall-clock time at that
  // offset, to which the suffix is added.
  return timestamps::iso_utc_naive(instant + std::chrono::minutes(total)) + suffix;
}

// Throws when the lists do not decode to arrays; source_type text goes through
// source_type_from_text. Lists and attributes may come as JSON values or as JSON text.
Triple::Triple(TripleInit init)
    : id(std::move(init.id)),
      novel_id(std::move(init.novel_id)),
      subject_type(std::move(init.subject_type)),
      subject_id(std::move(init.subject_id)),
      predicate(std::move(init.predicate)),
      object_type(std::move(init.object_type)),
      object_id(std::move(init.object_id)),
      confidence(init.confidence),
      source_type(source_type_from_text(init.source_type)),
      source_chapter_id(std::move(init.source_chapter_id)),
      first_appearance(std::move(init.first_appearance)),
      related_chapters(text_list(decoded(init.related_chapters, nlohmann::ordered_json::array()))),
      description(std::move(init.description)),
      tags(text_list(decoded(init.tags, nlohmann::ordered_json::array()))),
      attributes(decoded(init.attributes, nlohmann::ordered_json::object())),
      created_at(init.created_at ? *init.created_at : TripleTime::now()),
      updated_at(init.updated_at ? *init.updated_at : TripleTime::now()) {
  // text_list checks the two lists itself, but attributes are stored as decoded, so their shape is
  // tested here.
  if (!attributes.is_object())
    throw vellumor::text::InvalidArgument("attributes must be a JSON object");
}

Triple Triple::from_dict(const nlohmann::ordered_json& map) {
  auto required = [&](const char* key) {
    auto found = map.find(key);
    // An absent key throws with the key's name, so the caller can tell which field was missing.
    if (found == map.end()) throw vellumor::text::OutOfRange(key);
    return found->is_string() ? found->get<std::string>() : text::str(*found);
  };
  TripleInit init;
  init.id = required("id");
  init.novel_id = required("novel_id");
  init.subject_type = required("subject_type");
  init.subject_id = required("subject_id");
  init.predicate = required("predicate");
  init.object_type = required("object_type");
  init.object_id = required("object_id");
  // Only a JSON number is used; a confidence given as text, such as "0.8", counts as absent and
  // becomes 1.0.
  init.confidence = map.contains("confidence") && map["confidence"].is_number()
                        ? map["confidence"].get<double>()
                        : 1.0;
  // Without a source the TripleInit default stays in place.
  if (auto source = optional_text_field(map, "source_type")) init.source_type = *source;
  init.source_chapter_id = optional_text_field(map, "source_chapter_id");
  init.first_appearance = optional_text_field(map, "first_appearance");
  init.description = optional_text_field(map, "description");
  // The contains() test is needed because operator[] on a const JSON object must not be used with
  // an absent key. Decoding is left to the constructor.
  if (map.contains("related_chapters")) init.related_chapters = map["related_chapters"];
  if (map.contains("tags")) init.tags = map["tags"];
  if (map.contains("attributes")) init.attributes = map["attributes"];
  // An absent or null time stays empty here, and the constructor replaces it with the current
  // time.
  init.created_at = time_field(map, "created_at");
  init.updated_at = time_field(map, "updated_at");
  return Triple(std::move(init));
}

// Optional fields are written as null rather than left out, and from_dict reads null back as
// empty. The ordered map keeps the keys in the order assigned here.
nlohmann::ordered_json Triple::to_dict() const {
  auto optional = [](const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json map;
  map["id"] = id;
  map["novel_id"] = novel_id;
  map["subject_type"] = subject_type;
  map["subject_id"] = subject_id;
  map["predicate"] = predicate;
  map["object_type"] = object_type;
  map["object_id"] = object_id;
  map["confidence"] = confidence;
  map["source_type"] = std::string(to_text(source_type));
  map["source_chapter_id"] = optional(source_chapter_id);
  map["first_appearance"] = optional(first_appearance);
  map["related_chapters"] = related_chapters;
  map["description"] = optional(description);
  map["tags"] = tags;
  map["attributes"] = attributes;
  map["created_at"] = created_at.iso();
  map["updated_at"] = updated_at.iso();
  return map;
}

// Covers the two inferred sources; bible_generated and ai_generated do not count.
bool Triple::is_auto_inferred() const {
  return source_type == SourceType::kAutoInferred || source_type == SourceType::kChapterInferred;
}

void Triple::add_related_chapter(const std::string& chapter_id) {
  // A chapter already listed returns early, leaving updated_at untouched.
  if (std::find(related_chapters.begin(), related_chapters.end(), chapter_id) !=
      related_chapters.end())
    return;
  related_chapters.push_back(chapter_id);
  updated_at = TripleTime::now();
}

void Triple::increase_confidence(double amount) {
  // Capped at 1.0, so 0.9 plus 0.2 gives 1.0. The timestamp is refreshed even when the cap leaves
  // the value as it was.
  confidence = std::min(1.0, confidence + amount);
  updated_at = TripleTime::now();
}

void Triple::confirm() {
  confidence = 1.0;
  // Changing the source to manual means is_auto_inferred() returns false from here on.
  source_type = SourceType::kManual;
  updated_at = TripleTime::now();
}

Triple::RelationKey Triple::get_relation_key() const {
  // Leaves out id, novel_id and confidence, so two triples stating the same relation have equal
  // keys.
  return {subject_type, subject_id, predicate, object_type, object_id};
}

}  // namespace vellumor::domain::bible
