/*
 * Converts the typed novel record and chapter rows to and from their JSON maps. Reading is
 * lenient: small helpers turn a loose value into a number, text or flag, or report it as absent so
 * that the caller's default applies. Only the identifying fields are strict, and their absence
 * throws std::invalid_argument. with_fields() joins both directions: it writes the state out as a
 * map, lays the new values over it and reads the result back, so changes pass through the same
 * conversions as stored data.
 */
#include "infrastructure/runtime/shared_state/novel_state.h"

#include <array>
#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/text/value_text.h"
#include "common/time/timestamps.h"

namespace vellumor::runtime {

namespace {

// Must name the same keys as NovelState::to_dict(): with_fields() drops a name that is missing
// here, so a new field needs an entry in both and a line in from_dict().
constexpr std::array<std::string_view, 23> kFieldNames = {
    "novel_id",
    "title",
    "autopilot_status",
    "current_stage",
    "current_act",
    "current_chapter_in_act",
    "current_beat_index",
    "current_auto_chapters",
    "target_chapters",
    "target_words_per_chapter",
    "consecutive_error_count",
    "last_chapter_tension",
    "auto_approve_mode",
    "needs_review",
    "active_invocation_session_id",
    "active_invocation_operation",
    "active_invocation_node_key",
    "active_invocation_status",
    "active_invocation_policy",
    "has_active_invocation",
    "requires_ai_review",
    "autopilot_pause_reason",
    "_updated_at",
};

// nullptr means that the key is absent; a stored null gives a pointer to a null value, and the
// readers below may treat the two differently. The pointer leads into `map` and is valid no longer
// than the map's entry.
const Json* find(const Json& map, std::string_view name) {
  auto it = map.find(name);
  return it == map.end() ? nullptr : &*it;
}

// Fractions are cut towards zero, so 3.9 gives 3 and -3.9 gives -3. Booleans count as 1 and 0;
// null, lists, maps and non-finite numbers are absent.
std::optional<long long> as_integer(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_integer() || value->is_number_unsigned()) return value->get<long long>();
  if (value->is_number_float()) {
    double number = value->get<double>();
    if (std::isfinite(number)) return static_cast<long long>(number);
    return std::nullopt;
  }
  if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
  if (value->is_string()) {
    try {
      std::size_t used = 0;
      const auto& text = value->get_ref<const std::string&>();
      long long number = std::stoll(text, &used);
      // stoll stops at the first character it cannot use, so the whole text must have been
      // consumed: "12" gives 12, while "12a" uses 2 of its 3 characters and is read as absent.
      if (used == text.size()) return number;
    } catch (const std::exception&) {
      // Not a whole number: read as absent below.
    }
  }
  return std::nullopt;
}

// Stricter than as_integer() about text: "0.5" is not parsed but counts as absent.
std::optional<double> as_real(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number()) return value->get<double>();
  if (value->is_boolean()) return value->get<bool>() ? 1.0 : 0.0;
  return std::nullopt;
}

std::string as_text(const Json* value, std::string fallback) {
  if (value == nullptr || value->is_null()) return fallback;
  if (value->is_string()) return value->get<std::string>();
  return text::str(*value);
}

// The fallback serves an absent key alone; a stored null goes through is_truthy() and is false.
bool as_flag(const Json* value, bool fallback) {
  if (value == nullptr) return fallback;
  return is_truthy(*value);
}

}  // namespace

Json NovelState::to_dict() const {
  Json map = Json::object();
  map["novel_id"] = novel_id;
  map["title"] = title;
  map["autopilot_status"] = autopilot_status;
  map["current_stage"] = current_stage;
  // An unset value is written as null and not left out, so the map keeps its key and from_dict()
  // reads it back as unset.
  map["current_act"] = current_act ? Json(*current_act) : Json();
  map["current_chapter_in_act"] = current_chapter_in_act ? Json(*current_chapter_in_act) : Json();
  map["current_beat_index"] = current_beat_index;
  map["current_auto_chapters"] = current_auto_chapters;
  map["target_chapters"] = target_chapters;
  map["target_words_per_chapter"] = target_words_per_chapter;
  map["consecutive_error_count"] = consecutive_error_count;
  map["last_chapter_tension"] = last_chapter_tension;
  map["auto_approve_mode"] = auto_approve_mode;
  map["needs_review"] = needs_review;
  map["active_invocation_session_id"] = active_invocation_session_id;
  map["active_invocation_operation"] = active_invocation_operation;
  map["active_invocation_node_key"] = active_invocation_node_key;
  map["active_invocation_status"] = active_invocation_status;
  map["active_invocation_policy"] = active_invocation_policy;
  map["has_active_invocation"] = has_active_invocation;
  map["requires_ai_review"] = requires_ai_review;
  map["autopilot_pause_reason"] = autopilot_pause_reason;
  map["_updated_at"] = _updated_at;
  return map;
}

NovelState NovelState::from_dict(const Json& map) {
  if (!map.is_object()) throw std::invalid_argument("novel_id");
  const Json* id = find(map, "novel_id");
  if (id == nullptr || !id->is_string()) throw std::invalid_argument("novel_id");
  NovelState state;
  state.novel_id = id->get<std::string>();
  state.title = as_text(find(map, "title"), "");
  state.autopilot_status = as_text(find(map, "autopilot_status"), "stopped");
  state.current_stage = as_text(find(map, "current_stage"), "writing");
  state.current_act = as_integer(find(map, "current_act"));
  state.current_chapter_in_act = as_integer(find(map, "current_chapter_in_act"));
  state.current_beat_index = as_integer(find(map, "current_beat_index")).value_or(0);
  state.current_auto_chapters = as_integer(find(map, "current_auto_chapters")).value_or(0);
  state.target_chapters = as_integer(find(map, "target_chapters")).value_or(0);
  state.target_words_per_chapter = as_integer(find(map, "target_words_per_chapter")).value_or(2500);
  state.consecutive_error_count = as_integer(find(map, "consecutive_error_count")).value_or(0);
  state.last_chapter_tension = as_real(find(map, "last_chapter_tension")).value_or(0.0);
  state.auto_approve_mode = as_flag(find(map, "auto_approve_mode"), false);
  state.needs_review = as_flag(find(map, "needs_review"), false);
  state.active_invocation_session_id = as_text(find(map, "active_invocation_session_id"), "");
  state.active_invocation_operation = as_text(find(map, "active_invocation_operation"), "");
  state.active_invocation_node_key = as_text(find(map, "active_invocation_node_key"), "");
  state.active_invocation_status = as_text(find(map, "active_invocation_status"), "");
  state.active_invocation_policy = as_text(find(map, "active_invocation_policy"), "");
  state.has_active_invocation = as_flag(find(map, "has_active_invocation"), false);
  state.requires_ai_review = as_flag(find(map, "requires_ai_review"), false);
  state.autopilot_pause_reason = as_text(find(map, "autopilot_pause_reason"), "");
  // A record without a readable time counts as written now, whereas a default-built NovelState
  // holds 0.
  state._updated_at = as_real(find(map, "_updated_at")).value_or(timestamps::epoch_seconds());
  return state;
}

bool NovelState::is_field(std::string_view name) {
  for (auto field : kFieldNames) {
    if (field == name) return true;
  }
  return false;
}

// An unreadable value gives the field's default, not its present value: with
// `target_words_per_chapter` at 3000, a null in `fields` makes as_integer() report absent and the
// result is 2500.
NovelState NovelState::with_fields(const Json& fields) const {
  if (!fields.is_object()) return *this;
  Json map = to_dict();
  for (const auto& [name, value] : fields.items()) {
    if (is_field(name)) map[name] = value;
  }
  // from_dict() throws without a text id, so a null or numeric `novel_id` in `fields` gives way to
  // this state's own.
  if (!map["novel_id"].is_string()) map["novel_id"] = novel_id;
  return from_dict(map);
}

Json ChapterSummary::to_dict() const {
  Json map = Json::object();
  map["id"] = id;
  map["number"] = number;
  map["title"] = title;
  map["status"] = status;
  map["word_count"] = word_count;
  return map;
}

ChapterSummary ChapterSummary::from_dict(const Json& map) {
  if (!map.is_object()) throw std::invalid_argument("chapter summary is not a map");
  const Json* id = find(map, "id");
  // Only an absent `id` is refused: a stored null becomes "" and other non-text values go through
  // text::str(). `number` has to be readable by as_integer(), so "12" passes and null throws.
  if (id == nullptr) throw std::invalid_argument("id");
  auto number = as_integer(find(map, "number"));
  if (!number) throw std::invalid_argument("number");
  ChapterSummary summary;
  summary.id = as_text(id, "");
  summary.number = *number;
  summary.title = as_text(find(map, "title"), "");
  summary.status = as_text(find(map, "status"), "draft");
  summary.word_count = as_integer(find(map, "word_count")).value_or(0);
  return summary;
}

}  // namespace vellumor::runtime
