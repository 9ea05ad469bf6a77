/*
 * Turns a novel's stored timeline notes and snapshots into rows grouped by chapter index. The
 * notes are first read into four plain texts each, with the reader deciding how missing or empty
 * fields are handled. The row builder then places each note by a chapter number found in its text
 * and each snapshot by the chapters it points at, collecting both in one ordered map that becomes
 * the result. The functions keep no state between calls and read no database, so the caller
 * supplies the chapter numbers, for which the pointer list names the ids worth looking up.
 */
#include "infrastructure/runtime/bootstrap/chronicle_rows.h"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/text/code_points.h"
#include "common/text/regex.h"
#include "common/text/unicode.h"

namespace vellumor::runtime {

namespace {

// Takes the first match in the text, so "第3章至第5章" gives 3. Text without a match gives nullopt
// rather than 0, which lets the caller go on to the note's next field.
std::optional<long long> chapter_mention(const std::string& text) {
  static const text::Regex kChapter(R"(第\s*(\d+)\s*章)");
  auto match = kChapter.search(text);
  if (!match) return std::nullopt;
  long long number = 0;
  // The digits are read as code points through digit_value rather than as bytes, and the number is
  // built from the left: "12" gives 1, then 1 * 10 + 2 = 12.
  for (char32_t digit : text::to_u32(match->group(1)))
    number = number * 10 + text::digit_value(digit);
  return number;
}

std::string text_field(const Json& map, const char* key) {
  auto it = map.find(key);
  return it != map.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The text under `key`, else under `fallback`. The shared state falls back
// only where the key is missing; the route also where its text is empty.
std::string chronicle_input_text(const Json& map, const char* key, const char* fallback,
                                 ChronicleReader reader) {
  // A value that is not a string counts as missing for both readers, so a numeric "time_point"
  // falls through to "time". A null `fallback` means the field has no second name.
  for (const char* name : {key, fallback}) {
    if (name == nullptr) continue;
    const auto found = map.find(name);
    if (found == map.end() || !found->is_string()) continue;
    if (reader == ChronicleReader::kRoute && found->get_ref<const std::string&>().empty()) continue;
    return found->get<std::string>();
  }
  return "";
}

std::vector<TimelineNote> chronicle_notes_of(const Json& bible, ChronicleReader reader) {
  std::vector<TimelineNote> notes;
  if (!bible.is_object()) return notes;
  const auto timeline = bible.find("timeline_notes");
  if (timeline == bible.end() || !timeline->is_array()) return notes;
  std::size_t position = 0;
  for (const Json& note : *timeline) {
    // Counts skipped entries too, so a generated id names the note's place in the stored list. In
    // [5, {}] the second entry becomes "tn-1" for the route, although it is the first note
    // returned.
    const std::size_t at = position++;
    if (!note.is_object()) continue;
    std::string id = chronicle_input_text(note, "id", nullptr, reader);
    if (id.empty() && reader == ChronicleReader::kRoute) id = "tn-" + std::to_string(at);
    notes.push_back({std::move(id), chronicle_input_text(note, "time_point", "time", reader),
                     chronicle_input_text(note, "event", "title", reader),
                     chronicle_input_text(note, "description", nullptr, reader)});
  }
  return notes;
}

// Chapter ids are matched as text, so a pointer that is no string is compared by its JSON form:
// the number 7 looks up the id "7". The builder and chronicle_chapter_pointers both use this
// function, which keeps the ids fetched and the ids looked up the same.
std::string pointer_text(const Json& pointer) {
  if (pointer.is_string()) return pointer.get<std::string>();
  return pointer.dump();
}

}  // namespace

Json build_chronicles_rows(const std::vector<TimelineNote>& notes, const Json& snapshots,
                           const std::map<std::string, long long>& chapter_numbers) {
  std::map<long long, std::pair<Json, Json>> by_chapter;  // index -> (story_events, snapshots)
  // Creates the chapter's pair of lists on first use and returns the existing pair afterwards, so
  // notes and snapshots of one chapter meet in one row. The lower bound is applied here for both.
  auto slot = [&](long long index) -> std::pair<Json, Json>& {
    auto [it, inserted] =
        by_chapter.try_emplace(std::max<long long>(index, 1), Json::array(), Json::array());
    return it->second;
  };

  for (std::size_t position = 0; position < notes.size(); ++position) {
    const TimelineNote& note = notes[position];
    // The fields are tried in order and the first with a mention decides, even if a later one
    // names another chapter.
    std::optional<long long> found = chapter_mention(note.time_point);
    if (!found) found = chapter_mention(note.event);
    if (!found) found = chapter_mention(note.description);
    Json event = Json::object();
    event["note_id"] = note.id;
    const std::string time = text::strip(note.time_point);
    event["time"] = time.empty() ? "（未标注时间）" : time;
    event["title"] = text::strip(note.event);
    event["description"] = text::strip(note.description);
    // Keeps the number as written, or null when the chapter is merely the note's position. The two
    // can differ from the row: "第0章" gives source_chapter 0 but lands in chapter_index 1.
    event["source_chapter"] = found ? Json(*found) : Json();
    slot(found.value_or(static_cast<long long>(position) + 1)).first.push_back(std::move(event));
  }

  long long highest_known = 1;
  if (!chapter_numbers.empty()) {
    // Restarts from 0 so that the result comes from the map's own numbers; the 1 above serves the
    // empty map alone.
    highest_known = 0;
    for (const auto& [id, number] : chapter_numbers)
      highest_known = std::max(highest_known, number);
  }
  if (snapshots.is_array()) {
    for (const Json& snapshot : snapshots) {
      if (!snapshot.is_object()) continue;
      std::optional<long long> anchor;
      if (auto pointers = snapshot.find("chapter_pointers");
          pointers != snapshot.end() && pointers->is_array()) {
        for (const Json& pointer : *pointers) {
          // Pointers to unknown chapters are passed over. With pointers to chapters 3 and 8 and
          // one unknown id, the anchor is 8; with none known it stays empty, and the row shows a
          // null anchor_chapter while sitting at the highest known chapter.
          auto known = chapter_numbers.find(pointer_text(pointer));
          if (known != chapter_numbers.end())
            anchor = std::max(anchor.value_or(known->second), known->second);
        }
      }
      Json row = Json::object();
      row["id"] = snapshot.value("id", Json());
      const std::string kind = text_field(snapshot, "trigger_type");
      row["kind"] = kind.empty() ? "AUTO" : kind;
      row["name"] = text_field(snapshot, "name");
      const std::string branch = text_field(snapshot, "branch_name");
      row["branch_name"] = branch.empty() ? "main" : branch;
      row["created_at"] = snapshot.value("created_at", Json());
      const std::string description = text::strip(text_field(snapshot, "description"));
      row["description"] = description.empty() ? Json() : Json(description);
      row["anchor_chapter"] = anchor ? Json(*anchor) : Json();
      slot(anchor.value_or(highest_known)).second.push_back(std::move(row));
    }
  }

  Json rows = Json::array();
  // The map iterates by ascending key, which gives the rows their order without a sort. Its lists
  // are moved out, so it must not be read after this loop.
  for (auto& [index, entries] : by_chapter) {
    Json row = Json::object();
    row["chapter_index"] = index;
    row["story_events"] = std::move(entries.first);
    row["snapshots"] = std::move(entries.second);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<std::string> chronicle_chapter_pointers(const Json& snapshots) {
  std::vector<std::string> pointed;
  if (!snapshots.is_array()) return pointed;
  for (const Json& snapshot : snapshots) {
    if (!snapshot.is_object()) continue;
    const auto pointers = snapshot.find("chapter_pointers");
    if (pointers == snapshot.end() || !pointers->is_array()) continue;
    for (const Json& pointer : *pointers) pointed.push_back(pointer_text(pointer));
  }
  // std::unique removes only neighbouring duplicates, so the sort has to come first.
  std::sort(pointed.begin(), pointed.end());
  pointed.erase(std::unique(pointed.begin(), pointed.end()), pointed.end());
  return pointed;
}

Json read_chronicle_rows(const Json& bible, const Json& snapshots,
                         const std::map<std::string, long long>& chapter_numbers,
                         ChronicleReader reader) {
  const std::vector<TimelineNote> notes = chronicle_notes_of(bible, reader);
  if (reader == ChronicleReader::kSharedState || !snapshots.is_array()) {
    return build_chronicles_rows(notes, snapshots, chapter_numbers);
  }
  Json route_snapshots = Json::array();
  // Each snapshot is taken by value because the defaults below are written into it; the caller's
  // list stays as it was.
  for (Json snapshot : snapshots) {
    if (snapshot.is_object()) {
      // `kind` is copied into the field the builder reads. If it is no string, the builder reads
      // it as empty and the row shows "AUTO".
      if (text_field(snapshot, "trigger_type").empty() && snapshot.contains("kind")) {
        snapshot["trigger_type"] = snapshot["kind"];
      }
      if (!snapshot.contains("id") || snapshot["id"].is_null()) snapshot["id"] = "";
    }
    route_snapshots.push_back(std::move(snapshot));
  }
  return build_chronicles_rows(notes, route_snapshots, chapter_numbers);
}

}  // namespace vellumor::runtime
