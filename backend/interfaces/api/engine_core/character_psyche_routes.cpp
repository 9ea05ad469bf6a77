/*
 * Answers HTTP requests about the characters of a novel by layering two sources. The unified
 * character rows give a base record whose anchors are derived from the row, with the role looked
 * up in the cast graph. When the engine's store knows the same character, its values are laid over
 * that record and its mask judges actions. Handlers share no state beyond the logger: each request
 * reads the rows, picks one by name, then tries the engine inside its own try block so that a
 * failure there falls back to the base. Extraction and auto-fill bypass these layers and hand the
 * work to the psyche functions with the bible service.
 */
#include "interfaces/api/engine_core/character_psyche_routes.h"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "application/bible/bible_service.h"
#include "application/cast/cast_service.h"
#include "application/character/psyche/psyche_patterns.h"
#include "application/character/psyche/psyche_record.h"
#include "application/character/psyche/psyche_sync.h"
#include "application/novels/novel_service.h"
#include "common/schema/schema.h"
#include "common/text/unicode.h"
#include "common/text/whole_message.h"
#include "domain/cast/unified_character.h"
#include "domain/shared/errors.h"
#include "engine/core/character/character.h"
#include "engine/core/character/character_mask.h"
#include "engine/infrastructure/character_psyche_engine.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/sqlite_unified_character_repository.h"
#include "interfaces/api/engine_core/engine_checkpoint_routes.h"
#include "interfaces/composition/manuscript_module.h"
#include "interfaces/container/providers/manuscript_providers.h"
#include "interfaces/container/providers/repository_providers.h"
#include "interfaces/container/providers/world_providers.h"
#include "interfaces/http/http_error.h"

namespace vellumor::interfaces {

namespace {

using nlohmann::ordered_json;
namespace psyche = application::psyche;

constexpr const char* kModeRefusal = "mode 须为 all 或 gaps";

auto psyche_routes_log() {
  static auto instance = logging::get_logger("api.character_psyche");
  return instance;
}

// "action" has no default, since validate_behavior reads it with at() and has nothing sensible to
// test without it.
schema::Schema validate_behavior_request() {
  using namespace schema;
  return object("ValidateBehaviorRequest", {{"action", string()}});
}

// The check only accepts or refuses, it does not rewrite the value. " GAPS " passes here in its
// raw form, so auto_fill_psyches has to strip and lower it again. The two normalisations must stay
// alike, or a mode accepted here would reach the service in a form it was not checked in.
schema::Schema auto_fill_request() {
  using namespace schema;
  return object("AutoFillCharacterPsycheRequest",
                {{"mode", string().default_value("all").check(
                              [](const Json& value) -> std::optional<std::string> {
                                const std::string mode =
                                    text::ascii_lower(text::strip(value.get<std::string>()));
                                if (mode.empty() || mode == "all" || mode == "gaps")
                                  return std::nullopt;
                                return kModeRefusal;
                              })},
                 {"character_names", list(string()).nullable().default_value(nullptr)}})
      .optional();
}

// A read failure is logged and gives an empty list, dropping rows already gathered, so callers see
// either the complete cast or nothing. The consequence differs by route: the listing is empty, the
// detail reports the character as not in the bible, and validation goes on with an empty
// description.
std::vector<ordered_json> character_rows(const std::string& novel_id) {
  std::vector<ordered_json> rows;
  try {
    for (const auto& character :
         providers::get_unified_character_repository()->list_by_novel(novel_id)) {
      rows.push_back(psyche::psyche_row(character));
    }
  } catch (const std::exception& error) {
    VLOG_DEBUG(psyche_routes_log(), "读取 unified_characters 失败: {}",
               vellumor::text::error_text(error));
    rows.clear();
  }
  return rows;
}

// Maps name to role. emplace keeps the first entry, so when two cast members share a name the
// earlier role wins, in line with row_named taking the first row. A failure yields an empty map,
// and role_of then answers "" for any name.
std::map<std::string, std::string> cast_roles(const std::string& novel_id) {
  std::map<std::string, std::string> roles;
  try {
    for (const auto& character :
         providers::get_cast_service()->get_cast_graph(novel_id).characters) {
      roles.emplace(character.name, character.role);
    }
  } catch (const std::exception& error) {
    VLOG_DEBUG(psyche_routes_log(), "cast graph unreadable for psyche roles: {}",
               vellumor::text::error_text(error));
    roles.clear();
  }
  return roles;
}

std::string role_of(const std::map<std::string, std::string>& roles, const std::string& name) {
  const auto found = roles.find(name);
  return found == roles.end() ? "" : found->second;
}

// The engine's psyche store over the process's database; absent when it
// cannot be opened (the routes then answer from the rows alone).
std::unique_ptr<engine::CharacterPsycheEngine> open_psyche_store() {
  try {
    return std::make_unique<engine::CharacterPsycheEngine>(
        engine::ConnectionHandle(persistence::get_database()));
  } catch (const std::exception& error) {
    VLOG_DEBUG(psyche_routes_log(), "psyche store unavailable: {}",
               vellumor::text::error_text(error));
    return nullptr;
  }
}

// The id is tried before the name, because the store may hold a character under either key. Null
// means no store or no match. Exceptions from loading are not caught here; the handlers wrap this
// call and fall back to the derived record.
std::shared_ptr<engine::Character> stored_character(engine::CharacterPsycheEngine* store,
                                                    const ordered_json& row) {
  if (store == nullptr) return nullptr;
  if (auto found = store->load_character(psyche::psyche_text(row, "id"))) return found;
  return store->load_character(psyche::psyche_text(row, "name"));
}

// Works on a copy, so a throw leaves the caller's record as it was. Precedence varies by field:
// the derived role wins unless empty, while belief, taboos and wound are replaced only when the
// store has some. Name, voice tag and trauma count are taken from the store unconditionally, even
// if the stored style is empty.
psyche::PsycheRecord overridden(const psyche::PsycheRecord& derived,
                                const engine::Character& stored) {
  psyche::PsycheRecord record = derived;
  record.name = stored.name;
  if (record.role.empty()) record.role = stored.role;
  if (!stored.core_belief.empty()) record.core_belief = stored.core_belief;
  if (!stored.moral_taboos.empty()) {
    std::string joined;
    // Joined with the same mark that split_mask_taboos cuts at: two taboos A and B become "A、B".
    for (const auto& taboo : stored.moral_taboos) joined += (joined.empty() ? "" : "、") + taboo;
    record.taboo = joined;
  }
  record.voice_tag = stored.voice_profile.style;
  if (!stored.active_wounds.empty()) record.wound = stored.active_wounds.front().description;
  // Counts evolution patches, not active wounds: a character with two wounds and three patches
  // shows 3.
  record.trauma_count = static_cast<int>(stored.evolution_patches.size());
  return record;
}

// One entry per evolution patch, naming the changed fields without their values. A patch whose
// changes are not an object still appears, with an empty field list.
ordered_json evolution_timeline(const engine::Character& stored) {
  std::vector<ordered_json> entries;
  for (const auto& patch : stored.evolution_patches) {
    ordered_json fields = ordered_json::array();
    if (patch.changes.is_object()) {
      for (const auto& item : patch.changes.items()) fields.push_back(item.key());
    }
    entries.push_back({{"trigger_chapter", patch.trigger_chapter},
                       {"trigger_event", patch.trigger_event},
                       {"changed_fields", fields}});
  }
  // Ordered by chapter, then by event text: (3,"b"), (1,"z"), (3,"a") comes out as (1,"z"),
  // (3,"a"), (3,"b"). Patches equal in both keep their stored order because the sort is stable.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ordered_json& left, const ordered_json& right) {
                     return std::make_pair(left["trigger_chapter"].get<int>(),
                                           left["trigger_event"].get<std::string>()) <
                            std::make_pair(right["trigger_chapter"].get<int>(),
                                           right["trigger_event"].get<std::string>());
                   });
  return entries;
}

// The pointer refers into the caller's vector, so the rows must outlive it and must not be resized
// while it is in use. Null means no row has exactly this name.
const ordered_json* row_named(const std::vector<ordered_json>& rows, const std::string& name) {
  for (const auto& row : rows) {
    if (psyche::psyche_text(row, "name") == name) return &row;
  }
  return nullptr;
}

// Only builds the error; the caller has to throw it.
domain::EntityNotFoundError not_in_bible(const std::string& name) {
  return domain::EntityNotFoundError("Character", name,
                                     domain::character_not_in_bible_message(name));
}

http::Response list_psyches(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  require_engine_core_novel(novel_id);
  ordered_json characters = ordered_json::array();
  try {
    const auto rows = character_rows(novel_id);
    // With no rows there is nothing to enrich, so neither the cast graph nor the store is touched.
    const auto roles = rows.empty() ? std::map<std::string, std::string>() : cast_roles(novel_id);
    const auto store = rows.empty() ? nullptr : open_psyche_store();
    for (const auto& row : rows) {
      auto record =
          psyche::psyche_record_from_row(row, role_of(roles, psyche::psyche_text(row, "name")));
      // The inner try sits inside the loop so that one unreadable stored character costs only its
      // own overlay. Its derived record is still listed and the remaining rows go on as usual.
      try {
        if (auto stored = stored_character(store.get(), row)) record = overridden(record, *stored);
      } catch (const std::exception& error) {
        VLOG_DEBUG(psyche_routes_log(), "PsycheEngine 增强失败，使用 Bible 基础画像: {}",
                   vellumor::text::error_text(error));
      }
      characters.push_back(record.to_json());
    }
  } catch (const std::exception& error) {
    VLOG_WARN(psyche_routes_log(), "获取角色心理画像列表失败: {}",
              vellumor::text::error_text(error));
    // Records already appended are discarded, so a failure outside the overlay answers an empty
    // list instead of a partial one.
    characters = ordered_json::array();
  }
  return http::Response::json(ordered_json{{"characters", std::move(characters)}});
}

http::Response psyche_detail(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  const std::string name = request.path_text("character_name");
  require_engine_core_novel(novel_id);
  const auto rows = character_rows(novel_id);
  const ordered_json* row = row_named(rows, name);
  // Thrown before the try block, as the catch at the end would otherwise turn this not-found error
  // into a 500.
  if (row == nullptr) throw not_in_bible(name);
  try {
    const auto record = psyche::psyche_record_from_row(*row, role_of(cast_roles(novel_id), name));
    const std::string sketch = psyche::psyche_sketch(*row, record);
    try {
      const auto store = open_psyche_store();
      if (auto stored = stored_character(store.get(), *row)) {
        // stored_character does not tell which key matched, so the id is probed again. The mask
        // must be asked for under the key that works: a character stored only by name would not be
        // found through its id.
        const std::string key = store->load_character(psyche::psyche_text(*row, "id"))
                                    ? psyche::psyche_text(*row, "id")
                                    : name;
        const auto mask = store->compute_mask(key, 0);
        std::string mask_text = mask ? mask->to_t0_fact_lock() : "";
        ordered_json answer = overridden(record, *stored).to_json();
        answer["emotion_ledger"] = head_emotion_ledger(novel_id);
        // The mask's text is preferred; a missing mask or an empty text falls back to the sketch
        // built from the row.
        answer["mask_summary"] = mask_text.empty() ? sketch : mask_text;
        answer["evolution_timeline"] = evolution_timeline(*stored);
        return http::Response::json(answer);
      }
    } catch (const std::exception& error) {
      VLOG_DEBUG(psyche_routes_log(), "PsycheEngine 增强失败，使用 Bible 基础画像: {}",
                 vellumor::text::error_text(error));
    }
    // Reached when the store has no such character or the engine part threw. The answer keeps the
    // same keys as the enriched one, so the client needs no second shape: no patches are known
    // here, hence a count of 0 and an empty timeline.
    ordered_json answer = record.to_json();
    answer["trauma_count"] = 0;
    answer["emotion_ledger"] = head_emotion_ledger(novel_id);
    answer["mask_summary"] = sketch;
    answer["evolution_timeline"] = ordered_json::array();
    return http::Response::json(answer);
  } catch (const std::exception& error) {
    VLOG_ERROR(psyche_routes_log(), "获取角色心理画像详情失败: {}",
               vellumor::text::error_text(error));
    throw http::HttpError(500, vellumor::text::error_text(error));
  }
}

// Cuts a joined taboo text into trimmed, non-empty parts: "A、、 B" gives "A" and "B", and an empty
// text gives an empty list. The loop admits at == size, which substr allows, so a trailing
// separator yields one empty part that is skipped before the loop ends.
std::vector<std::string> split_mask_taboos(const std::string& joined) {
  std::vector<std::string> taboos;
  std::size_t at = 0;
  while (at <= joined.size()) {
    const std::size_t next = joined.find("、", at);
    std::string part =
        text::strip(joined.substr(at, next == std::string::npos ? std::string::npos : next - at));
    if (!part.empty()) taboos.push_back(std::move(part));
    if (next == std::string::npos) break;
    // Steps over the whole separator, which takes three bytes in UTF-8. In "a、b" it is found at 1
    // and the next part starts at 4; advancing by one would cut into the character.
    at = next + std::string_view("、").size();
  }
  return taboos;
}

// Tries the engine's mask first and builds one from the description when there is no row, no
// store, no mask, or the engine throws. Unlike the detail route, an unknown name is not refused:
// it is tested against a mask with no id and whatever the extractors yield for an empty
// description.
http::Response validate_behavior(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  const std::string name = request.path_text("character_name");
  require_engine_core_novel(novel_id);
  const std::string action = request.json().at("action").get<std::string>();
  try {
    const auto rows = character_rows(novel_id);
    const ordered_json* row = row_named(rows, name);
    try {
      const auto store = row != nullptr ? open_psyche_store() : nullptr;
      if (store != nullptr) {
        const std::string id = psyche::psyche_text(*row, "id");
        const std::string key = store->load_character(id) ? id : name;
        if (const auto mask = store->compute_mask(key, 0)) {
          return http::Response::json(ordered_json(mask->validate_behavior(action).to_dict()));
        }
      }
    } catch (const std::exception& error) {
      VLOG_DEBUG(psyche_routes_log(), "PsycheEngine 验证失败，回退到 Bible 面具: {}",
                 vellumor::text::error_text(error));
    }
    const std::string description = row != nullptr ? psyche::psyche_text(*row, "description") : "";
    engine::CharacterMask mask;
    mask.character_id = row != nullptr ? psyche::psyche_text(*row, "id") : "";
    mask.name = name;
    mask.core_belief = psyche::extract_core_belief(description);
    mask.moral_taboos = split_mask_taboos(psyche::extract_taboo(description));
    return http::Response::json(ordered_json(mask.validate_behavior(action).to_dict()));
  } catch (const std::exception& error) {
    VLOG_WARN(psyche_routes_log(), "行为验证失败: {}", vellumor::text::error_text(error));
    // A failure is answered as a normal result marked valid, with the reason placed in the
    // warnings, so the caller must read those to tell it from a judged action.
    return http::Response::json(
        ordered_json{{"valid", true},
                     {"warnings", {"验证服务不可用: " + vellumor::text::error_text(error)}},
                     {"suggestions", ordered_json::array()}});
  }
}

http::Response extract_psyche(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  const std::string name = request.path_text("character_name");
  require_engine_core_novel(novel_id);
  psyche::ExtractOutcome outcome;
  try {
    outcome = psyche::extract_character_psyche(*providers::get_bible_service(), novel_id, name);
  } catch (const std::exception& error) {
    throw http::HttpError(500, vellumor::text::error_text(error));
  }
  // Refusals are turned into errors after the try block, so they keep their own types instead of
  // becoming a 500 like an exception from the extraction.
  if (outcome.refusal == psyche::ExtractRefusal::kBibleNotFound)
    throw domain::BibleNotFoundError(novel_id);
  if (outcome.refusal == psyche::ExtractRefusal::kCharacterNotFound) throw not_in_bible(name);
  return http::Response::json(outcome.to_json());
}

// The body may be absent, in which case the request keeps its default settings. A blank mode such
// as "  " becomes "all", and names that are missing or null leave the character filter at its
// default.
http::Response auto_fill_psyches(http::Request& request) {
  const std::string novel_id = request.path_text("novel_id");
  const auto& body = request.json();
  psyche::AutoFillRequest fill;
  if (body.is_object()) {
    const std::string mode = text::ascii_lower(text::strip(body.value("mode", std::string("all"))));
    fill.mode = mode.empty() ? "all" : mode;
    const auto names = body.find("character_names");
    if (names != body.end() && names->is_array())
      fill.character_names = names->get<std::vector<std::string>>();
  }
  // The existence of the novel is passed on as a flag instead of being refused here as in the
  // other handlers; the service decides what to answer.
  const bool novel_exists = providers::manuscript().novels().has_novel(novel_id);
  return http::Response::json(psyche::auto_fill_character_psyches(*providers::get_bible_service(),
                                                                  novel_exists, novel_id, fill));
}

}  // namespace

// The placeholder names in these paths are the keys the handlers read with path_text, so both
// sides must be renamed together.
void add_character_psyche_routes(http::RouteGroup& group) {
  group.get("/{novel_id}/character-psyches", list_psyches);
  // Before the named routes: "auto-fill" is no character's name here.
  group.post("/{novel_id}/character-psyches/auto-fill", auto_fill_psyches)
      .body(auto_fill_request())
      .runs_long();
  group.get("/{novel_id}/character-psyches/{character_name}", psyche_detail);
  group.post("/{novel_id}/character-psyches/{character_name}/validate", validate_behavior)
      .body(validate_behavior_request());
  group.post("/{novel_id}/character-psyches/{character_name}/extract", extract_psyche).runs_long();
}

}  // namespace vellumor::interfaces
