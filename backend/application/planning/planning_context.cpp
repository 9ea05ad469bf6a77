/*
 * Prepares story background for planning and measures a finished plan against it.
 * get_bible_context reduces a book's bible to four lists, format_bible_context and
 * pick_premise_from_context turn a context into text, and evaluate_macro_plan_quality counts how
 * many acts mention its characters and locations. The formatter also accepts keys that the
 * reduction does not produce, such as "worldview" and "relationships", and leaves out blocks that
 * have no data. The bible source sits in one process-wide slot behind a mutex. Reading a context
 * tolerates absent fields, whereas the evaluation throws when a part, volume or act is not a map.
 */
#include "application/planning/planning_context.h"

#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "application/planning/planning_log.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "common/text/whole_message.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::application {

namespace {

using nlohmann::ordered_json;

// Matched as substrings of an act title, so the single character 战 also matches inside 挑战.
constexpr const char* kActionWords[] = {"战",   "杀",   "破",   "夺",   "逃",   "追",
                                        "救",   "毁",   "变",   "觉醒", "背叛", "降临",
                                        "崛起", "坠落", "燃烧", "冻结", "撕裂", "缝合"};

// Holds the source by shared_ptr, so a caller still using the old one keeps it alive when another
// is installed.
struct Slot {
  std::mutex mu;
  std::shared_ptr<PlanningBibleSource> source;  // guarded by mu
};

Slot& slot() {
  static Slot instance;
  return instance;
}

// The value as text: strings as they are, null and absent as `fallback`,
// other values in their text form.
std::string plain_field_or(const ordered_json& map, const char* key,
                           std::string_view fallback = "") {
  // The fallback stands in for absent or null values only; an empty string is returned as it is.
  if (!map.is_object()) return std::string(fallback);
  const auto it = map.find(key);
  if (it == map.end() || it->is_null()) return std::string(fallback);
  return it->is_string() ? it->get<std::string>() : text::str(*it);
}

// Absent, null and empty all count as no text, so the optional parts of a line disappear for each
// of them.
bool has_text(const ordered_json& map, const char* key) {
  return !plain_field_or(map, key).empty();
}

// Returns a reference into `map`, so never pass a temporary. The static empty list gives the other
// cases something to refer to that outlives the call.
const ordered_json& list_at(const ordered_json& map, const char* key) {
  static const ordered_json kEmpty = ordered_json::array();
  if (!map.is_object()) return kEmpty;
  const auto it = map.find(key);
  return it != map.end() && it->is_array() ? *it : kEmpty;
}

std::string id_part(const ordered_json& entry, bool include_ids) {
  return include_ids ? " (ID: " + plain_field_or(entry, "id", "N/A") + ")" : "";
}

// Adds one block of header and lines, or nothing for an empty list, so that no header stands alone
// for missing data. `line` turns one entry into its text.
template <typename Line>
void add_block(std::vector<std::string>& blocks, const char* header, const ordered_json& list,
               int limit, Line line) {
  if (list.empty()) return;
  std::string block = header;
  int taken = 0;
  for (const ordered_json& entry : list) {
    // The count is compared before it is raised: with a limit of 2 the entries at 0 and 1 are
    // taken and the third stops the loop.
    if (taken++ >= limit) break;
    block += "\n" + line(entry);
  }
  blocks.push_back(std::move(block));
}

// A plan without acts gives 0.0 instead of a division by zero. 1 of 3 gives 0.33.
double share(int count, int total) {
  return total == 0 ? 0.0 : text::round_half_even(1.0 * count / total, 2);
}

// An absent key or a value that is no list counts as empty; only a member that is not a map
// throws. Checking all members up front lets callers look up keys in them directly.
const ordered_json& require_map_list(const ordered_json& node, const char* key) {
  const ordered_json& list = list_at(node, key);
  for (const ordered_json& member : list) {
    if (!member.is_object())
      throw vellumor::text::InvalidArgument(std::string("macro structure member is not a map: ") +
                                            key);
  }
  return list;
}

std::set<std::string> lowered_names(const ordered_json& context, const char* key) {
  std::set<std::string> names;
  for (const ordered_json& entry : list_at(context, key)) {
    std::string name = text::to_lower(plain_field_or(entry, "name"));
    // An empty name is dropped because an empty string is found in every text and would make every
    // act count as a mention.
    if (!name.empty()) names.insert(std::move(name));
  }
  return names;
}

// A plain substring search. The names are lower-cased, so the haystack must be as well.
bool mentions_any(const std::string& haystack, const std::set<std::string>& names) {
  for (const std::string& name : names) {
    if (haystack.find(name) != std::string::npos) return true;
  }
  return false;
}

bool non_empty_value(const ordered_json& act, const char* key) {
  const auto it = act.find(key);
  return it != act.end() && text::is_truthy(*it);
}

}  // namespace

// Copies the pointer under the lock and returns it, so the source itself is used without the lock.
std::shared_ptr<PlanningBibleSource> current_planning_bible_source() {
  std::lock_guard lock(slot().mu);
  return slot().source;
}

// Passing null uninstalls the source. If the slot held the last reference, the old source is
// destroyed with the mutex held, so its destructor must not call back into this slot.
void install_planning_bible_source(std::shared_ptr<PlanningBibleSource> source) {
  std::lock_guard lock(slot().mu);
  slot().source = std::move(source);
}

// The source is borrowed for the call; the caller keeps it alive. No source and no bible both give
// an empty map, but only the missing source is logged.
ordered_json get_bible_context(PlanningBibleSource* source, const std::string& novel_id) {
  if (source == nullptr) {
    VLOG_WARN(planning_log(),
              "story bible unavailable for planning (no bible service installed); novel={}",
              novel_id);
    return ordered_json::object();
  }
  const auto bible = source->get_bible_by_novel(novel_id);
  if (!bible) return ordered_json::object();
  // `name_key` names both the field read and the field written, since timeline notes are labelled
  // by "event" and the others by "name". Absent fields become empty strings, so each entry has the
  // same three keys.
  const auto pick = [&](const char* key, const char* name_key) {
    ordered_json list = ordered_json::array();
    for (const ordered_json& entry : list_at(*bible, key)) {
      list.push_back({{"id", plain_field_or(entry, "id")},
                      {name_key, plain_field_or(entry, name_key)},
                      {"description", plain_field_or(entry, "description")}});
    }
    return list;
  };
  return {{"characters", pick("characters", "name")},
          {"world_settings", pick("world_settings", "name")},
          {"locations", pick("locations", "name")},
          {"timeline_notes", pick("timeline_notes", "event")}};
}

// The two limits cover more than their names say: `character_limit` also caps relationships, and
// `location_limit` also caps world settings and timeline events. Entries are taken from the front
// of each list, so their order decides what is kept.
std::string format_bible_context(const ordered_json& context, int character_limit,
                                 int location_limit, bool include_ids,
                                 std::string_view empty_hint) {
  std::vector<std::string> blocks;
  if (has_text(context, "worldview"))
    blocks.push_back("【世界观】\n" + plain_field_or(context, "worldview"));
  add_block(blocks, "【世界设定】", list_at(context, "world_settings"), location_limit,
            [&](const ordered_json& entry) {
              return "- " + plain_field_or(entry, "name", "未命名设定") +
                     id_part(entry, include_ids) + ": " + plain_field_or(entry, "description");
            });
  add_block(blocks, "【角色设定】", list_at(context, "characters"), character_limit,
            [&](const ordered_json& entry) {
              std::string line =
                  "- " + plain_field_or(entry, "name", "Unknown") + id_part(entry, include_ids);
              if (has_text(entry, "role")) line += " [" + plain_field_or(entry, "role") + "]";
              line += ": " + plain_field_or(entry, "description");
              if (has_text(entry, "character_arc"))
                line += "\n  人物弧光：" + plain_field_or(entry, "character_arc");
              return line;
            });
  add_block(blocks, "【角色关系】", list_at(context, "relationships"), character_limit,
            [&](const ordered_json& entry) {
              return "- " + plain_field_or(entry, "character1") + " ↔ " +
                     plain_field_or(entry, "character2") + " (" +
                     plain_field_or(entry, "relationship_type") +
                     "): " + plain_field_or(entry, "description");
            });
  add_block(blocks, "【关键地点】", list_at(context, "locations"), location_limit,
            [&](const ordered_json& entry) {
              std::string line = "- " + plain_field_or(entry, "name", "Unknown") +
                                 id_part(entry, include_ids) + ": " +
                                 plain_field_or(entry, "description");
              if (has_text(entry, "significance"))
                line += "\n  叙事意义：" + plain_field_or(entry, "significance");
              return line;
            });
  add_block(blocks, "【时间线事件】", list_at(context, "timeline_notes"), location_limit,
            [&](const ordered_json& entry) {
              std::string line = "- " + plain_field_or(entry, "event") + ": " +
                                 plain_field_or(entry, "description");
              if (has_text(entry, "impact"))
                line += "\n  情节影响：" + plain_field_or(entry, "impact");
              return line;
            });
  // The hint appears only when no block was made; a single block of any kind suppresses it.
  if (blocks.empty()) return "【世界观与人物】\n" + std::string(empty_hint);
  return text::join(blocks, "\n\n");
}

std::string pick_premise_from_context(const ordered_json& context) {
  // The first key with text wins: an empty "premise" and a filled "title" give the title.
  for (const char* key : {"premise", "summary", "logline", "title"}) {
    if (has_text(context, key)) return plain_field_or(context, key);
  }
  return "暂无独立梗概，请严格依据已提供的世界观、角色、地点与时间线推演。";
}

// Gathers all acts first, then counts each feature once per act and divides by the number of acts.
// Coverage is therefore the share of acts that mention some known name, not the share of names
// that are mentioned.
ordered_json evaluate_macro_plan_quality(const ordered_json& structure,
                                         const ordered_json& bible_context,
                                         const std::optional<StructurePreference>& preference) {
  // Points into `structure` to avoid copying the acts, so the structure must stay unchanged until
  // the counts are done.
  std::vector<const ordered_json*> acts;
  const ordered_json& parts = require_map_list(structure, "parts");
  int volume_count = 0;
  for (const ordered_json& part : parts) {
    for (const ordered_json& volume : require_map_list(part, "volumes")) {
      ++volume_count;
      for (const ordered_json& act : require_map_list(volume, "acts")) acts.push_back(&act);
    }
  }
  const int act_count = static_cast<int>(acts.size());
  const int part_count = static_cast<int>(parts.size());

  const std::set<std::string> characters = lowered_names(bible_context, "characters");
  const std::set<std::string> locations = lowered_names(bible_context, "locations");
  int conflicted = 0, with_character = 0, with_location = 0, with_action = 0;
  int with_turn = 0, with_key_characters = 0;
  std::size_t title_chars = 0;
  for (const ordered_json* act : acts) {
    // A missing field or one that is not a string reads as empty, so it adds nothing to the counts
    // and does not throw.
    const auto string_at = [&](const char* key) {
      const auto it = act->find(key);
      return it != act->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string title = string_at("title");
    // Counted in characters: a conflict of 11 counts, one of 10 does not.
    if (text::code_point_length(string_at("core_conflict")) > 10) ++conflicted;
    // The space keeps the end of the description and the start of the title from running together
    // into a name.
    const std::string haystack =
        text::to_lower(string_at("description")) + " " + text::to_lower(title);
    if (mentions_any(haystack, characters)) ++with_character;
    if (mentions_any(haystack, locations)) ++with_location;
    title_chars += text::code_point_length(title);
    for (const char* word : kActionWords) {
      if (title.find(word) != std::string::npos) {
        ++with_action;
        // Stops at the first hit so that a title with several action words counts once and the
        // ratio cannot exceed 1.
        break;
      }
    }
    if (non_empty_value(*act, "emotional_turn")) ++with_turn;
    if (non_empty_value(*act, "key_characters")) ++with_key_characters;
  }

  // Without a preference anything matches. A preference that leaves its parts unset does not
  // match, and its expected count is reported as null.
  const bool parts_match = !preference || (preference->parts && *preference->parts == part_count);
  // Without acts the shares and the average length are 0.0. Two titles of 4 and 7 characters give
  // an average of 5.5.
  return {
      {"structure_stats", {{"parts", part_count}, {"volumes", volume_count}, {"acts", act_count}}},
      {"structure_match",
       {{"parts_match", parts_match},
        {"expected_parts",
         preference && preference->parts ? ordered_json(*preference->parts) : ordered_json()},
        {"actual_parts", part_count}}},
      {"conflict_density", share(conflicted, act_count)},
      {"world_fusion",
       {{"character_coverage", share(with_character, act_count)},
        {"location_coverage", share(with_location, act_count)}}},
      {"title_quality",
       {{"avg_length",
         act_count == 0 ? 0.0
                        : text::round_half_even(static_cast<double>(title_chars) / act_count, 1)},
        {"action_word_ratio", share(with_action, act_count)}}},
      {"prompt_version_features",
       {{"emotional_turn_field", share(with_turn, act_count)},
        {"key_characters_field", share(with_key_characters, act_count)}}},
  };
}

}  // namespace vellumor::application
