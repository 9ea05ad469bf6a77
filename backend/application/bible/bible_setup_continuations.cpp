/*
 * Turns the accepted model answer of three setup stages (worldbuilding, characters, locations)
 * into stored story data, and feeds those stages their prompt values. A handler takes the novel id
 * from the session, parses the answer, prefers values bound to variables over the raw JSON,
 * normalises them into rows and saves through BibleService. Since update_bible replaces the whole
 * bible, a handler first reads the bible and hands the sections it does not own back as they were.
 * The shared narrative contract is refreshed after the save. Separately, a backfill copies a
 * novel's own fields into the variable hub where no value is held yet.
 */
#include "application/bible/bible_setup_continuations.h"

#include <set>

#include "application/ai/invocation/runtime_prompt_values.h"
#include "application/bible/bible_service.h"
#include "application/planning/setup/setup_values.h"
#include "application/world/narrative_contract.h"
#include "application/world/worldbuilding_contract.h"
#include "application/world/worldbuilding_service.h"
#include "common/json/json_numbers.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "domain/novel/premise_prefixes.h"
#include "infrastructure/llm_json/llm_json_parse.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/sqlite_variable_hub_repository.h"
#include "infrastructure/persistence/repositories/worldbuilding_repository.h"
#include "infrastructure/runtime/bootstrap/state_bootstrap.h"

namespace vellumor::application {
namespace {

using OrderedJson = nlohmann::ordered_json;
using planning::setup::bound_output_values;
using planning::setup::session_novel_id;

// These names serve both as keys of the worldbuilding map and as suffixes of the "worldbuilding.*"
// variables. The update_worldbuilding call below spells the same five out as arguments, so a
// change here has to be made there too.
constexpr const char* kDimensions[] = {"core_rules", "geography", "society", "culture",
                                       "daily_life"};

auto& bible_setup_continuations_log() {
  static auto logger = logging::get_logger("application.bible.setup");
  return logger;
}

// A text that holds JSON is read as that JSON.
OrderedJson reparsed(const OrderedJson& value) {
  // Anything but a string is already structured and goes through untouched.
  if (!value.is_string()) return value;
  const std::string text = text::strip(value.get<std::string>());
  // Only text that opens like a list or map is parsed, so ordinary prose stays a string. The empty
  // check must come first because text[0] is read after it.
  if (text.empty() || (text[0] != '[' && text[0] != '{')) return value;
  auto parsed = llm_json::parse_llm_json_to_any(text);
  // A failed parse gives back the original value, unstripped, so the caller still has the text.
  return parsed.value ? *parsed.value : value;
}

// Brings a loosely typed answer to a list: "[\"a\", \"b\"]" as text gives two items, " brave "
// gives ["brave"]. A map, a number, null or blank text gives an empty list.
OrderedJson as_list(const OrderedJson& raw) {
  const OrderedJson value = reparsed(raw);
  if (value.is_array()) return value;
  if (value.is_string() && !text::strip(value.get<std::string>()).empty()) {
    return OrderedJson::array({text::strip(value.get<std::string>())});
  }
  return OrderedJson::array();
}

// Whatever is not a map, even after reparsing, becomes an empty map, so callers need to test only
// for empty().
OrderedJson as_map(const OrderedJson& raw) {
  const OrderedJson value = reparsed(raw);
  return value.is_object() ? value : OrderedJson::object();
}

// The fallback covers a missing member and JSON null, but not an empty string. A caller that wants
// a default for "" as well has to test the result, as the mental_state code does.
std::string as_text(const OrderedJson* value, const std::string& fallback = "") {
  if (!value || value->is_null()) return fallback;
  return text::str(*value);
}

// The result points into `map`, so it is valid only while that map lives and is not changed. A key
// that holds JSON null is still found: nullptr means the key is absent or `map` is no object.
const OrderedJson* member(const OrderedJson& map, const char* key) {
  if (!map.is_object()) return nullptr;
  const auto found = map.find(key);
  return found == map.end() ? nullptr : &*found;
}

// Both views of one answer. `bound` is an empty map, not null, when nothing parsed, so lookups in
// it simply miss.
struct Parsed {
  OrderedJson content;  // null when nothing parsed
  OrderedJson bound;    // variable key → value
};

Parsed parse(const invocation::ContinuationContext& context) {
  Parsed parsed;
  auto result = llm_json::parse_llm_json_to_any(context.decision.accepted_content);
  if (result.value) parsed.content = std::move(*result.value);
  // Binding needs parsed content. An answer that is literally null is treated like one that did
  // not parse.
  parsed.bound = parsed.content.is_null() ? OrderedJson::object()
                                          : bound_output_values(context.session, parsed.content);
  return parsed;
}

// Called after the bible is saved, so a failing refresh is logged and swallowed: it must not make
// a finished save look failed.
void refresh_shared_state(const std::string& novel_id) {
  try {
    runtime::refresh_narrative_contract_in_shared_state(novel_id);
  } catch (const std::exception& error) {
    VLOG_DEBUG(bible_setup_continuations_log(),
               "shared narrative contract refresh skipped for {}: {}", novel_id, error.what());
  }
}

// Picks the stage's items from the first source that fits: a non-empty bound variable, then the
// answer's own key, then the answer itself. An empty bound list falls through to the next source.
OrderedJson candidates(const Parsed& parsed, const char* bound_key, const char* content_key) {
  if (const OrderedJson* bound = member(parsed.bound, bound_key)) {
    OrderedJson list = as_list(*bound);
    if (!list.empty()) return list;
  }
  if (parsed.content.is_object()) {
    const OrderedJson* own = member(parsed.content, content_key);
    // A map without the key gives no items; the map itself is not taken for one.
    return own ? as_list(*own) : OrderedJson::array();
  }
  // Here the answer is no map: a bare [{"name": "A"}] is itself the list, and null gives an empty
  // one.
  return as_list(parsed.content);
}

// Ids of the collected rows: the item's own id, else "<prefix><i>"; an id
// used before in this run becomes "<prefix><i>-<n>".
std::string row_id(const OrderedJson& item, const std::string& prefix, std::size_t position,
                   std::set<std::string>& used) {
  const OrderedJson* own = member(item, "id");
  std::string id = own && !own->is_null() && !as_text(own).empty()
                       ? as_text(own)
                       : prefix + std::to_string(position);
  // The suffix is the number of ids used so far. If items 1 and 2 both bring "c1", the first keeps
  // it and the second becomes "<prefix>2-1".
  if (used.count(id)) id = prefix + std::to_string(position) + "-" + std::to_string(used.size());
  used.insert(id);
  return id;
}

// The second key is read when the first is absent, null or "". Whitespace counts as a value and
// blocks the fallback.
std::string first_of(const OrderedJson& row, const char* key, const char* second) {
  std::string value = as_text(member(row, key));
  if (value.empty()) value = as_text(member(row, second));
  return value;
}

// Used to give an untouched section back to update_bible, which would otherwise drop it. The
// contains test is required because indexing a const JSON map with a missing key is undefined.
OrderedJson passthrough(const OrderedJson& bible, const char* key) {
  return bible.contains(key) ? bible[key] : OrderedJson::array();
}

}  // namespace

// Gathers the style and the dimensions, saves the dimensions that pass validation to the
// worldbuilding store, and saves the style as a note in the bible. Without a novel id it writes
// nothing and returns an empty map.
domain::JsonMap bible_worldbuilding_handler(const invocation::ContinuationContext& context,
                                            const BibleServiceFactory& bibles) {
  const std::string novel_id = session_novel_id(context.session);
  if (novel_id.empty()) return domain::JsonMap::object();
  const Parsed parsed = parse(context);
  const OrderedJson content = parsed.content.is_object() ? parsed.content : OrderedJson::object();

  std::string style = text::strip(as_text(member(parsed.bound, "worldbuilding.style")));
  if (style.empty()) style = text::strip(as_text(member(content, "style")));

  const OrderedJson* bound_world = member(parsed.bound, "worldbuilding.content");
  // The base map is the bound "worldbuilding.content" if that variable exists, even with a null
  // value, else the answer's "worldbuilding" member.
  OrderedJson world = as_map(
      bound_world ? *bound_world
                  : (member(content, "worldbuilding") ? content["worldbuilding"] : OrderedJson()));
  // A dimension bound on its own overrides the same one in the base map: with geography in both
  // places, "worldbuilding.geography" wins.
  for (const char* dimension : kDimensions) {
    if (const OrderedJson* value =
            member(parsed.bound, (std::string("worldbuilding.") + dimension).c_str())) {
      world[dimension] = *value;
    }
  }
  // Still nothing found, so the answer may carry the dimensions at its top level, as in
  // {"geography": {...}} without a wrapper.
  if (world.empty()) {
    for (const char* dimension : kDimensions) {
      const OrderedJson* value =
          member(parsed.bound, (std::string("worldbuilding.") + dimension).c_str());
      if (!value) value = member(content, dimension);
      if (value) world[dimension] = *value;
    }
  }
  // Each dimension is judged alone: one that is no map, is empty or yields nothing from validation
  // is left out, and the others are still saved.
  OrderedJson kept = OrderedJson::object();
  for (const char* dimension : kDimensions) {
    const OrderedJson* value = member(world, dimension);
    if (!value) continue;
    const OrderedJson fields = as_map(*value);
    if (fields.empty()) continue;
    const OrderedJson valid = world::validate_complete_dimension_fields(dimension, fields);
    if (valid.is_object() && !valid.empty()) kept[dimension] = valid;
  }

  OrderedJson result = OrderedJson::object();
  result["novel_id"] = novel_id;
  if (!style.empty()) result["style"] = style;
  // The worldbuilding store is touched only when some dimension was kept. The bible update further
  // down runs either way.
  if (!kept.empty()) {
    result["worldbuilding"] = kept;
    // The result carries each kept dimension twice: inside "worldbuilding" and under its own name.
    for (const auto& [dimension, fields] : kept.items()) result[dimension] = fields;
    persistence::WorldbuildingRepository repository(persistence::get_database().db_path());
    world::WorldbuildingService service(repository);
    // A dimension that was not kept is passed as JSON null, not as an empty map.
    const auto dimension_or_null = [&](const char* key) {
      return kept.contains(key) ? kept[key] : OrderedJson();
    };
    service.update_worldbuilding(novel_id, dimension_or_null("core_rules"),
                                 dimension_or_null("geography"), dimension_or_null("society"),
                                 dimension_or_null("culture"), dimension_or_null("daily_life"));
  }
  const std::shared_ptr<BibleService> service = bibles();
  const OrderedJson bible = service->ensure_bible_for_novel(novel_id);
  OrderedJson style_notes = passthrough(bible, "style_notes");
  // A new style replaces all style notes by one with a fixed id, so running the stage again does
  // not pile up notes. Without a style the stored notes go back unchanged.
  if (!style.empty()) {
    style_notes = OrderedJson::array(
        {OrderedJson{{"id", novel_id + "-style-1"}, {"category", "文风公约"}, {"content", style}}});
  }
  service->update_bible(novel_id, passthrough(bible, "characters"),
                        passthrough(bible, "world_settings"), passthrough(bible, "locations"),
                        passthrough(bible, "timeline_notes"), style_notes);
  refresh_shared_state(novel_id);
  return domain::JsonMap(result);
}

// Works in two passes: `rows` keeps the model's own keys and becomes the result, while
// `characters` holds the fields the bible stores. The list replaces the stored cast rather than
// being merged into it.
domain::JsonMap bible_characters_handler(const invocation::ContinuationContext& context,
                                         const BibleServiceFactory& bibles) {
  const std::string novel_id = session_novel_id(context.session);
  if (novel_id.empty()) return domain::JsonMap::object();
  const Parsed parsed = parse(context);
  const OrderedJson list = candidates(parsed, "characters.list", "characters");
  OrderedJson rows = OrderedJson::array();
  std::set<std::string> used;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const OrderedJson& item = list[i];
    // An item without a name, or with a blank one, is skipped.
    if (!item.is_object() || text::strip(as_text(member(item, "name"))).empty()) continue;
    OrderedJson row = item;
    // The position counts skipped items too: if item 2 has no name, item 3 still gets "-char-3"
    // when it brings no id of its own.
    row["id"] = row_id(item, novel_id + "-char-", i + 1, used);
    // A single text becomes a one-item list, and an absent field an empty one, so the copies below
    // can index these keys directly.
    for (const char* key : {"relationships", "moral_taboos", "active_wounds"}) {
      row[key] = member(item, key) ? as_list(item[key]) : OrderedJson::array();
    }
    row["voice_profile"] =
        member(item, "voice_profile") ? as_map(item["voice_profile"]) : OrderedJson::object();
    rows.push_back(std::move(row));
  }
  // The protagonist is the first row by position; the role text is not consulted.
  const OrderedJson protagonist = rows.empty() ? OrderedJson::object() : rows[0];

  const std::shared_ptr<BibleService> service = bibles();
  const OrderedJson bible = service->ensure_bible_for_novel(novel_id);
  OrderedJson characters = OrderedJson::array();
  for (const auto& row : rows) {
    const std::string role = text::strip(as_text(member(row, "role")));
    const std::string description = text::strip(as_text(member(row, "description")));
    // Role "导师" with description "退隐剑客" gives "导师 - 退隐剑客". A description that already starts with
    // "导师 - " stays as it is, so text that has been through here once does not get the role twice.
    std::string combined = role.empty()                              ? description
                           : description.empty()                     ? role
                           : description.rfind(role + " - ", 0) == 0 ? description
                                                                     : role + " - " + description;
    OrderedJson character = OrderedJson::object();
    character["id"] = row["id"];
    character["name"] = text::strip(as_text(member(row, "name")));
    character["description"] = combined;
    character["relationships"] = row["relationships"];
    character["moral_taboos"] = row["moral_taboos"];
    character["active_wounds"] = row["active_wounds"];
    character["voice_profile"] = row["voice_profile"];
    // These are always set, to "" when absent. update_bible keeps a stored value only for an
    // absent or null field, so "" overwrites what the same id held before.
    for (const char* key : {"gender", "age", "appearance", "public_profile", "hidden_profile",
                            "mental_state_reason", "verbal_tic", "idle_behavior", "core_belief"}) {
      character[key] = as_text(member(row, key));
    }
    // Four fields accept a second key from the answer: flaw, ghost, want and need stand in when
    // the main key has no text.
    character["personality"] = first_of(row, "personality", "flaw");
    character["background"] = first_of(row, "background", "ghost");
    character["core_motivation"] = first_of(row, "core_motivation", "want");
    character["inner_lack"] = first_of(row, "inner_lack", "need");
    const std::string mental_state = as_text(member(row, "mental_state"), "NORMAL");
    character["mental_state"] = mental_state.empty() ? "NORMAL" : mental_state;
    // Unlike the text fields, a missing chapter is sent as null, so update_bible keeps the stored
    // one for the same id.
    character["reveal_chapter"] =
        member(row, "reveal_chapter") ? row["reveal_chapter"] : OrderedJson();
    characters.push_back(std::move(character));
  }
  service->update_bible(novel_id, characters, passthrough(bible, "world_settings"),
                        passthrough(bible, "locations"), passthrough(bible, "timeline_notes"),
                        passthrough(bible, "style_notes"));
  refresh_shared_state(novel_id);
  OrderedJson result = OrderedJson::object();
  result["novel_id"] = novel_id;
  // The result returns the rows, not the bible records, so keys such as role or flaw that have no
  // field of their own in the record stay available.
  result["characters"] = rows;
  result["protagonist"] = protagonist;
  result["existing_characters"] = rows;
  return domain::JsonMap(result);
}

// Same course as the characters handler, but rows are built from a fixed set of keys, so further
// keys of an item are dropped. The list replaces the stored locations.
domain::JsonMap bible_locations_handler(const invocation::ContinuationContext& context,
                                        const BibleServiceFactory& bibles) {
  const std::string novel_id = session_novel_id(context.session);
  if (novel_id.empty()) return domain::JsonMap::object();
  const Parsed parsed = parse(context);
  const OrderedJson list = candidates(parsed, "locations.list", "locations");
  OrderedJson rows = OrderedJson::array();
  std::set<std::string> used;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const OrderedJson& item = list[i];
    if (!item.is_object() || text::strip(as_text(member(item, "name"))).empty()) continue;
    OrderedJson row = OrderedJson::object();
    row["id"] = row_id(item, novel_id + "-loc-", i + 1, used);
    row["name"] = text::strip(as_text(member(item, "name")));
    row["description"] = as_text(member(item, "description"));
    // The type is read under either key, "type" first; with neither, the location becomes a "场景".
    std::string type = as_text(member(item, "type"));
    if (type.empty()) type = as_text(member(item, "location_type"));
    row["type"] = type.empty() ? "场景" : type;
    // The parent is passed on as given, null when absent. update_bible checks the locations as a
    // forest before saving and throws on a breach, in which case nothing of this update is stored.
    row["parent_id"] = member(item, "parent_id") ? item["parent_id"] : OrderedJson();
    row["connections"] =
        member(item, "connections") ? as_list(item["connections"]) : OrderedJson::array();
    rows.push_back(std::move(row));
  }
  const std::shared_ptr<BibleService> service = bibles();
  const OrderedJson bible = service->ensure_bible_for_novel(novel_id);
  OrderedJson locations = OrderedJson::array();
  for (const auto& row : rows) {
    // Connections stay in the rows for the result and are left out here, as the bible does not
    // store them.
    locations.push_back(OrderedJson{{"id", row["id"]},
                                    {"name", row["name"]},
                                    {"description", row["description"]},
                                    {"location_type", row["type"]},
                                    {"parent_id", row["parent_id"]}});
  }
  service->update_bible(novel_id, passthrough(bible, "characters"),
                        passthrough(bible, "world_settings"), locations,
                        passthrough(bible, "timeline_notes"), passthrough(bible, "style_notes"));
  refresh_shared_state(novel_id);
  OrderedJson result = OrderedJson::object();
  result["novel_id"] = novel_id;
  result["locations"] = rows;
  result["existing_locations"] = rows;
  return domain::JsonMap(result);
}

// Each registered closure holds its own copy of the factory and calls it per run, so handlers
// share no service instance through this code.
void register_bible_setup_continuations(BibleServiceFactory bibles) {
  const auto bind = [bibles](auto handler) {
    return [bibles, handler](const invocation::ContinuationContext& context) {
      return handler(context, bibles);
    };
  };
  invocation::register_continuation_handler("bible_worldbuilding",
                                            bind(&bible_worldbuilding_handler));
  invocation::register_continuation_handler("bible_characters", bind(&bible_characters_handler));
  invocation::register_continuation_handler("bible_locations", bind(&bible_locations_handler));
}

// Seeds the variable hub from the novel's own fields. It fills gaps only, so running it again does
// not overwrite values already held.
void backfill_setup_variables(const NovelDTO& novel) {
  persistence::SqliteVariableHubRepository hub(persistence::get_database());
  const std::string context_key = "novel_id:" + novel.id;
  const auto write = [&](const char* key, const OrderedJson& value, const char* value_type,
                         const char* display_name) {
    // Null, "", [] and {} count as empty and are not written. A number is never empty, so 0 is
    // written.
    const bool empty = value.is_null() || (value.is_string() && value.get<std::string>().empty()) ||
                       ((value.is_array() || value.is_object()) && value.empty());
    if (empty) return;
    // A variable that exists with a null value counts as missing and may be filled.
    const auto has = [&](const std::string& scope) {
      const auto current = hub.get_value(key, scope);
      return current && !current->value.is_null();
    };
    // A value in the novel's own context or in the global one blocks the write.
    if (has(context_key) || has("global")) return;
    domain::VariableWrite variable;
    variable.key = key;
    variable.value = value;
    variable.context_key = context_key;
    variable.source_trace_id = "setup_guide_backfill";
    variable.source_node_key = "novel_setup_guide";
    variable.lineage = OrderedJson{{"source", "novel_setup_guide_backfill"}};
    variable.value_type = value_type;
    variable.display_name = display_name;
    variable.scope = "global";
    variable.stage = "setup";
    hub.set_value(variable);
  };
  // The title stands in for an empty premise before generated prefixes are stripped.
  std::string premise =
      domain::strip_generated_premise_prefixes(novel.premise.empty() ? novel.title : novel.premise);
  write("novel.title", text::strip(novel.title), "string", "名称");
  write("novel.premise", text::strip(premise), "string", "设定");
  write("novel.target_chapters", novel.target_chapters, "integer", "章节数量");
  write("novel.target_words_per_chapter", novel.target_words_per_chapter, "integer", "每章字数");
  write("novel.genre_label", text::strip(novel.locked_genre), "string", "类型");
  write("novel.world_preset", text::strip(novel.locked_world_preset), "string", "基调");
  write("novel.story_structure", text::strip(novel.locked_story_structure), "string", "剧情结构");
  write("novel.pacing_control", text::strip(novel.locked_pacing_control), "string", "节奏把控");
  write("novel.writing_style", text::strip(novel.locked_writing_style), "string", "写作风格");
  write("novel.special_requirements", text::strip(novel.locked_special_requirements), "string",
        "特殊要求");
  if (!text::strip(novel.locked_genre).empty()) {
    std::vector<std::string> parts;
    // "玄幻 / 东方 / 升级" gives the major genre "玄幻" and the theme "东方 / 升级". Blank pieces are dropped,
    // so "/" alone writes neither.
    for (const auto& part : text::split(novel.locked_genre, "/")) {
      std::string piece = text::strip(part);
      if (!piece.empty()) parts.push_back(std::move(piece));
    }
    if (!parts.empty()) {
      write("novel.genre_major", parts[0], "string", "大类");
      // With a single piece the joined rest is "", which write skips. begin() + 1 is valid because
      // parts is not empty here.
      write("novel.genre_theme",
            text::join(std::vector<std::string>(parts.begin() + 1, parts.end()), " / "), "string",
            "主题");
    }
  }
}

namespace {

std::string alias_text(const domain::JsonMap& aliases, const char* key) {
  const auto found = aliases.find(key);
  return found == aliases.end() || found->is_null() ? std::string() : text::str(*found);
}

// The short names the shared bible prompts use for the stage's Hub values.
domain::JsonMap short_names(const domain::JsonMap& aliases) {
  // Every name is set, to "" when the hub has no value, and numbers become text. The title alone
  // keeps its prefix, as "novel_title"; "novel.premise" becomes "premise".
  domain::JsonMap values = domain::JsonMap::object();
  values["novel_title"] = alias_text(aliases, "novel.title");
  for (const char* name : {"premise", "target_chapters", "target_words_per_chapter", "genre_major",
                           "genre_theme", "genre_label", "world_preset", "special_requirements"}) {
    values[name] = alias_text(aliases, (std::string("novel.") + name).c_str());
  }
  return values;
}

// Without a map under "worldbuilding.content" the fields are built from an empty one, so the
// prompt still gets a text.
std::string world_text(const domain::JsonMap& aliases) {
  const auto found = aliases.find("worldbuilding.content");
  const OrderedJson slices =
      found != aliases.end() && found->is_object() ? OrderedJson(*found) : OrderedJson::object();
  return world::build_worldbuilding_prompt_fields(nullptr, nullptr, &slices)
      .value("worldbuilding_full", "");
}

// Lists the cast one character per line, as in "- 林: 剑客...". The description is cut at 50 and the
// dots follow even a shorter one. The break is added before each line but the first, so the text
// has no trailing newline.
std::string cast_lines(const domain::JsonMap& aliases) {
  std::string lines;
  const auto found = aliases.find("characters.list");
  if (found == aliases.end() || !found->is_array()) return lines;
  for (const auto& character : *found) {
    if (!character.is_object()) continue;
    if (!lines.empty()) lines += "\n";
    lines += "- " + alias_text(character, "name") + ": " +
             text::head(alias_text(character, "description"), 50) + "...";
  }
  return lines;
}

}  // namespace

// The providers build on one another in stage order: worldbuilding uses the novel's values,
// characters adds the world text and style, and locations adds the cast. A value from an earlier
// stage that is absent becomes empty text or an empty rendering rather than an error.
void register_bible_setup_prompt_values() {
  invocation::register_runtime_prompt_provider(
      "bible.setup.worldbuilding", "bible-worldbuilding",
      [](const invocation::RuntimePromptContext& context) {
        domain::JsonMap values = short_names(context.aliases);
        values["fields_desc"] = world::build_fields_desc_for_prompt();
        values["novel_setup"] = "故事创意：" + alias_text(context.aliases, "novel.premise") +
                                "\n目标章节数：" +
                                alias_text(context.aliases, "novel.target_chapters");
        // The genre keys are present but hold empty maps at this stage.
        for (const char* key :
             {"genre_opening_profile", "genre_reader_contract", "genre_rhythm_constraints"}) {
          values[key] = domain::JsonMap::object();
        }
        return values;
      });
  invocation::register_runtime_prompt_provider(
      "bible.setup.characters", "bible-characters",
      [](const invocation::RuntimePromptContext& context) {
        domain::JsonMap values = short_names(context.aliases);
        values["worldbuilding_full"] = world_text(context.aliases);
        values["style_guide"] = alias_text(context.aliases, "worldbuilding.style");
        values["existing_characters"] = cast_lines(context.aliases);
        return values;
      });
  invocation::register_runtime_prompt_provider(
      "bible.setup.locations", "bible-locations",
      [](const invocation::RuntimePromptContext& context) {
        domain::JsonMap values = short_names(context.aliases);
        values["worldbuilding_full"] = world_text(context.aliases);
        values["character_context"] = cast_lines(context.aliases);
        values["existing_locations"] = "";
        return values;
      });
}

}  // namespace vellumor::application
