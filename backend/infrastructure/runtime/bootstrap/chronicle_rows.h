#pragma once

#include <map>
#include <string>
#include <vector>

#include "infrastructure/runtime/runtime_json.h"

namespace vellumor::runtime {

// One timeline note of the bible, as four texts.
struct TimelineNote {
  std::string id;
  std::string time_point;
  std::string event;
  std::string description;
};

// The chronicle of a novel: per chapter index (ascending, only those that
// received anything) the story events placed there and the snapshots anchored
// there: [{chapter_index, story_events, snapshots}].
//
// A note's chapter is N of the first "第N章" (blanks allowed around N) in its
// time point, else its event, else its description; without one its position
// plus 1. A snapshot's chapter is the highest number among its
// `chapter_pointers` that `chapter_numbers` knows, else the highest number of
// the map (1 when empty). Never below 1.
Json build_chronicles_rows(const std::vector<TimelineNote>& notes, const Json& snapshots,
                           const std::map<std::string, long long>& chapter_numbers);

// The chapter ids the snapshots point at, as build_chronicles_rows looks them
// up: of the whole book's chapter numbers it needs only these and the highest.
std::vector<std::string> chronicle_chapter_pointers(const Json& snapshots);

// Who reads the stored notes and snapshots. The shared state (the state
// bootstrap and the daemon's refresh after an audit) keeps them as stored; the
// chronicles route, which serves the interface, names a note without id
// "tn-{position}" (counted from 0), reads a snapshot's `kind` where it has no
// trigger type and shows a missing snapshot id as "".
enum class ChronicleReader { kSharedState, kRoute };

// The chronicle rows of a bible map (its `timeline_notes`, each a map with
// `id`, `time_point` or `time`, `event` or `title`, `description`) and a
// snapshot list, read as `reader` reads them. A bible that is no map, or
// notes that are no list, give no notes; entries that are no map are skipped.
// The shared state takes a fallback key where the first is missing; the route
// also where it is empty.
Json read_chronicle_rows(const Json& bible, const Json& snapshots,
                         const std::map<std::string, long long>& chapter_numbers,
                         ChronicleReader reader);

}  // namespace vellumor::runtime
