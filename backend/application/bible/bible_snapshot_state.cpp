/*
 * Assembles one JSON record of a novel's bible from its table rows. The bible row decides the
 * outcome first: if it is missing or reading it throws, a short record with exists set to false is
 * returned and the lists are not read. Small helpers turn columns into text, parsed JSON or
 * nullable values, so a missing or null column gets a default instead of raising an error. Keys
 * come out in the order they are assigned, because the record is an ordered_json.
 */
#include "application/bible/bible_snapshot_state.h"

#include "common/time/timestamps.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/repositories/bible_table_reads.h"

namespace vellumor::application {

namespace {

using nlohmann::ordered_json;

// The fallback covers just a missing or null column; a stored empty string is returned as it is.
// Other kinds are serialized, so the number 7 becomes the text 7.
std::string text_or_empty(const nlohmann::json& row, const char* key, const char* fallback = "") {
  const auto found = row.find(key);
  if (found == row.end() || found->is_null()) return fallback;
  return found->is_string() ? found->get<std::string>() : found->dump();
}

// A JSON column: the value when it already has the wanted kind, the parsed
// text when that has it, else the empty default.
ordered_json json_column(const nlohmann::json& row, const char* key, bool want_list) {
  const ordered_json fallback = want_list ? ordered_json::array() : ordered_json::object();
  const auto found = row.find(key);
  if (found == row.end() || found->is_null()) return fallback;
  ordered_json value = *found;
  if (value.is_string()) {
    if (value.get<std::string>().empty()) return fallback;
    // With exceptions turned off, malformed text parses to a discarded value, which the next check
    // turns into the default.
    value = ordered_json::parse(value.get<std::string>(), nullptr, false);
    if (value.is_discarded()) return fallback;
  }
  // The kind is checked after parsing too: when a list is wanted, the text [1,2] gives that array,
  // while {} is valid JSON but still gives [].
  return (want_list ? value.is_array() : value.is_object()) ? value : fallback;
}

// Unlike text_or_empty this keeps null and the column's own type; a missing column also reads as
// null.
ordered_json nullable(const nlohmann::json& row, const char* key) {
  const auto found = row.find(key);
  return found == row.end() ? ordered_json() : ordered_json(*found);
}

// These three keys also open the full record, so a reader can test exists before looking at
// anything else.
ordered_json absent(const std::string& captured_at, const char* source) {
  ordered_json record = ordered_json::object();
  record["exists"] = false;
  record["captured_at"] = captured_at;
  record["source"] = source;
  return record;
}

}  // namespace

ordered_json collect_bible_snapshot_state(persistence::DatabaseConnection& db,
                                          const std::string& novel_id) {
  // Taken once, before the reads, so each outcome carries the time at which collection began.
  const std::string captured_at = timestamps::iso_utc_with_offset();
  persistence::BibleTableReads tables(db);
  std::optional<nlohmann::json> bible;
  try {
    const auto row = tables.bible_row(novel_id);
    if (row) bible = nlohmann::json(*row);
  } catch (const std::exception& e) {
    VLOG_WARN(logging::get_logger("bible.snapshot"), "Bible 状态采集不可用 novel={}: {}", novel_id,
              e.what());
    // Only the source value tells this result from that of a novel without a bible.
    return absent(captured_at, "database_unavailable");
  }
  if (!bible) return absent(captured_at, "bible_tables");

  ordered_json characters = ordered_json::array();
  for (const auto& row : tables.character_rows(novel_id)) {
    // Only non-empty parts are entered, and voice_style becomes style, so a character without
    // voice data gets an empty object.
    ordered_json voice = ordered_json::object();
    for (const auto& [column, key] :
         {std::pair{"voice_style", "style"}, std::pair{"sentence_pattern", "sentence_pattern"},
          std::pair{"speech_tempo", "speech_tempo"}}) {
      const std::string value = text_or_empty(row, column);
      if (!value.empty()) voice[key] = value;
    }
    ordered_json item = ordered_json::object();
    for (const char* key : {"id", "name", "description", "public_profile", "hidden_profile"})
      item[key] = text_or_empty(row, key);
    item["reveal_chapter"] = nullable(row, "reveal_chapter");
    for (const char* key : {"role", "verbal_tic", "idle_behavior"})
      item[key] = text_or_empty(row, key);
    item["voice_profile"] = voice;
    item["core_belief"] = text_or_empty(row, "core_belief");
    item["moral_taboos"] = json_column(row, "moral_taboos_json", true);
    item["active_wounds"] = json_column(row, "active_wounds_json", true);
    // NORMAL replaces a missing or null column; an empty string stays empty.
    item["mental_state"] = text_or_empty(row, "mental_state", "NORMAL");
    item["mental_state_reason"] = text_or_empty(row, "mental_state_reason");
    item["current_state_summary"] = text_or_empty(row, "current_state_summary");
    // Only a JSON number counts: the text "12" gives 0, as do null and a missing column.
    const auto chapter = row.find("last_updated_chapter");
    item["last_updated_chapter"] =
        chapter != row.end() && chapter->is_number() ? chapter->get<int>() : 0;
    item["updated_at"] = text_or_empty(row, "updated_at");
    characters.push_back(std::move(item));
  }
  ordered_json world_settings = ordered_json::array();
  for (const auto& row : tables.world_setting_rows(novel_id)) {
    // Each element is a pair led by a string, so nlohmann builds an object from the braces rather
    // than an array of arrays.
    world_settings.push_back({{"id", text_or_empty(row, "id")},
                              {"name", text_or_empty(row, "name")},
                              {"description", text_or_empty(row, "description")},
                              {"setting_type", text_or_empty(row, "setting_type", "other")},
                              {"updated_at", text_or_empty(row, "updated_at")}});
  }
  ordered_json locations = ordered_json::array();
  for (const auto& row : tables.location_rows(novel_id)) {
    locations.push_back({{"id", text_or_empty(row, "id")},
                         {"name", text_or_empty(row, "name")},
                         {"description", text_or_empty(row, "description")},
                         {"location_type", text_or_empty(row, "location_type", "other")},
                         {"parent_id", nullable(row, "parent_id")},
                         {"updated_at", text_or_empty(row, "updated_at")}});
  }
  ordered_json timeline_notes = ordered_json::array();
  for (const auto& row : tables.timeline_note_rows(novel_id)) {
    // A sort_order that is not a number becomes 0. The notes stay in the order the rows arrive;
    // nothing is sorted here.
    const auto order = row.find("sort_order");
    timeline_notes.push_back(
        {{"id", text_or_empty(row, "id")},
         {"event", text_or_empty(row, "event")},
         {"time_point", text_or_empty(row, "time_point")},
         {"description", text_or_empty(row, "description")},
         {"sort_order", order != row.end() && order->is_number() ? order->get<int>() : 0},
         {"updated_at", text_or_empty(row, "updated_at")}});
  }
  ordered_json style_notes = ordered_json::array();
  for (const auto& row : tables.style_note_rows(novel_id)) {
    style_notes.push_back({{"id", text_or_empty(row, "id")},
                           {"category", text_or_empty(row, "category")},
                           {"content", text_or_empty(row, "content")},
                           {"updated_at", text_or_empty(row, "updated_at")}});
  }

  ordered_json record = ordered_json::object();
  record["exists"] = true;
  record["captured_at"] = captured_at;
  record["source"] = "bible_tables";
  record["bible_id"] = text_or_empty(*bible, "id");
  const auto version = bible->find("schema_version");
  // A missing, null, non-numeric or zero version is reported as 1, while 3 stays 3.
  record["schema_version"] =
      version != bible->end() && version->is_number() && version->get<int>() != 0
          ? version->get<int>()
          : 1;
  record["extensions"] = json_column(*bible, "extensions", false);
  record["created_at"] = text_or_empty(*bible, "created_at");
  record["updated_at"] = text_or_empty(*bible, "updated_at");
  // The counts must be taken before the moves below: a moved-from JSON value is null and has size
  // 0.
  ordered_json summary = {{"characters", characters.size()},
                          {"world_settings", world_settings.size()},
                          {"locations", locations.size()},
                          {"timeline_notes", timeline_notes.size()},
                          {"style_notes", style_notes.size()}};
  record["characters"] = std::move(characters);
  record["world_settings"] = std::move(world_settings);
  record["locations"] = std::move(locations);
  record["timeline_notes"] = std::move(timeline_notes);
  record["style_notes"] = std::move(style_notes);
  record["summary"] = std::move(summary);
  return record;
}

}  // namespace vellumor::application
