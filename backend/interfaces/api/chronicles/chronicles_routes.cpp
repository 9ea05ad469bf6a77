/*
 * Builds the chronicle of one book from the runtime query service. It first makes sure that the
 * book is known, then reduces the chapter list to an id-to-number map and the highest number. The
 * map, the bible and the snapshots go to read_chronicle_rows, which makes the rows.
 */
#include "interfaces/api/chronicles/chronicles_routes.h"

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "infrastructure/runtime/bootstrap/chronicle_rows.h"
#include "infrastructure/runtime/query/query_service.h"
#include "interfaces/api/novels/novel_presence.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces {

namespace {

using RuntimeJson = nlohmann::json;

constexpr const char* kChroniclesNote =
    "剧情节点来自共享内存（Bible.timeline_notes）；快照来自共享内存。chapter_index "
    "由「第N章」文案或快照内章节指针推断。";

// Returns an empty string for an absent or non-string id, which the caller takes as "cannot be
// mapped".
std::string chapter_id_text(const RuntimeJson& chapter) {
  const auto found = chapter.find("id");
  return found != chapter.end() && found->is_string() ? found->get<std::string>() : std::string();
}

http::Response get_chronicles(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  auto query = runtime::get_query_service();
  if (!query || !query->get_novel_status(novel_id)) throw novel_not_found(novel_id);
  long long highest = 0;
  std::map<std::string, long long> chapter_numbers;
  const RuntimeJson chapters = query->get_chapters(novel_id);
  if (chapters.is_array()) {
    for (const RuntimeJson& chapter : chapters) {
      if (!chapter.is_object()) continue;
      // A missing, null, fractional or text `number` counts as 0, so one odd chapter does not fail
      // the request. Such a chapter is left out of the map and cannot raise the maximum.
      const long long number = chapter.value("number", RuntimeJson(0)).is_number_integer()
                                   ? chapter["number"].get<long long>()
                                   : 0;
      highest = std::max(highest, number);
      const std::string id = chapter_id_text(chapter);
      if (!id.empty() && number != 0) chapter_numbers[id] = number;
    }
  }
  // A book without chapters reports 1, so the reader has at least one chapter to show.
  if (!chapters.is_array() || chapters.empty()) highest = 1;
  const RuntimeJson rows = runtime::read_chronicle_rows(
      query->get_bible(novel_id).value_or(RuntimeJson::object()), query->get_snapshots(novel_id),
      chapter_numbers, runtime::ChronicleReader::kRoute);
  return http::Response::json(
      RuntimeJson{{"rows", rows}, {"max_chapter_in_book", highest}, {"note", kChroniclesNote}});
}

}  // namespace

http::RouteGroup build_chronicles_routes(const AppContext& /*context*/) {
  http::RouteGroup group("/novels/{novel_id}");
  group.get("/chronicles", get_chronicles);
  return group;
}

}  // namespace vellumor::interfaces
