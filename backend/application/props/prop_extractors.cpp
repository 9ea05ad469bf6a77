/*
 * Derives prop events from a chapter's text in two ways: by scanning for explicit prop marks, and
 * by asking the language model about an excerpt. Both extractors take the candidate props, drop
 * ids that are not among them, and return the events without storing them. The model path runs in
 * a fixed order: cheap exits, prompt, memo claim, call, then conversion of the JSON answer. The
 * claim is given back only when the call itself fails.
 */
#include "application/props/prop_extractors.h"

#include <map>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "application/manuscript/entity_resolver.h"
#include "application/props/prop_extraction_memo.h"
#include "common/ids/ids.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "common/text/whole_message.h"
#include "common/time/timestamps.h"
#include "domain/ports/llm_service.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/prompts/registry/prompt_utils.h"

namespace vellumor::application::props {

namespace {

constexpr std::string_view kMarkOpen = "[[prop:";
constexpr std::size_t kUuidLength = 36;
constexpr std::size_t kMinLlmContent = 300;
constexpr std::size_t kMaxLlmProps = 20;
constexpr std::size_t kExcerptLength = 1500;

bool is_uuid_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-'; }

// The ids of well-formed prop marks: 36 lower-case hex digits or hyphens,
// optionally "|label" (no "]"), then "]]".
std::set<std::string> marked_prop_ids(std::string_view text) {
  // A set, so a prop marked several times in the chapter counts once.
  std::set<std::string> ids;
  for (std::size_t at = text.find(kMarkOpen); at != std::string_view::npos;
       at = text.find(kMarkOpen, at + 1)) {
    std::size_t pos = at + kMarkOpen.size();
    // Too little text is left for an id here, and any later mark would have even less, so the scan
    // can stop.
    if (pos + kUuidLength > text.size()) break;
    bool ok = true;
    // Only the characters are checked, not where the hyphens stand; an id that fits but belongs to
    // no prop drops out when the candidates are compared.
    for (std::size_t i = 0; i < kUuidLength && ok; ++i) ok = is_uuid_char(text[pos + i]);
    if (!ok) continue;
    const std::string id(text.substr(pos, kUuidLength));
    pos += kUuidLength;
    if (pos < text.size() && text[pos] == '|') {
      const std::size_t label_start = ++pos;
      while (pos < text.size() && text[pos] != ']') ++pos;
      // A bar with nothing behind it, as in "|]]", makes the mark malformed.
      if (pos == label_start) continue;
    }
    // `pos` is at most the text's size, where `substr` gives an empty view instead of throwing, so
    // a mark cut off by the end of the text just fails to match.
    if (text.substr(pos, 2) == "]]") ids.insert(id);
  }
  return ids;
}

// A missing key, a null and a value of another type all come back as nullopt, so callers handle
// one case instead of three.
std::optional<std::string> text_field(const nlohmann::json& item, const char* key) {
  const auto found = item.find(key);
  if (found == item.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

std::vector<domain::PropEvent> PatternExtractor::extract(const std::string& novel_id,
                                                         int chapter_number,
                                                         const std::string& content,
                                                         const std::vector<PropCandidate>& props) {
  const auto ids = marked_prop_ids(content);
  const std::string now = timestamps::iso_utc_naive();
  std::vector<domain::PropEvent> events;
  // Walking the candidates rather than the marks gives the events in candidate order, whatever the
  // order in the text.
  for (const auto& prop : props) {
    if (!ids.count(prop.id)) continue;
    domain::PropEvent event;
    event.id = ids::uuid4();
    event.prop_id = prop.id;
    event.novel_id = novel_id;
    event.chapter_number = chapter_number;
    // The state decides the kind: a mark on a "DORMANT" prop counts as its introduction, a mark on
    // a prop in any other state as a use.
    event.event_type =
        prop.state == "DORMANT" ? domain::PropEventType::kIntroduced : domain::PropEventType::kUsed;
    event.source = domain::PropEventSource::kAutoPattern;
    event.description = "第" + std::to_string(chapter_number) + "章正文标记命中";
    event.created_at = now;
    events.push_back(std::move(event));
  }
  return events;
}

LlmExtractor::LlmExtractor(std::shared_ptr<domain::LLMService> llm,
                           std::shared_ptr<manuscript::EntityResolver> resolver,
                           std::shared_ptr<PropExtractionMemo> memo)
    : llm_(std::move(llm)), resolver_(std::move(resolver)), memo_(std::move(memo)) {}

std::vector<domain::PropEvent> LlmExtractor::extract(const std::string& novel_id,
                                                     int chapter_number, const std::string& content,
                                                     const std::vector<PropCandidate>& props) {
  // Surrounding whitespace does not count towards the 300 minimum. Leaving here touches neither
  // the memo nor the model, so the chapter can still be asked once it has grown.
  if (props.empty() || text::code_point_length(text::strip(content)) < kMinLlmContent) return {};

  std::vector<std::string> lines;
  std::map<std::string, const PropCandidate*> by_id;
  // Holds every candidate although the prompt lists only the first 20, so an answer that names one
  // of the others is still accepted.
  for (const auto& prop : props) by_id.emplace(prop.id, &prop);
  for (std::size_t i = 0; i < props.size() && i < kMaxLlmProps; ++i) {
    lines.push_back("- " + props[i].name + "（id=" + props[i].id +
                    "，持有者=" + props[i].holder.value_or("无") + "）");
  }
  const std::string props_summary = text::join(lines, "\n");
  const std::string excerpt = text::head(content, kExcerptLength);
  const domain::Prompt prompt = infrastructure::prompts::render_required_prompt(
      "prop-event-extraction",
      nlohmann::ordered_json{{"props_summary", props_summary}, {"chapter_excerpt", excerpt}});
  // The claim follows the prompt rendering, so an exception there leaves no record that would
  // block the next run. Without a memo every run goes on to the model.
  if (memo_ && !memo_->claim(novel_id, chapter_number, props_summary, excerpt)) return {};

  static auto log = logging::get_logger("application.props.llm_extractor");
  nlohmann::json answer;
  try {
    const auto result = llm_->generate(prompt, domain::GenerationConfig("", 600, 0.1));
    try {
      answer = nlohmann::json::parse(result.content);
    } catch (const std::exception& error) {
      // The model did answer; the same input would cost the same answer again.
      VLOG_WARN(log, "[LlmExtractor] 提取失败: {}", error.what());
      return {};
    }
  } catch (const std::exception& error) {
    // A call that failed is asked again at the next run, whatever changed.
    if (memo_) memo_->forget(novel_id, chapter_number);
    VLOG_WARN(log, "[LlmExtractor] 提取失败: {}", error.what());
    return {};
  }
  // Valid JSON of another shape, such as a single object, gives no events, and the claim stays in
  // place as it does for an unparsable answer.
  if (!answer.is_array()) return {};

  // A name that cannot be resolved to a character leaves its field empty; the event itself is
  // kept.
  auto resolve = [&](const std::optional<std::string>& raw) -> std::optional<std::string> {
    if (!raw || raw->empty() || !resolver_) return std::nullopt;
    const auto found = resolver_->resolve(novel_id, *raw, {"character"});
    return found ? std::optional<std::string>(found->id) : std::nullopt;
  };
  const std::string now = timestamps::iso_utc_naive();
  std::vector<domain::PropEvent> events;
  for (const auto& item : answer) {
    // An item that is not an object ends the whole extraction with an exception, and the events
    // built so far are lost with it. An unknown prop id or event type only skips its own item.
    if (!item.is_object()) throw vellumor::text::RuntimeError("model prop event is not an object");
    const auto prop_id = text_field(item, "prop_id");
    if (!prop_id || !by_id.count(*prop_id)) continue;
    // Read after the id check, so a missing event type raises an error only for an item about a
    // known prop.
    const auto kind = text_field(item, "event_type");
    if (!kind) throw vellumor::text::RuntimeError("model prop event without event_type");
    domain::PropEventType type;
    try {
      type = domain::prop_event_type_from_text(*kind);
    } catch (const std::exception&) {
      continue;
    }
    domain::PropEvent event;
    event.id = ids::uuid4();
    event.prop_id = *prop_id;
    event.novel_id = novel_id;
    event.chapter_number = chapter_number;
    event.event_type = type;
    event.source = domain::PropEventSource::kAutoLlm;
    event.description = text_field(item, "description").value_or("");
    event.actor_character_id = resolve(text_field(item, "actor_character"));
    event.from_holder_id = resolve(text_field(item, "from_holder"));
    event.to_holder_id = resolve(text_field(item, "to_holder"));
    event.created_at = now;
    events.push_back(std::move(event));
  }
  return events;
}

}  // namespace vellumor::application::props
