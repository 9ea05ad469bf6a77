/*
 * Reads a novel's storylines, default plot arc, bible and snapshots from their tables and shapes
 * each as JSON for the shared state. The readers sit as replaceable functions in one process-wide
 * set, which starts with the defaults defined here. Callers take a copy of that set under a mutex
 * and run its functions after the lock is released, passing the database and novel id. Installing
 * replaces individual entries under the same mutex. Errors from the queries pass through to the
 * caller, while unreadable JSON inside a column is turned into an empty list.
 */
#include "infrastructure/runtime/bootstrap/narrative_sources.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "common/json/json_fields.h"
#include "infrastructure/persistence/database/database_connection.h"

namespace vellumor::runtime {

namespace {

// A column absent from the row gives null, so the key still appears in the output and the layout
// does not depend on the row.
Json value_of(const nlohmann::json& row, const char* column) {
  auto it = row.find(column);
  return it == row.end() ? Json() : Json(*it);
}

// A JSON list stored as text; anything unreadable reads as empty.
Json json_list(const nlohmann::json& row, const char* column) {
  try {
    Json parsed = Json::parse(json_fields::string_field(row, column));
    // Valid JSON of another type, such as {"a": 1}, does not return here and ends as an empty
    // list, just like text that fails to parse.
    if (parsed.is_array()) return parsed;
  } catch (const std::exception&) {
    // Unreadable stored JSON reads as an empty list (see above).
  }
  return Json::array();
}

// Runs one query for the storylines and one more per storyline for its milestones. Storylines
// created at the same time are ordered by rowid, so their order does not vary between loads. A
// novel without storylines gives an empty list.
Json read_storylines(persistence::DatabaseConnection& db, const std::string& novel_id) {
  Json storylines = Json::array();
  const auto rows = db.fetch_all(
      "SELECT id, storyline_type, status, estimated_chapter_start, estimated_chapter_end, name, "
      "description, "
      "current_milestone_index, last_active_chapter, progress_summary, role, parent_id, "
      "chapter_weight FROM storylines "
      "WHERE novel_id = ? "
      "ORDER BY created_at, rowid",
      nlohmann::json::array({novel_id}));
  for (const auto& row : rows) {
    // Declared inside the loop so that each storyline starts with an empty list; the list is moved
    // into the storyline below.
    Json milestones = Json::array();
    for (const auto& milestone :
         db.fetch_all("SELECT milestone_order, title, description, target_chapter_start, "
                      "target_chapter_end, prerequisite_list, "
                      "milestone_triggers FROM storyline_milestones WHERE storyline_id = ? ORDER "
                      "BY milestone_order, rowid",
                      nlohmann::json::array({row.at("id")}))) {
      Json entry = Json::object();
      entry["order"] = value_of(milestone, "milestone_order");
      entry["title"] = json_fields::string_field(milestone, "title");
      entry["description"] = json_fields::string_field(milestone, "description");
      entry["target_chapter_start"] = value_of(milestone, "target_chapter_start");
      entry["target_chapter_end"] = value_of(milestone, "target_chapter_end");
      entry["prerequisites"] = json_list(milestone, "prerequisite_list");
      entry["triggers"] = json_list(milestone, "milestone_triggers");
      milestones.push_back(std::move(entry));
    }
    Json storyline = Json::object();
    storyline["id"] = value_of(row, "id");
    storyline["storyline_type"] = value_of(row, "storyline_type");
    storyline["status"] = value_of(row, "status");
    storyline["estimated_chapter_start"] = value_of(row, "estimated_chapter_start");
    storyline["estimated_chapter_end"] = value_of(row, "estimated_chapter_end");
    storyline["name"] = json_fields::string_field(row, "name");
    storyline["description"] = json_fields::string_field(row, "description");
    storyline["milestones"] = std::move(milestones);
    storyline["current_milestone_index"] = value_of(row, "current_milestone_index");
    storyline["last_active_chapter"] = value_of(row, "last_active_chapter");
    storyline["progress_summary"] = json_fields::string_field(row, "progress_summary");
    const std::string role = json_fields::string_field(row, "role");
    // An empty role reads as "main", so consumers see a role on every storyline.
    storyline["role"] = role.empty() ? "main" : role;
    storyline["parent_id"] = value_of(row, "parent_id");
    const Json weight = value_of(row, "chapter_weight");
    // Anything but a number, null included, becomes weight 1.0. A stored 0 is a number and is
    // kept.
    storyline["chapter_weight"] = weight.is_number() ? weight : Json(1.0);
    storylines.push_back(std::move(storyline));
  }
  return storylines;
}

// A novel without an arc of slug "default" gives nullopt, whereas an arc without points gives a
// map with an empty `key_points`. Callers can therefore tell a missing arc from an empty one.
std::optional<Json> read_plot_arc(persistence::DatabaseConnection& db,
                                  const std::string& novel_id) {
  auto arc = db.fetch_one(
      "SELECT id, novel_id, slug, display_name FROM plot_arcs WHERE novel_id = ? AND slug = "
      "'default'",
      nlohmann::json::array({novel_id}));
  if (!arc) return std::nullopt;
  Json points = Json::array();
  // Points sharing a sort_order fall back to chapter order: with equal sort_order, chapter 4 comes
  // before chapter 9.
  for (const auto& point : db.fetch_all("SELECT chapter_number, point_type, description, tension "
                                        "FROM plot_points WHERE plot_arc_id = ? "
                                        "ORDER BY sort_order, chapter_number",
                                        nlohmann::json::array({arc->at("id")}))) {
    Json entry = Json::object();
    entry["chapter_number"] = value_of(point, "chapter_number");
    entry["point_type"] = json_fields::string_field(point, "point_type");
    entry["description"] = json_fields::string_field(point, "description");
    entry["tension"] = value_of(point, "tension");
    points.push_back(std::move(entry));
  }
  Json map = Json::object();
  map["id"] = value_of(*arc, "id");
  map["novel_id"] = value_of(*arc, "novel_id");
  map["slug"] = value_of(*arc, "slug");
  map["display_name"] = json_fields::string_field(*arc, "display_name");
  map["key_points"] = std::move(points);
  return map;
}

std::optional<Json> read_bible(persistence::DatabaseConnection& db, const std::string& novel_id) {
  // The bible row is checked for existence alone; none of its columns reach the result. Without it
  // the novel has no bible, even if characters or notes are stored under its id, and with it the
  // lists may be empty.
  if (!db.fetch_one("SELECT id FROM bibles WHERE novel_id = ?", nlohmann::json::array({novel_id})))
    return std::nullopt;
  Json characters = Json::array();
  for (const auto& row : db.fetch_all(
           "SELECT name, description FROM bible_characters WHERE novel_id = ? ORDER BY rowid",
           nlohmann::json::array({novel_id}))) {
    Json character = Json::object();
    character["name"] = json_fields::string_field(row, "name");
    // The query reads no role, so the key is filled with empty text to keep the character's layout
    // complete.
    character["role"] = "";
    character["description"] = json_fields::string_field(row, "description");
    characters.push_back(std::move(character));
  }
  Json notes = Json::array();
  // The order matters beyond display: a note that mentions no chapter is placed in the chronicle
  // by its position in this list.
  for (const auto& row : db.fetch_all(
           "SELECT id, time_point, event, description FROM bible_timeline_notes WHERE novel_id = ? "
           "ORDER BY sort_order, rowid",
           nlohmann::json::array({novel_id}))) {
    Json note = Json::object();
    note["id"] = json_fields::string_field(row, "id");
    note["time_point"] = json_fields::string_field(row, "time_point");
    note["event"] = json_fields::string_field(row, "event");
    note["description"] = json_fields::string_field(row, "description");
    notes.push_back(std::move(note));
  }
  Json bible = Json::object();
  bible["novel_id"] = novel_id;
  // These four keys are present but empty, so readers of the map find them without a check.
  for (const char* key : {"title", "logline", "theme", "genre"}) bible[key] = "";
  bible["characters"] = std::move(characters);
  bible["timeline_notes"] = std::move(notes);
  return bible;
}

// Text columns are passed on as stored, nulls included; the chronicle builder reads a null name,
// trigger type or branch as empty and applies its own defaults. `chapter_pointers` is parsed here
// because that builder needs a list and ignores text.
Json read_snapshots(persistence::DatabaseConnection& db, const std::string& novel_id) {
  Json snapshots = Json::array();
  for (const auto& row : db.fetch_all(
           "SELECT id, name, trigger_type, branch_name, created_at, description, chapter_pointers "
           "FROM novel_snapshots WHERE novel_id = ? ORDER BY created_at",
           nlohmann::json::array({novel_id}))) {
    Json snapshot = Json::object();
    snapshot["id"] = value_of(row, "id");
    // Not columns of the query: these three keys complete the snapshot's layout with fixed values.
    // The chapter a snapshot belongs to is worked out later from its pointers.
    snapshot["chapter_number"] = nullptr;
    snapshot["title"] = "";
    snapshot["story_events"] = Json::array();
    snapshot["name"] = value_of(row, "name");
    snapshot["trigger_type"] = value_of(row, "trigger_type");
    snapshot["branch_name"] = value_of(row, "branch_name");
    snapshot["created_at"] = value_of(row, "created_at");
    snapshot["description"] = value_of(row, "description");
    snapshot["chapter_pointers"] = json_list(row, "chapter_pointers");
    snapshots.push_back(std::move(snapshot));
  }
  return snapshots;
}

// The triples need the triple store's own mapping of its rows; until that
// store installs its reader, a novel has no triples to show.
Json no_triples(persistence::DatabaseConnection&, const std::string&) { return Json::array(); }

// A function-local static is built on first use, so the lock also works when another source file
// installs a reader during static initialisation.
std::mutex& sources_mu() {
  static std::mutex mu;
  return mu;
}

// Callers must hold sources_mu(), because the reference gives direct access to the shared set. The
// initialiser is positional and has to follow the field order of NarrativeStateSources; the list
// sources share one type, so swapping two of them would still compile.
NarrativeStateSources& installed() {
  static NarrativeStateSources sources{read_storylines, read_plot_arc, read_bible, no_triples,
                                       read_snapshots};
  return sources;
}

}  // namespace

// Returns a copy, so queries run without the lock and a reader being replaced meanwhile does not
// disturb a call in progress. A copy already taken does not see later installs.
NarrativeStateSources narrative_state_sources() {
  std::lock_guard lock(sources_mu());
  return installed();
}

void install_narrative_state_sources(const NarrativeStateSources& sources) {
  std::lock_guard lock(sources_mu());
  NarrativeStateSources& current = installed();
  // An empty function leaves the current reader in place, so a subsystem fills in just its own
  // field: a set with `triples` alone changes that one and keeps the other four.
  if (sources.storylines) current.storylines = sources.storylines;
  if (sources.plot_arc) current.plot_arc = sources.plot_arc;
  if (sources.bible) current.bible = sources.bible;
  if (sources.triples) current.triples = sources.triples;
  if (sources.snapshots) current.snapshots = sources.snapshots;
}

}  // namespace vellumor::runtime
