/*
 * Keeps four growing lists of emotional story state and converts them to prompt text, a chapter
 * summary and JSON. Each change copies the whole ledger, alters the copy and returns it, so the
 * caller must keep the result. The text forms are built from the entries' own summary lines, and
 * differ in how many entries they show. Reading JSON goes through shared helpers that accept
 * alternative key names and reject malformed lists before an entry is added from them.
 */
#include "engine/core/ledger/emotion_ledger.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "common/json/json_fields.h"
#include "common/json/json_numbers.h"
#include "common/text/unicode.h"

namespace vellumor::engine {

namespace {

using Json = nlohmann::ordered_json;

// Renders the newest entries but keeps them oldest first. With 5 entries and a count of 3, start
// is 2 and the entries at 2, 3 and 4 are rendered.
template <class Entry>
std::vector<std::string> last_lines(const std::vector<Entry>& entries, std::size_t count) {
  std::vector<std::string> lines;
  // The comparison comes before the subtraction because the sizes are unsigned: 2 - 3 would wrap
  // to a huge start index.
  const std::size_t start = entries.size() > count ? entries.size() - count : 0;
  for (std::size_t index = start; index < entries.size(); ++index)
    lines.push_back(entries[index].to_summary_line());
  return lines;
}

// An empty list adds no line at all, so the joined summary has no bare headings or blank lines.
template <class Entry>
void append_summary(std::vector<std::string>& lines, const char* lead,
                    const std::vector<Entry>& entries) {
  if (entries.empty()) return;
  lines.push_back(lead + text::join(last_lines(entries, entries.size()), "；"));
}

// Returns a pointer into the entry, valid only while the entry lives unchanged; nullptr means the
// key is absent, which differs from a key holding null.
const Json* find(const Json& entry, const char* key) {
  auto found = entry.find(key);
  return found == entry.end() ? nullptr : &*found;
}

// The first of `keys` present in the entry.
const Json* first_present(const Json& entry, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (const Json* value = find(entry, key)) return value;
  }
  return nullptr;
}

// The first key present decides, even when its value is null: {"chapter_number": null, "chapter":
// 5} gives 0, not 5. Absent, null and empty text all mean 0, while other unreadable values throw.
int chapter_of(const Json& entry, std::initializer_list<const char*> keys) {
  const Json* value = first_present(entry, keys);
  if (value == nullptr || value->is_null()) return 0;
  if (value->is_string()) {
    const std::string& text = value->get_ref<const std::string&>();
    if (text.empty()) return 0;
    auto number = json_numbers::parse_whole_number(text);
    if (!number)
      throw std::invalid_argument("invalid literal for int() with base 10: '" + text + "'");
    return *number;
  }
  // Booleans are settled before the general number conversion: true counts as 1 and false as 0.
  if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
  if (auto number = json_numbers::whole_number(*value)) return *number;
  throw std::invalid_argument("chapter must be a whole number");
}

// Returns a reference either into data or to the caller's empty array, so both must outlive the
// loop over the result. An absent key means an empty list, but a key holding null throws because
// null is not an array.
const Json& list_at(const Json& data, const char* key, const Json& empty) {
  const Json* list = find(data, key);
  if (list == nullptr) return empty;
  if (!list->is_array())
    throw std::invalid_argument(std::string("emotion ledger list '") + key + "' is not an array");
  // Every entry is checked before the caller reads the first, so the field lookups that follow can
  // rely on having objects.
  for (const auto& entry : *list) {
    if (!entry.is_object())
      throw std::invalid_argument(std::string("emotion ledger entry of '") + key +
                                  "' is not an object");
  }
  return *list;
}

}  // namespace

std::string EmotionalWound::to_summary_line() const {
  return "【核心损失】" + description + "（心境变化：" + impact + "）";
}
std::string EmotionalBoon::to_summary_line() const {
  return "【核心获得】" + description + "（价值：" + value + "）";
}
// The trigger is not part of this line, so it appears in neither the prompt section nor the
// chapter summary; to_dict does keep it.
std::string PowerShift::to_summary_line() const {
  return "【势能转化】从「" + from_state + "」→「" + to_state + "」";
}
std::string OpenLoop::to_summary_line() const {
  return "【未解悬念】" + description + "（暗示：" + hint + "）";
}

EmotionLedger::EmotionLedger(std::vector<EmotionalWound> wounds, std::vector<EmotionalBoon> boons,
                             std::vector<PowerShift> power_shifts, std::vector<OpenLoop> open_loops)
    : wounds_(std::move(wounds)),
      boons_(std::move(boons)),
      power_shifts_(std::move(power_shifts)),
      open_loops_(std::move(open_loops)) {}

// Copies all four lists before appending, so the cost of each addition grows with the ledger, and
// the ledger it was called on stays as it was.
EmotionLedger EmotionLedger::add_wound(EmotionalWound wound) const {
  EmotionLedger next = *this;
  next.wounds_.push_back(std::move(wound));
  return next;
}

EmotionLedger EmotionLedger::add_boon(EmotionalBoon boon) const {
  EmotionLedger next = *this;
  next.boons_.push_back(std::move(boon));
  return next;
}

EmotionLedger EmotionLedger::add_power_shift(PowerShift shift) const {
  EmotionLedger next = *this;
  next.power_shifts_.push_back(std::move(shift));
  return next;
}

EmotionLedger EmotionLedger::add_open_loop(OpenLoop loop) const {
  EmotionLedger next = *this;
  next.open_loops_.push_back(std::move(loop));
  return next;
}

EmotionLedger EmotionLedger::close_loop(const std::string& description) const {
  EmotionLedger next = *this;
  // Duplicates are all removed together, and a description that matches nothing yields an equal
  // copy.
  std::erase_if(next.open_loops_,
                [&](const OpenLoop& loop) { return loop.description == description; });
  return next;
}

std::string EmotionLedger::to_t0_section() const {
  std::vector<std::string> lines = {"[情绪账本]"};
  // The lines belong to a temporary vector that lives until the loop ends, so they can be moved
  // out instead of copied.
  for (auto& line : last_lines(wounds_, 3)) lines.push_back(std::move(line));
  for (auto& line : last_lines(boons_, 3)) lines.push_back(std::move(line));
  for (auto& line : last_lines(power_shifts_, 2)) lines.push_back(std::move(line));
  // Open loops have no cap here. With 5 wounds, 1 boon, no shifts and 4 loops the section has 1 +
  // 3 + 1 + 0 + 4 = 9 lines.
  for (const auto& loop : open_loops_) lines.push_back(loop.to_summary_line());
  return text::join(lines, "\n");
}

std::string EmotionLedger::to_chapter_summary() const {
  std::vector<std::string> lines;
  append_summary(lines, "核心损失：", wounds_);
  append_summary(lines, "核心获得：", boons_);
  append_summary(lines, "势能变化：", power_shifts_);
  append_summary(lines, "未解悬念：", open_loops_);
  return text::join(lines, "\n");
}

Json EmotionLedger::to_dict() const {
  // Built member by member: the ledger is written after every chapter and
  // grows with the book, and initializer lists copy every value twice.
  auto list_of = [](const auto& entries, auto write) {
    Json list = Json::array();
    // The JSON type has no reserve of its own, so the underlying array is reached directly; this
    // works only because list was just created as an array.
    list.get_ref<Json::array_t&>().reserve(entries.size());
    for (const auto& entry : entries) {
      Json object(Json::value_t::object);
      write(object, entry);
      list.push_back(std::move(object));
    }
    return list;
  };
  // Starts as an object rather than null. Keys keep the order of the emplace calls, and an empty
  // ledger still writes all four lists as empty arrays.
  Json ledger(Json::value_t::object);
  ledger.emplace("wounds", list_of(wounds_, [](Json& object, const EmotionalWound& wound) {
                   object.emplace("description", wound.description);
                   object.emplace("impact", wound.impact);
                   object.emplace("chapter", wound.chapter_number);
                 }));
  ledger.emplace("boons", list_of(boons_, [](Json& object, const EmotionalBoon& boon) {
                   object.emplace("description", boon.description);
                   object.emplace("value", boon.value);
                   object.emplace("chapter", boon.chapter_number);
                 }));
  ledger.emplace("power_shifts", list_of(power_shifts_, [](Json& object, const PowerShift& shift) {
                   object.emplace("from", shift.from_state);
                   object.emplace("to", shift.to_state);
                   object.emplace("trigger", shift.trigger);
                 }));
  ledger.emplace("open_loops", list_of(open_loops_, [](Json& object, const OpenLoop& loop) {
                   object.emplace("description", loop.description);
                   object.emplace("hint", loop.hint);
                   object.emplace("planted_chapter", loop.planted_chapter);
                   object.emplace("urgency", loop.urgency);
                 }));
  return ledger;
}

// Fills a local ledger, so an exception part way through never hands the caller a partly read one.
EmotionLedger EmotionLedger::from_dict(const Json& data) {
  if (!data.is_object()) throw std::invalid_argument("emotion ledger is not an object");
  // Must stay a named local: list_at may return a reference to it, and the loops below iterate
  // over that reference.
  const Json empty = Json::array();
  EmotionLedger ledger;
  for (const auto& entry : list_at(data, "wounds", empty)) {
    // chapter_number is tried before chapter, the name to_dict writes, so it wins when an entry
    // has both.
    ledger.wounds_.push_back({json_fields::field_text(entry, "description"),
                              json_fields::field_text(entry, "impact"),
                              chapter_of(entry, {"chapter_number", "chapter"})});
  }
  for (const auto& entry : list_at(data, "boons", empty)) {
    ledger.boons_.push_back({json_fields::field_text(entry, "description"),
                             json_fields::field_text(entry, "value"),
                             chapter_of(entry, {"chapter_number", "chapter"})});
  }
  for (const auto& entry : list_at(data, "power_shifts", empty)) {
    // The longer key names win here as well; when neither name is present the state becomes empty
    // text instead of an error.
    const Json* from = first_present(entry, {"from_state", "from"});
    const Json* to = first_present(entry, {"to_state", "to"});
    ledger.power_shifts_.push_back({from ? json_fields::value_text(*from) : "",
                                    to ? json_fields::value_text(*to) : "",
                                    json_fields::field_text(entry, "trigger")});
  }
  for (const auto& entry : list_at(data, "open_loops", empty)) {
    ledger.open_loops_.push_back(
        {json_fields::field_text(entry, "description"), json_fields::field_text(entry, "hint"),
         chapter_of(entry, {"planted_chapter", "chapter"}), loop_urgency(entry)});
  }
  return ledger;
}

// Unlike the chapter reader, this never rejects a value it cannot read as a number but falls back
// to the middle of the range.
double loop_urgency(const nlohmann::ordered_json& entry) {
  const auto found = entry.find("urgency");
  if (found == entry.end()) return 0.5;
  const auto number = json_numbers::real_number(*found);
  // NaN needs its own test because clamp would return it unchanged, and a ledger holding NaN would
  // not even compare equal to itself.
  if (!number || std::isnan(*number)) return 0.5;
  // Out-of-range values are pulled to the nearest bound: 1.7 becomes 1.0 and -0.2 becomes 0.0.
  return std::clamp(*number, 0.0, 1.0);
}

}  // namespace vellumor::engine
