#include "interfaces/api/chronicles/chronicles_routes.h"

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infrastructure/runtime/bootstrap/chronicle_rows.h"
#include "infrastructure/runtime/query/query_service.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces {

namespace {

using RuntimeJson = nlohmann::json;

constexpr const char* kChroniclesNote =
    "剧情节点来自共享内存（Bible.timeline_notes）；快照来自共享内存。chapter_index 由「第N章」文案或快照内章节指针推断。";

std::string chronicle_text(const RuntimeJson& map, const char* key, const char* fallback = nullptr) {
  for (const char* name : {key, fallback}) {
    if (name == nullptr) continue;
    const auto found = map.find(name);
    if (found != map.end() && found->is_string() && !found->get<std::string>().empty()) return found->get<std::string>();
  }
  return "";
}

// The route reads notes as maps (a note without id is "tn-{position}") and
// takes a snapshot's `kind` where it has no trigger type; the rows are the
// chronicle builder's.
std::vector<runtime::TimelineNote> notes_of(const RuntimeJson& bible) {
  std::vector<runtime::TimelineNote> notes;
  if (!bible.is_object()) return notes;
  const auto timeline = bible.find("timeline_notes");
  if (timeline == bible.end() || !timeline->is_array()) return notes;
  std::size_t position = 0;
  for (const RuntimeJson& note : *timeline) {
    const std::size_t at = position++;
    if (!note.is_object()) continue;
    std::string id = chronicle_text(note, "id");
    if (id.empty()) id = "tn-" + std::to_string(at);
    notes.push_back({id, chronicle_text(note, "time_point", "time"), chronicle_text(note, "event", "title"),
                     chronicle_text(note, "description")});
  }
  return notes;
}

RuntimeJson snapshots_of(const RuntimeJson& stored) {
  RuntimeJson snapshots = RuntimeJson::array();
  if (!stored.is_array()) return snapshots;
  for (RuntimeJson snapshot : stored) {
    if (snapshot.is_object() && chronicle_text(snapshot, "trigger_type").empty() && snapshot.contains("kind")) {
      snapshot["trigger_type"] = snapshot["kind"];
    }
    snapshots.push_back(std::move(snapshot));
  }
  return snapshots;
}

http::Response get_chronicles(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  auto query = runtime::get_query_service();
  if (!query || !query->get_novel_status(novel_id)) throw http::HttpError(404, "Novel not found");
  long long highest = 0;
  std::map<std::string, long long> chapter_numbers;
  const RuntimeJson chapters = query->get_chapters(novel_id);
  if (chapters.is_array()) {
    for (const RuntimeJson& chapter : chapters) {
      if (!chapter.is_object()) continue;
      const long long number = chapter.value("number", RuntimeJson(0)).is_number_integer() ? chapter["number"].get<long long>() : 0;
      highest = std::max(highest, number);
      const std::string id = chronicle_text(chapter, "id");
      if (!id.empty() && number != 0) chapter_numbers[id] = number;
    }
  }
  if (!chapters.is_array() || chapters.empty()) highest = 1;
  const RuntimeJson rows = runtime::build_chronicles_rows(notes_of(query->get_bible(novel_id).value_or(RuntimeJson::object())),
                                                   snapshots_of(query->get_snapshots(novel_id)), chapter_numbers);
  return http::Response::json(RuntimeJson{{"rows", rows}, {"max_chapter_in_book", highest}, {"note", kChroniclesNote}});
}

}  // namespace

http::RouteGroup build_chronicles_routes(const AppContext& /*context*/) {
  http::RouteGroup group("/novels/{novel_id}");
  group.get("/chronicles", get_chronicles);
  return group;
}

}  // namespace vellumor::interfaces
