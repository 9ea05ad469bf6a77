/*
 * Converts story states and delta actions to column text and back, dropping what a neighbouring
 * value already holds. state_text and state_of are a pair: the first may write a state as its
 * difference from the opening, and the second needs that same opening to rebuild it. actions_text
 * and actions_of are a pair in the same way, with the previous action's evidence as the reference.
 * Unreadable text comes back as an empty object or list, not as an exception.
 */
#include "infrastructure/persistence/repositories/evolution_state_columns.h"

#include <stdexcept>

#include "common/json/json_delta.h"
#include "common/json/json_text.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::persistence::evolution_columns {

namespace {

using nlohmann::ordered_json;

// Marks a stored change. An object with this as its single key is read as a change, while one with
// further keys beside it is read as a whole state.
constexpr const char* kChangesKey = "changes_from_opening";

const auto& evolution_columns_log() {
  static const auto log = logging::get_logger("infrastructure.persistence.evolution_columns");
  return log;
}

// As the columns read them back: the change is taken between the texts, so
// what the text form does not keep (invalid UTF-8, say) cannot make it fit
// the stored opening less than the one in memory.
ordered_json as_read(const std::string& text) {
  ordered_json parsed = ordered_json::parse(text, nullptr, false);
  return parsed.is_discarded() || !parsed.is_object() ? ordered_json::object() : parsed;
}

}  // namespace

std::string state_text(const std::string& opening_text, const ordered_json& state) {
  std::string whole = json_text::dump_unescaped(state);
  if (!state.is_object()) return whole;
  const ordered_json changes = json_delta::diff(as_read(opening_text), as_read(whole));
  std::string changed = json_text::dump_unescaped(ordered_json{{kChangesKey, changes}});
  // The size includes the wrapping key, so a small state or a large change stays whole; on equal
  // length the whole text wins.
  return changed.size() < whole.size() ? changed : whole;
}

ordered_json state_of(const ordered_json& opening, const std::string& stored) {
  if (stored.empty()) return ordered_json::object();
  ordered_json parsed = ordered_json::parse(stored, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return ordered_json::object();
  const auto changes = parsed.find(kChangesKey);
  // Whole states leave here without the opening being looked at.
  if (parsed.size() != 1 || changes == parsed.end()) return parsed;
  try {
    // An opening that is not an object counts as {}, the same base as_read gave when the change
    // was taken.
    ordered_json state =
        json_delta::apply(opening.is_object() ? opening : ordered_json::object(), *changes);
    if (state.is_object()) return state;
  } catch (const std::invalid_argument& error) {
    VLOG_WARN(evolution_columns_log(), "章节演化快照的状态无法还原（按空状态读取）: {}",
              error.what());
    return ordered_json::object();
  }
  VLOG_WARN(evolution_columns_log(), "章节演化快照的状态还原后不是对象（按空状态读取）");
  return ordered_json::object();
}

std::string actions_text(const ordered_json& actions) {
  if (!actions.is_array()) return json_text::dump_unescaped(actions);
  ordered_json stored = ordered_json::array();
  // Points into the caller's list, not into the copy being trimmed, so erasing from `item` leaves
  // the reference intact for the next comparison.
  const ordered_json* before = nullptr;
  for (const auto& action : actions) {
    ordered_json item = action;
    const auto refs = action.is_object() ? action.find("source_refs") : action.end();
    if (refs != action.end()) {
      // Evidence lists A, A, B are stored as A, nothing, B; actions_of fills the gap with A again.
      if (before != nullptr && *before == *refs) item.erase("source_refs");
      before = &*refs;
    }
    stored.push_back(std::move(item));
  }
  return json_text::dump_unescaped(stored);
}

ordered_json actions_of(const std::string& stored) {
  ordered_json actions = ordered_json::parse(stored, nullptr, false);
  if (actions.is_discarded() || !actions.is_array()) return ordered_json::array();
  ordered_json before = ordered_json::array();
  for (auto& action : actions) {
    if (!action.is_object()) continue;
    const auto refs = action.find("source_refs");
    if (refs == action.end()) {
      action["source_refs"] = before;
    } else {
      before = *refs;
    }
  }
  return actions;
}

}  // namespace vellumor::persistence::evolution_columns
