/*
 * Turns a bible's location list into triples in three stages: the list is validated and flattened
 * to trimmed records, stored triples of vanished locations are deleted, and the wanted triples are
 * then collected and saved as one batch. Ids come from uuid5 over fixed texts, so the write of an
 * unchanged location lands on the id it had before. Containment depends on who owns the stored
 * row, while anchors are written for locations with an id whatever is stored. location_kind
 * supplies the coarse kind put into the attributes of both ends.
 */
#include "application/bible/location_triple_sync.h"

#include <set>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "common/ids/ids.h"
#include "common/text/unicode.h"
#include "domain/bible/location_forest.h"
#include "domain/bible/triple.h"
#include "infrastructure/persistence/repositories/sqlite_triple_repository.h"

namespace vellumor::application {

namespace {

using nlohmann::ordered_json;
using persistence::SqliteTripleRepository;

struct PlainLocation {
  std::string id;
  std::string name;
  std::optional<std::string> parent_id;
  std::string type;
};

std::string string_at(const ordered_json& map, const char* key) {
  // A missing key, a null and a number all read as an empty text, so a malformed field does not
  // throw here.
  const auto found = map.find(key);
  return found != map.end() && found->is_string() ? found->get<std::string>() : std::string();
}

PlainLocation normalise(const ordered_json& raw) {
  PlainLocation location;
  location.id = text::strip(string_at(raw, "id"));
  location.name = text::strip(string_at(raw, "name"));
  // A blank parent counts as none: " " strips to an empty text, parent_id stays unset and the
  // location is handled as a root.
  const std::string parent = text::strip(string_at(raw, "parent_id"));
  if (!parent.empty()) location.parent_id = parent;
  location.type = text::strip(string_at(raw, "type"));
  if (location.type.empty()) location.type = text::strip(string_at(raw, "location_type"));
  return location;
}

std::string display_name(const PlainLocation& location) {
  return location.name.empty() ? location.id : location.name;
}

domain::bible::Triple location_triple(const std::string& id, const std::string& novel_id,
                                      const PlainLocation& subject, const std::string& predicate,
                                      const std::string& object_id,
                                      std::optional<std::string> description,
                                      const std::string& subject_label,
                                      const std::string& object_label,
                                      const std::string& object_type_text) {
  domain::bible::TripleInit init;
  init.id = id;
  init.novel_id = novel_id;
  init.subject_type = "location";
  init.subject_id = subject.id;
  init.predicate = predicate;
  init.object_type = "location";
  init.object_id = object_id;
  init.confidence = 1.0;
  init.source_type = "bible_generated";
  init.description = std::move(description);
  // The subject's id is kept in the attributes as well, which for a containment triple is the
  // child's id, not the parent's.
  init.attributes = ordered_json{{SqliteTripleRepository::kBibleLocationAttrKey, subject.id},
                                 {"subject_label", subject_label},
                                 {"object_label", object_label},
                                 {"subject_importance", "normal"},
                                 {"subject_location_type", location_kind(subject.type)},
                                 {"object_importance", "normal"},
                                 {"object_location_type", location_kind(object_type_text)}};
  return domain::bible::Triple(std::move(init));
}

}  // namespace

std::string stable_containment_triple_id(const std::string& novel_id,
                                         const std::string& location_id) {
  // The parent is not part of the text, so a location moved under another parent keeps its id and
  // the row is rewritten instead of doubled.
  return ids::uuid5(ids::kNamespaceUrl,
                    "vellumor/" + novel_id + "/bible_location/" + location_id + "/位于");
}

std::string stable_anchor_triple_id(const std::string& novel_id, const std::string& location_id) {
  return ids::uuid5(ids::kNamespaceUrl,
                    "vellumor/" + novel_id + "/bible_location/" + location_id + "/地图地点");
}

// The first matching test wins, so the order decides mixed texts. "宗门大殿" holds both 殿 and 宗 and
// becomes "building", because buildings are tested before factions; "城门" becomes "city" before 门
// is looked at. Chinese marks are matched in the text as given, English ones in its lower-cased
// form. A text that matches nothing, an empty one included, is a "region".
std::string location_kind(const std::string& location_type) {
  const std::string lower = text::ascii_lower(location_type);
  if (text::contains_any(location_type, {"城"}) || text::contains_any(lower, {"city"}))
    return "city";
  if (text::contains_any(location_type, {"区域", "域", "境", "荒", "谷", "原", "山脉"}))
    return "region";
  if (text::contains_any(lower, {"region", "natural"}) || text::strip(lower) == "other")
    return "region";
  if (text::contains_any(location_type, {"建筑", "楼", "殿", "阁", "府", "宫", "塔"}))
    return "building";
  if (text::contains_any(lower, {"building"})) return "building";
  if (text::contains_any(location_type, {"势力", "宗", "门", "派", "盟", "族"})) return "faction";
  if (text::contains_any(location_type, {"特殊", "遗迹", "墟"})) return "realm";
  if (text::contains_any(lower, {"realm"})) return "realm";
  return "region";
}

void BibleLocationTripleSyncService::sync_from_locations(const std::string& novel_id,
                                                         const ordered_json& locations) {
  domain::bible::validate_location_forest(locations);
  std::vector<PlainLocation> plain;
  std::set<std::string> current;
  for (const auto& raw : locations) {
    plain.push_back(normalise(raw));
    current.insert(plain.back().id);
  }
  // The pointers lead into plain, which must not grow once this is in use; an unknown id gives
  // nullptr.
  const auto by_id = [&](const std::string& id) -> const PlainLocation* {
    for (const auto& location : plain) {
      if (location.id == id) return &location;
    }
    return nullptr;
  };

  int inserted = 0, updated = 0, deleted = 0, anchors = 0;
  // Every triple of the forest goes out in one transaction.
  std::vector<SqliteTripleRepository::InferredWrite> writes;
  for (const auto& stored : triples_.list_bible_generated_containment_with_location_ids(novel_id)) {
    const std::string location_id = stored.value("bible_location_id", std::string());
    // A row without a recorded location id cannot be matched to the list and is kept.
    if (!location_id.empty() && !current.count(location_id) &&
        triples_.delete_triple_sync(novel_id, stored.value("id", std::string())))
      ++deleted;
  }
  for (const auto& stored : triples_.list_bible_generated_anchor_with_location_ids(novel_id)) {
    const std::string location_id = stored.value("bible_location_id", std::string());
    if (!location_id.empty() && !current.count(location_id) &&
        triples_.delete_triple_sync(novel_id, stored.value("id", std::string())))
      ++deleted;
  }

  for (const auto& location : plain) {
    const auto existing = triples_.get_containment_meta_by_bible_location_id(novel_id, location.id);
    // Only a containment row marked "bible_generated" may be changed here; one from another source
    // is neither deleted nor replaced.
    const bool bible_owned =
        existing && existing->value("source_type", std::string()) == "bible_generated";
    // A root has no parent to point to, so the row left from a time when it had one is removed. A
    // failure to remove it is logged and the other locations still go on.
    if (!location.parent_id) {
      if (bible_owned) {
        try {
          if (triples_.delete_triple_sync(novel_id, existing->value("id", std::string())))
            ++deleted;
        } catch (const std::exception& e) {
          spdlog::warn("bible location triple sync: removing the containment of {} failed: {}",
                       location.id, e.what());
        }
      }
      continue;
    }
    if (existing && !bible_owned) continue;
    const PlainLocation* parent = by_id(*location.parent_id);
    // The label falls back to the parent's id when the parent has no name or is not found.
    const std::string parent_label =
        parent && !parent->name.empty() ? parent->name : *location.parent_id;
    writes.push_back({location_triple(
        stable_containment_triple_id(novel_id, location.id), novel_id, location,
        SqliteTripleRepository::kContainmentPredicate, *location.parent_id,
        location.name.empty() ? std::nullopt : std::optional<std::string>(location.name),
        location.name.empty() ? location.id : location.name, parent_label,
        parent ? parent->type : std::string())});
    existing ? ++updated : ++inserted;
  }
  // An anchor points from a location to itself, so roots get one too. The name serves as
  // description and as both labels, with the id in its place when the name is empty.
  for (const auto& location : plain) {
    if (location.id.empty()) continue;
    const std::string name = display_name(location);
    writes.push_back({location_triple(stable_anchor_triple_id(novel_id, location.id), novel_id,
                                      location, SqliteTripleRepository::kBibleAnchorPredicate,
                                      location.id, name, name, name, location.type)});
    ++anchors;
  }
  triples_.save_inferred_batch(novel_id, writes);
  spdlog::info("bible location triple sync novel={} inserted={} updated={} deleted={} anchors={}",
               novel_id, inserted, updated, deleted, anchors);
}

}  // namespace vellumor::application
