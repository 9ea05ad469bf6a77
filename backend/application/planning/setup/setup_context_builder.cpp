/*
 * Gathers what is known about a new book into one JSON object for later setup steps. The builder
 * loads a fixed list of Hub values for the novel into a local map and derives the rest from that
 * map, the novel record and an optional fusion profile. Hub values override the record's theme
 * fields, and the protagonist and worldbuilding each have a fallback source when their main value
 * is empty. Sections depend on earlier ones, so the theme comes before the fusion axis, and the
 * protagonist and worldbuilding are settled before the other characters and the summary. Absent
 * facts appear as empty text, empty containers, null or a default number, so the top-level keys
 * stay the same for each novel.
 */
#include "application/planning/setup/setup_context_builder.h"

#include <map>
#include <memory>
#include <vector>

#include "common/json/json_numbers.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/sqlite_variable_hub_repository.h"

namespace vellumor::application::planning::setup {
namespace {

using OrderedJson = nlohmann::ordered_json;

// The order must match the array of locked fields in build_context, which is paired with this one
// by index.
constexpr const char* kThemeFields[] = {"genre_label",    "world_preset",  "story_structure",
                                        "pacing_control", "writing_style", "special_requirements"};
constexpr const char* kDimensions[] = {"core_rules", "geography", "society", "culture",
                                       "daily_life"};
// Paired by index with kDimensions, so both lists must change together, along with the literal 5
// in the summary loop.
constexpr const char* kDimensionLabels[] = {"核心法则", "地理生态", "社会结构", "历史文化",
                                            "沉浸感细节"};

// The Hub keys the builder reads, in order.
constexpr const char* kHubKeys[] = {"novel.title",
                                    "novel.premise",
                                    "novel.target_chapters",
                                    "novel.target_words_per_chapter",
                                    "novel.genre_label",
                                    "novel.world_preset",
                                    "novel.story_structure",
                                    "novel.pacing_control",
                                    "novel.writing_style",
                                    "novel.special_requirements",
                                    "characters.protagonist",
                                    "characters.list",
                                    "locations.list",
                                    "plot.fusion_contract",
                                    "worldbuilding.style",
                                    "worldbuilding.content",
                                    "worldbuilding.core_rules",
                                    "worldbuilding.geography",
                                    "worldbuilding.society",
                                    "worldbuilding.culture",
                                    "worldbuilding.daily_life"};

std::string plain_text(const OrderedJson* value) {
  if (!value || value->is_null()) return "";
  return text::strip(text::str(*value));
}

// The fallback covers a missing value, unreadable text, zero and negative numbers alike. Text
// holding a whole number is accepted as well as a JSON number.
int whole_or(const OrderedJson* value, int fallback) {
  std::optional<int> number;
  if (value && value->is_number() && !value->is_boolean())
    number = json_numbers::whole_number(*value);
  if (value && value->is_string())
    number = json_numbers::parse_whole_number(value->get<std::string>());
  return number && *number > 0 ? *number : fallback;
}

OrderedJson object_or_empty(const OrderedJson* value) {
  return value && value->is_object() ? *value : OrderedJson::object();
}

// Filters out entries that are not objects, so later code can look up fields such as "name"
// without checking each entry again.
OrderedJson objects_of(const OrderedJson* value) {
  OrderedJson items = OrderedJson::array();
  if (!value || !value->is_array()) return items;
  for (const auto& item : *value) {
    if (item.is_object()) items.push_back(item);
  }
  return items;
}

OrderedJson first(const OrderedJson& list, std::size_t count) {
  OrderedJson cut = OrderedJson::array();
  for (std::size_t i = 0; i < list.size() && i < count; ++i) cut.push_back(list[i]);
  return cut;
}

// A dimension object's keys and values in plain notation.
std::string dimension_text(const OrderedJson& entry) {
  std::vector<std::string> parts;
  for (const auto& [key, value] : entry.items()) parts.push_back(key + ": " + text::str(value));
  return text::join(parts, "; ");
}

}  // namespace

// The connection is borrowed, not owned, so one that is passed in must outlive the builder. With
// null, the process's database is looked up on each build rather than here.
SetupContextBuilder::SetupContextBuilder(NovelLookup novels, persistence::DatabaseConnection* db,
                                         FusionProfileLookup fusion_profiles)
    : novels_(std::move(novels)), db_(db), fusion_profiles_(std::move(fusion_profiles)) {}

OrderedJson SetupContextBuilder::build_context(const std::string& novel_id) const {
  const std::optional<NovelDTO> novel = novels_ ? novels_(novel_id) : std::nullopt;

  std::map<std::string, OrderedJson> hub;
  std::unique_ptr<persistence::SqliteVariableHubRepository> repository;
  // The try block covers just the opening of the Hub. A failure there means building from the
  // novel record and defaults, while an error in the reads further down is left to reach the
  // caller, so a half-read Hub is not taken for an empty one.
  try {
    repository = std::make_unique<persistence::SqliteVariableHubRepository>(
        db_ ? *db_ : persistence::get_database());
  } catch (const std::exception&) {
    repository.reset();  // a Hub that cannot be opened holds nothing
  }
  if (repository) {
    const std::string context_key = "novel_id:" + novel_id;
    for (const char* key : kHubKeys) {
      if (auto value = repository->get_value(key, context_key)) hub[key] = value->value;
    }
  }
  // Null means the Hub has no such key, which differs from a stored JSON null. The pointers lead
  // into the local map, so the map must not lose entries while they are in use.
  const auto hub_value = [&](const char* key) -> const OrderedJson* {
    const auto found = hub.find(key);
    return found == hub.end() ? nullptr : &found->second;
  };

  OrderedJson theme = OrderedJson::object();
  if (novel) {
    const std::string locked[] = {
        novel->locked_genre,           novel->locked_world_preset,
        novel->locked_story_structure, novel->locked_pacing_control,
        novel->locked_writing_style,   novel->locked_special_requirements};
    // The record carries only the locked twins of the theme fields.
    for (std::size_t i = 0; i < 6; ++i) theme[kThemeFields[i]] = text::strip(locked[i]);
    theme["primary_theme_key"] = "";
    theme["fusion_profile_key"] = "";
    theme["market_track_label"] = "";
    theme["secondary_theme_keys"] = OrderedJson::array();
  }
  // Runs after the record's values so that the Hub wins. A key that is present replaces the locked
  // text even when its value is null or empty, and a null blanks the field; just a missing key
  // leaves the record's text standing.
  for (const char* field : kThemeFields) {
    const std::string key = std::string("novel.") + field;
    if (const OrderedJson* value = hub_value(key.c_str())) {
      theme[field] = value->is_null()     ? ""
                     : value->is_string() ? value->get<std::string>()
                                          : text::str(*value);
    }
  }

  OrderedJson fusion_axis = OrderedJson::object();
  const std::string profile_key =
      theme.contains("fusion_profile_key") ? theme["fusion_profile_key"].get<std::string>() : "";
  // Without a lookup or a profile, the fusion axis stays an empty object, so readers must test for
  // its keys. With a profile the keys are all set, and a missing axis_lock yields empty texts and
  // an empty competitor list.
  if (const auto profile = fusion_profiles_ ? fusion_profiles_(profile_key) : std::nullopt) {
    const OrderedJson lock = profile->contains("axis_lock") && (*profile)["axis_lock"].is_object()
                                 ? (*profile)["axis_lock"]
                                 : OrderedJson::object();
    fusion_axis["label"] = profile->value("label", "");
    for (const char* key : {"core_promise", "central_conflict", "false_mystery", "true_mystery"}) {
      fusion_axis[key] = lock.contains(key) ? text::str(lock[key]) : "";
    }
    fusion_axis["forbidden_mainline_competitors"] = lock.contains("forbidden_mainline_competitors")
                                                        ? lock["forbidden_mainline_competitors"]
                                                        : OrderedJson::array();
    fusion_axis["taboos"] =
        profile->contains("taboos") ? (*profile)["taboos"] : OrderedJson::array();
  }

  // An empty object counts as no protagonist and leaves null here, which opens the way to the
  // fallback on the character list below.
  const OrderedJson* protagonist_value = hub_value("characters.protagonist");
  OrderedJson protagonist =
      protagonist_value && protagonist_value->is_object() && !protagonist_value->empty()
          ? *protagonist_value
          : OrderedJson();
  const OrderedJson characters = objects_of(hub_value("characters.list"));
  const OrderedJson locations = objects_of(hub_value("locations.list"));

  OrderedJson worldbuilding = object_or_empty(hub_value("worldbuilding.content"));
  OrderedJson dimensions = OrderedJson::object();
  for (const char* dimension : kDimensions) {
    const std::string key = std::string("worldbuilding.") + dimension;
    dimensions[dimension] = object_or_empty(hub_value(key.c_str()));
  }
  // The whole-world value has priority. When it is empty, it is assembled from the separately
  // stored dimensions that have content. Otherwise its own non-empty dimensions replace the
  // separate ones. A dimension stored just separately then still appears under its own key in the
  // context, but is not added to "worldbuilding" or the summary.
  if (worldbuilding.empty()) {
    for (const char* dimension : kDimensions) {
      if (!dimensions[dimension].empty()) worldbuilding[dimension] = dimensions[dimension];
    }
  } else {
    for (const char* dimension : kDimensions) {
      const auto entry = worldbuilding.find(dimension);
      if (entry != worldbuilding.end() && entry->is_object() && !entry->empty())
        dimensions[dimension] = *entry;
    }
  }

  // Must come before the loop below, which needs the final protagonist's name to leave that
  // character out.
  if (protagonist.is_null() && !characters.empty()) protagonist = characters[0];
  OrderedJson others = OrderedJson::array();
  const std::string protagonist_name = protagonist.is_object() && protagonist.contains("name")
                                           ? plain_text(&protagonist["name"])
                                           : "";
  for (const auto& character : characters) {
    const std::string name = character.contains("name") ? plain_text(&character["name"]) : "";
    // Characters are matched by stripped name, so each entry sharing the protagonist's name is
    // left out. Without a protagonist name nobody is, since otherwise all unnamed characters would
    // match the empty text.
    if (!protagonist_name.empty() && name == protagonist_name) continue;
    others.push_back(character);
  }

  OrderedJson summary = OrderedJson::array();
  for (std::size_t i = 0; i < 5 && summary.size() < 10; ++i) {
    const auto entry = worldbuilding.find(kDimensions[i]);
    if (entry == worldbuilding.end() || !entry->is_object() || entry->empty()) continue;
    // The limit applies to the dimension's text alone; the label is added outside it.
    summary.push_back(std::string(kDimensionLabels[i]) + ": " +
                      text::head(dimension_text(*entry), 500));
  }

  OrderedJson context = OrderedJson::object();
  context["novel_title"] = plain_text(hub_value("novel.title"));
  context["premise"] = plain_text(hub_value("novel.premise"));
  // A missing or unusable target becomes 100 chapters. For words per chapter the fallback is 0,
  // which readers must take as not set.
  context["target_chapters"] = whole_or(hub_value("novel.target_chapters"), 100);
  context["target_words_per_chapter"] = whole_or(hub_value("novel.target_words_per_chapter"), 0);
  context["theme_metadata"] = theme;
  context["fusion_axis"] = fusion_axis;
  context["fusion_contract"] = plain_text(hub_value("plot.fusion_contract"));
  context["protagonist"] = protagonist;
  context["characters"] = first(characters, 8);
  // The cut to 8 follows the removal of the protagonist, so that entry does not use up a place
  // here. The "characters" list above is cut from the full cast and may still include the
  // protagonist.
  context["other_characters"] = first(others, 8);
  context["locations"] = first(locations, 10);
  context["worldview_summary"] = summary;
  context["style_hint"] = text::head(plain_text(hub_value("worldbuilding.style")), 1200);
  context["worldbuilding"] = worldbuilding;
  // Repeats each dimension at the top level, as an empty object when nothing is known, so readers
  // can use these keys without a presence test.
  for (const char* dimension : kDimensions) context[dimension] = dimensions[dimension];
  return context;
}

}  // namespace vellumor::application::planning::setup
