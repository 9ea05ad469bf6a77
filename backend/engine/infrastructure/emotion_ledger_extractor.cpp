/*
 * Turns a chapter into ledger changes in two steps that can be used separately: extract_deltas
 * asks the model and brings its answer into a fixed five-list shape, and merge_ledger applies such
 * a shape to a ledger without any call. The open loops of the current ledger go into the prompt,
 * and the resolved loops that come back are matched against the ledger by their text. Item limits
 * are applied on extraction and, for all but resolved loops, again on merging. An unreadable
 * answer throws, while a chapter too short to ask about yields empty lists.
 */
#include "engine/infrastructure/emotion_ledger_extractor.h"

#include <algorithm>
#include <cmath>

#include "common/json/json_numbers.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "domain/ports/llm_service.h"
#include "infrastructure/llm_json/llm_json_parse.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/prompts/registry/prompt_keys.h"
#include "infrastructure/prompts/registry/prompt_utils.h"

namespace vellumor::engine {

namespace {

using Json = nlohmann::ordered_json;

constexpr double kExtractionTemperature = 0.3;

auto emotion_ledger_extractor_log() {
  static auto instance = logging::get_logger("engine.emotion_ledger");
  return instance;
}

// The first `kMaxItemsPerKind` items of a list value; nothing for any other.
Json first_items(const Json& answer, const char* key) {
  // Items are copied as they are, even if they are not objects; the type checks come later, in the
  // shift loop and in merge_ledger.
  Json items = Json::array();
  auto found = answer.find(key);
  if (found == answer.end() || !found->is_array()) return items;
  for (const auto& item : *found) {
    if (items.size() == EmotionLedgerExtractor::kMaxItemsPerKind) break;
    items.push_back(item);
  }
  return items;
}

// A field as trimmed text; missing or null is "".
std::string field(const Json& item, const char* key) {
  auto found = item.find(key);
  if (found == item.end() || found->is_null()) return "";
  return text::strip(found->is_string() ? found->get<std::string>() : text::str(*found));
}

std::string open_loop_lines(const EmotionLedger& ledger) {
  std::vector<std::string> lines;
  for (const auto& loop : ledger.open_loops()) {
    // merge_ledger closes a loop only on an exact match of its description, so the model is shown
    // that text unaltered behind the dash.
    if (!loop.description.empty()) lines.push_back("- " + loop.description);
  }
  return lines.empty() ? "（无）" : text::join(lines, "\n");
}

template <class Visit>
void for_first_objects(const Json& deltas, const char* key, Visit visit) {
  auto found = deltas.find(key);
  if (found == deltas.end() || !found->is_array()) return;
  std::size_t seen = 0;
  for (const auto& item : *found) {
    // Items of the wrong type use up places too: in [1, 2, {a}, {b}] only {a} is visited, because
    // the fourth item already meets the limit.
    if (seen++ == EmotionLedgerExtractor::kMaxItemsPerKind) break;
    if (item.is_object()) visit(item);
  }
}

}  // namespace

EmotionLedgerExtractor::EmotionLedgerExtractor(std::shared_ptr<domain::LLMService> llm_service,
                                               infrastructure::prompts::PromptRegistry* prompts)
    : llm_service_(std::move(llm_service)), prompts_(prompts) {}

Json EmotionLedgerExtractor::empty_deltas() {
  return {{"wounds", Json::array()},
          {"boons", Json::array()},
          {"power_shifts", Json::array()},
          {"open_loops", Json::array()},
          {"resolved_loops", Json::array()}};
}

Json EmotionLedgerExtractor::extract_deltas(const std::string& chapter_text, int chapter_number,
                                            const EmotionLedger& current) {
  const std::string text = text::strip(chapter_text);
  // Measured after trimming, so padding does not count: 99 characters between blank lines still
  // make no call.
  if (text::code_point_length(text) < kMinChapterChars) return empty_deltas();
  if (!llm_service_) {
    VLOG_DEBUG(emotion_ledger_extractor_log(),
               "EmotionLedgerExtractor: llm_service 未配置，跳过提取");
    return empty_deltas();
  }
  std::string content = text::head(text, kMaxPromptChars);
  // head() returns a prefix, so fewer bytes means something was cut. A text of exactly 8000
  // characters gets no marker.
  if (content.size() < text.size()) content += "\n...(正文已截断)";
  const Json variables = {{"chapter_number", chapter_number},
                          {"open_loops", open_loop_lines(current)},
                          {"chapter_content", content}};
  const domain::Prompt prompt = infrastructure::prompts::render_required_prompt(
      std::string(infrastructure::prompts::prompt_keys::EMOTION_LEDGER_EXTRACTION), variables,
      prompts_);
  const auto result = llm_service_->generate(
      prompt,
      domain::GenerationConfig("", domain::kDefaultMaxOutputTokens, kExtractionTemperature));

  const auto parsed = llm_json::parse_llm_json_to_dict(result.content);
  // An empty object counts as a failed answer, not as "nothing changed". An object with empty
  // lists passes and gives empty deltas.
  if (!parsed.errors.empty() || !parsed.value || !parsed.value->is_object() ||
      parsed.value->empty()) {
    const std::string message =
        parsed.errors.empty() ? "empty JSON object" : text::join(parsed.errors, "; ");
    VLOG_ERROR(emotion_ledger_extractor_log(), "EmotionLedger JSON 解析失败: {}", message);
    throw EmotionLedgerExtractionError("情绪账本 LLM 输出无法解析: " + message);
  }
  const Json& answer = *parsed.value;
  Json deltas = empty_deltas();
  deltas["wounds"] = first_items(answer, "wounds");
  deltas["boons"] = first_items(answer, "boons");
  deltas["open_loops"] = first_items(answer, "open_loops");
  deltas["resolved_loops"] = first_items(answer, "resolved_loops");
  // The presence of "power_shifts" decides, not its type: if it is there but is no list,
  // "powerShifts" is not consulted and no shifts result.
  const Json shifts =
      first_items(answer, answer.contains("power_shifts") ? "power_shifts" : "powerShifts");
  for (const auto& shift : shifts) {
    if (!shift.is_object()) continue;
    // The older key is read only when the newer one is missing. A null under the newer key stays
    // null, and merge_ledger then drops the shift because field() reads it as "".
    auto either = [&](const char* key, const char* older) {
      auto found = shift.find(key);
      if (found == shift.end()) found = shift.find(older);
      return found == shift.end() ? Json("") : *found;
    };
    deltas["power_shifts"].push_back(
        {{"from_state", either("from_state", "from")},
         {"to_state", either("to_state", "to")},
         {"trigger", shift.contains("trigger") ? shift["trigger"] : Json("")}});
  }
  return deltas;
}

// Entries are appended without comparison with those already present, so merging the same deltas
// twice passes each new wound twice to the new ledger. Deltas that are no object leave the ledger
// as it was.
EmotionLedger EmotionLedgerExtractor::merge_ledger(const EmotionLedger& current, const Json& deltas,
                                                   int chapter_number) {
  if (!deltas.is_object()) return current;
  // One copy of each list, then one new ledger: the same result as adding
  // entry by entry, without copying a long ledger once per entry.
  std::vector<EmotionalWound> wounds = current.wounds();
  std::vector<EmotionalBoon> boons = current.boons();
  std::vector<PowerShift> shifts = current.power_shifts();
  std::vector<OpenLoop> loops = current.open_loops();
  for_first_objects(deltas, "wounds", [&](const Json& item) {
    const std::string description = field(item, "description");
    if (!description.empty())
      wounds.push_back({description, field(item, "impact"), chapter_number});
  });
  for_first_objects(deltas, "boons", [&](const Json& item) {
    const std::string description = field(item, "description");
    if (!description.empty()) boons.push_back({description, field(item, "value"), chapter_number});
  });
  for_first_objects(deltas, "power_shifts", [&](const Json& item) {
    const std::string from = field(item, "from_state");
    const std::string to = field(item, "to_state");
    // A shift needs both ends, while its trigger may be blank. Unlike the other kinds it carries
    // no chapter number.
    if (!from.empty() && !to.empty()) shifts.push_back({from, to, field(item, "trigger")});
  });
  for_first_objects(deltas, "open_loops", [&](const Json& item) {
    const std::string description = field(item, "description");
    if (!description.empty())
      loops.push_back({description, field(item, "hint"), chapter_number, loop_urgency(item)});
  });
  // Runs after the new loops are appended, so a loop that is opened and resolved in the same
  // deltas does not survive. The list has no limit here; extract_deltas has already cut its own to
  // three.
  if (auto resolved = deltas.find("resolved_loops");
      resolved != deltas.end() && resolved->is_array()) {
    for (const auto& entry : *resolved) {
      if (entry.is_null()) continue;
      const std::string description =
          text::strip(entry.is_string() ? entry.get<std::string>() : text::str(entry));
      if (description.empty()) continue;
      // Removes each loop with this exact description, duplicates included. An entry that matches
      // none changes nothing.
      std::erase_if(loops, [&](const OpenLoop& loop) { return loop.description == description; });
    }
  }
  return EmotionLedger(std::move(wounds), std::move(boons), std::move(shifts), std::move(loops));
}

}  // namespace vellumor::engine
