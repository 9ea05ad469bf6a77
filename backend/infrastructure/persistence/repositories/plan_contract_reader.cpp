/*
 * Loads the plan contract of one chapter and compares it with the states stored in the database.
 * Loading settles the chapter number first, then takes the beats from the first source that has
 * them and hands them to plan::normalize_micro_beats with a label naming that source. The contract
 * then feeds two outputs: the state lock text and the preflight report, which embeds that same
 * text. Both look states up through a Lookups cache that lives for one call, so nothing is
 * remembered between reports and a later call sees fresh rows.
 */
#include "infrastructure/persistence/repositories/plan_contract_reader.h"

#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "common/text/unicode.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/json_columns.h"

namespace vellumor::persistence {
namespace {

using nlohmann::json;
using Json = nlohmann::ordered_json;
namespace col = json_columns;
namespace plan = domain::plan;

// A stored state equal to this text turns a mismatch or a planned change into a hard issue instead
// of a soft one or none.
constexpr std::string_view kResolved = "RESOLVED";

// A JSON column read as a document; empty or unreadable text gives `fallback`.
Json parsed(const Row& row, const char* column, Json fallback) {
  const std::string stored = col::text(row, column);
  if (stored.empty()) return fallback;
  // The false argument turns parse exceptions off: bad text comes back as a discarded value, which
  // the next line swaps for the fallback.
  Json value = Json::parse(stored, nullptr, false);
  return value.is_discarded() ? fallback : value;
}

}  // namespace

// A plan names the same few entities in many beats: each state is asked once per report.
struct PlanContractReader::Lookups {
  std::map<std::string, std::optional<std::string>> states;  // "ref\nkey" → state
};

std::optional<std::string> PlanContractReader::cached_state(Lookups& cache,
                                                            const Contract& contract,
                                                            const Entity& entity,
                                                            const std::string& key) {
  // The novel is not part of the key, so a cache must serve one contract only.
  const std::string slot = entity.kind + ":" + entity.id + "\n" + key;
  const auto found = cache.states.find(slot);
  if (found != cache.states.end()) return found->second;
  // An unknown state is stored as nullopt too, so a state the database cannot answer is also asked
  // just once.
  return cache.states[slot] = current_entity_state(contract.novel_id, entity, key);
}

PlanContractReader::PlanContractReader(DatabaseConnection& db) : db_(db) {}

// A failed query and a query without a match give the same nullopt, which lets callers go on to
// their next table in both cases.
std::optional<Row> PlanContractReader::tolerant_row(std::string_view sql, const json& params) {
  try {
    return db_.fetch_one(sql, params);
  } catch (const std::exception&) {
    return std::nullopt;  // the older tables may have been removed by a migration
  }
}

std::optional<int> PlanContractReader::latest_planned_chapter(std::string_view novel_id) {
  const auto from_deltas = db_.fetch_one(
      "SELECT MAX(chapter_number) AS n FROM narrative_deltas WHERE novel_id = ? AND source = "
      "'micro_beat_plan'",
      json::array({novel_id}));
  // MAX without GROUP BY returns one row even when nothing matches, with NULL in it, so the value
  // has to be tested and not just the row.
  if (from_deltas && col::optional_integer(*from_deltas, "n"))
    return col::optional_integer(*from_deltas, "n");
  // Reached only when no planning delta names a chapter; summaries without micro beats do not
  // count as planned.
  const auto from_summaries = db_.fetch_one(
      "SELECT MAX(s.chapter_number) AS n FROM chapter_summaries s JOIN knowledge k ON "
      "s.knowledge_id = k.id "
      "WHERE k.novel_id = ? AND s.micro_beats IS NOT NULL AND s.micro_beats != ''",
      json::array({novel_id}));
  return from_summaries ? col::optional_integer(*from_summaries, "n") : std::nullopt;
}

PlanContractReader::Contract PlanContractReader::load_plan_contract(
    std::string_view novel_id, std::optional<int> chapter_number,
    const std::optional<Json>& micro_beats) {
  int chapter = chapter_number.value_or(0);
  // Zero means not given and triggers the lookup. A negative number skips it and ends in the empty
  // contract below, as does a novel with nothing planned.
  if (chapter == 0) chapter = latest_planned_chapter(novel_id).value_or(0);
  if (chapter <= 0) return Contract{.novel_id = std::string(novel_id), .chapter_number = 0};
  if (micro_beats)
    return plan::normalize_micro_beats(std::string(novel_id), chapter, *micro_beats,
                                       "runtime_micro_beats");

  const auto summary = db_.fetch_one(
      "SELECT s.micro_beats FROM chapter_summaries s JOIN knowledge k ON s.knowledge_id = k.id "
      "WHERE k.novel_id = ? AND s.chapter_number = ? LIMIT 1",
      json::array({novel_id, chapter}));
  if (summary) {
    const Json beats = parsed(*summary, "micro_beats", Json());
    // A null, unreadable, non-array or empty value here does not end the search: the planning
    // deltas are tried next.
    if (beats.is_array() && !beats.empty()) {
      return plan::normalize_micro_beats(std::string(novel_id), chapter, beats,
                                         "chapter_summaries.micro_beats");
    }
  }
  Json beats = Json::array();
  for (const Row& row :
       db_.fetch_all("SELECT payload_json FROM narrative_deltas WHERE novel_id = ? AND "
                     "chapter_number = ? AND source = 'micro_beat_plan' ORDER BY id",
                     json::array({novel_id, chapter}))) {
    // An unreadable payload becomes an empty object and still takes its place among the beats,
    // while a readable one that is not an object, such as a list, is dropped.
    Json payload = parsed(row, "payload_json", Json::object());
    if (payload.is_object()) beats.push_back(std::move(payload));
  }
  return plan::normalize_micro_beats(std::string(novel_id), chapter, beats,
                                     "narrative_deltas.micro_beat_plan");
}

// Only the kind and key pairs tested below have a column behind them; any other pair gives
// nullopt, which callers treat as unknown and not as a mismatch.
std::optional<std::string> PlanContractReader::current_entity_state(std::string_view novel_id,
                                                                    const Entity& entity,
                                                                    std::string_view raw_key) {
  const std::string key = text::strip(raw_key);
  const json params = json::array({novel_id, entity.id});
  if (entity.kind == "prop" && (key == "state" || key == "lifecycle_state" || key == "状态")) {
    const auto row = db_.fetch_one(
        "SELECT lifecycle_state FROM unified_props WHERE novel_id = ? AND id = ?", params);
    if (!row) return std::nullopt;
    return col::text(*row, "lifecycle_state");
  }
  if (entity.kind == "char" && (key == "mental_state" || key == "心理状态")) {
    auto row = tolerant_row(
        "SELECT mental_state FROM unified_characters WHERE novel_id = ? AND id = ?", params);
    // The older table is asked only when the first gives no row. A row found there decides the
    // answer, whatever its mental state holds.
    if (!row)
      row = tolerant_row("SELECT mental_state FROM bible_characters WHERE novel_id = ? AND id = ?",
                         params);
    if (!row) return std::nullopt;
    return col::text(*row, "mental_state");
  }
  return std::nullopt;
}

// Answers whether any table knows the entity under this novel. Characters and props need a row in
// a unified or bible table, locations may also be anchored by a mention or a delta, and other
// kinds have only those anchors.
bool PlanContractReader::entity_exists(std::string_view novel_id, const Entity& entity) {
  if (!entity.bound) return false;
  const json params = json::array({novel_id, entity.id});
  const auto has = [&](std::string_view sql, const json& p) {
    return tolerant_row(sql, p).has_value();
  };
  // An anchor is a trace of the entity in a chapter mention or a narrative delta, matched on kind
  // as well as id, because both tables hold entities of several kinds.
  const auto anchored = [&](const std::string& kind) {
    const json p = json::array({novel_id, kind, entity.id});
    return has("SELECT 1 FROM chapter_entity_mentions WHERE novel_id = ? AND entity_kind = ? AND "
               "entity_id = ?",
               p) ||
           has("SELECT 1 FROM narrative_deltas WHERE novel_id = ? AND entity_kind = ? AND "
               "entity_id = ?",
               p);
  };
  if (entity.kind == "char") {
    return has("SELECT 1 FROM unified_characters WHERE novel_id = ? AND id = ?", params) ||
           has("SELECT 1 FROM bible_characters WHERE novel_id = ? AND id = ?", params);
  }
  if (entity.kind == "prop") {
    return has("SELECT 1 FROM unified_props WHERE novel_id = ? AND id = ?", params) ||
           has("SELECT 1 FROM bible_props WHERE novel_id = ? AND id = ?", params);
  }
  if (entity.kind == "loc") {
    return has("SELECT 1 FROM bible_locations WHERE novel_id = ? AND id = ?", params) ||
           anchored("loc");
  }
  return anchored(entity.kind);
}

std::string PlanContractReader::state_lock_of(const Contract& contract) {
  Lookups cache;
  return state_lock_of(contract, cache);
}

// Lists the required states first, then the current state of each active prop. The result is
// empty, without even the heading, when there is no line to show.
std::string PlanContractReader::state_lock_of(const Contract& contract, Lookups& cache) {
  std::vector<std::string> lines;
  for (const auto& r : contract.state_requirements) {
    const auto current = cached_state(cache, contract, r.entity, r.key);
    lines.push_back("- " + r.entity.label + "（" + r.entity.ref() + "）." + r.key + " 必须为 " +
                    r.must_be + (current ? "；当前=" + *current : "；当前未知"));
  }
  std::set<std::string> listed_props;
  for (const auto& e : contract.active_entities) {
    // The order of the tests matters: insert runs only for bound props, and its false result skips
    // a prop already listed under the same label and id.
    if (e.kind != "prop" || !e.bound || !listed_props.insert(e.label + "\n" + e.id).second)
      continue;
    const auto row = db_.fetch_one(
        "SELECT lifecycle_state, holder_character_id FROM unified_props "
        "WHERE novel_id = ? AND id = ?",
        json::array({contract.novel_id, e.id}));
    if (!row) continue;
    const std::string holder = col::text(*row, "holder_character_id");
    lines.push_back("- " + e.label + "（" + e.ref() +
                    "）当前状态=" + col::text(*row, "lifecycle_state") +
                    (holder.empty() ? "" : "，持有者=" + holder));
  }
  if (lines.empty()) return "";
  // Identical lines can come from requirements repeated across beats; the first one keeps its
  // position and later copies are dropped.
  std::set<std::string> seen;
  std::string text = "【状态锁（STATE_LOCK）】";
  for (const auto& line : lines) {
    if (seen.insert(line).second) text += "\n" + line;
  }
  return text;
}

std::string PlanContractReader::build_state_lock_section(std::string_view novel_id,
                                                         std::optional<int> chapter_number) {
  return state_lock_of(load_plan_contract(novel_id, chapter_number));
}

// Gathers issues in three passes: entities without an id or a known row, requirements the stored
// state does not meet, and changes to something already resolved. Finding an issue never stops the
// report.
Json PlanContractReader::preflight_of(const Contract& contract) {
  Lookups cache;
  Json issues = Json::array();
  int missing = 0;
  for (const auto& e : contract.active_entities) {
    if (!e.bound) {
      // Counts unbound entities and bound ones that were not found alike, so missing_entity_ids
      // covers both issue types.
      ++missing;
      issues.push_back({{"severity", "soft"},
                        {"type", "missing_entity_id"},
                        {"message", "计划实体「" + e.label + "」缺少 canonical id，不能进入硬锁。"},
                        {"entity", e.to_dict()}});
    } else if (!entity_exists(contract.novel_id, e)) {
      ++missing;
      issues.push_back(
          {{"severity", "soft"},
           {"type", "unknown_entity_anchor"},
           {"message", "计划实体「" + e.label + "（" + e.ref() + "）」没有找到权威或影子锚点。"},
           {"entity", e.to_dict()}});
    }
  }
  for (const auto& r : contract.state_requirements) {
    const auto current = cached_state(cache, contract, r.entity, r.key);
    // An unknown state raises no issue. With a required state of A, a stored A passes, a stored B
    // gives a soft issue and a stored RESOLVED gives a hard one.
    if (!current || *current == r.must_be) continue;
    issues.push_back({{"severity", *current == kResolved ? "hard" : "soft"},
                      {"type", "state_requirement_mismatch"},
                      {"message", r.entity.label + " 的 " + r.key + " 当前为 " + *current +
                                      "，但计划要求 " + r.must_be + "。"},
                      {"entity", r.entity.to_dict()},
                      {"current", *current},
                      {"expected", r.must_be}});
  }
  for (const auto& s : contract.state_changes) {
    const auto current = cached_state(cache, contract, s.entity, s.key);
    // An empty optional is unequal to any text, so unknown states are skipped here together with
    // unresolved ones. Only a move from RESOLVED to a different value goes on.
    if (current != kResolved || s.to_value == kResolved) continue;
    issues.push_back(
        {{"severity", "hard"},
         {"type", "potential_hard_override"},
         {"message", s.entity.label + " 已结局，计划试图改为 " + s.to_value + "，需要人审。"},
         {"entity", s.entity.to_dict()}});
  }
  // Counted from the finished list, so both passes that can raise hard issues contribute: one
  // failed requirement and one change on a resolved entity give 2.
  int hard = 0;
  for (const auto& issue : issues) hard += issue["severity"] == "hard" ? 1 : 0;
  // The lock text is built with the same cache, so the requirement states it prints are the ones
  // the issues were judged by.
  return {{"chapter_number", contract.chapter_number},
          {"contract", contract.to_dict()},
          {"issues", issues},
          {"missing_entity_ids", missing},
          {"hard_blockers", hard},
          {"plan_entity_count", contract.active_entities.size()},
          {"state_requirement_count", contract.state_requirements.size()},
          {"state_change_count", contract.state_changes.size()},
          {"fact_intent_count", contract.fact_intents.size()},
          {"state_lock", state_lock_of(contract, cache)},
          {"contract_section", plan::build_plan_contract_section(contract)}};
}

Json PlanContractReader::preflight_plan_contract(std::string_view novel_id,
                                                 std::optional<int> chapter_number) {
  return preflight_of(load_plan_contract(novel_id, chapter_number));
}

}  // namespace vellumor::persistence
