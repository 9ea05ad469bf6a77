/*
 * Reads how a model's answer ended, and how many tokens it took, out of JSON in several providers'
 * shapes, and turns a bad ending into a typed error. Extraction and judgement are separate:
 * stop_reason_of finds the provider's own word and stop_kind sorts it, so the throwing checks work
 * on kinds and not on shapes. A whole body goes through require_not_refused and require_whole. A
 * stream goes event by event through StreamEnd::see, which gathers reason, refusal, block and
 * usage, and require_complete judges them after the last event. Errors carry the text received so
 * far.
 */
#include "infrastructure/llm/answer_end.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "infrastructure/llm/llm_errors.h"

namespace vellumor::llm {

namespace {

// An empty string counts as absent, as do null and other types, so a chunk with "finish_reason":
// null gives no reason and the search goes on.
std::optional<std::string> text_at(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(key);
  if (found == object.end() || !found->is_string() || found->get<std::string>().empty())
    return std::nullopt;
  return found->get<std::string>();
}

// The pointer leads into `object` and lives no longer than it. It may point at a JSON null, so
// callers still test the type.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A Responses object: "incomplete" names its reason, "completed" is a stop.
std::optional<std::string> responses_status(const nlohmann::json& response) {
  const auto status = text_at(response, "status");
  if (!status) return std::nullopt;
  if (*status == "incomplete") {
    if (const auto* details = member(response, "incomplete_details")) {
      if (auto reason = text_at(*details, "reason")) return reason;
    }
    // stop_kind counts this word as a length stop, so an incomplete answer without details is
    // still reported as cut off.
    return std::string("incomplete");
  }
  if (*status == "completed") return std::string("stop");
  // Any other status, such as one of an answer still in progress, is no ending.
  return std::nullopt;
}

// The refusal text of a list of message parts (`{"type": "refusal", "refusal": …}`).
std::string refusal_of_parts(const nlohmann::json& parts) {
  std::string refusal;
  if (!parts.is_array()) return refusal;
  for (const auto& part : parts) {
    if (text_at(part, "type").value_or("") != "refusal") continue;
    // The last fallback keeps the result non-empty for a refusal part without text; callers detect
    // a refusal by non-emptiness alone.
    refusal += text_at(part, "refusal").value_or(text_at(part, "text").value_or("refusal"));
  }
  return refusal;
}

// -1 means "not reported", which differs from a reported 0; negative counts are raised to 0 so
// that they can't be taken for it.
std::int64_t count_at(const nlohmann::json& usage, const char* key) {
  const auto* value = member(usage, key);
  if (value == nullptr || !value->is_number()) return -1;
  return std::max<std::int64_t>(0, value->get<std::int64_t>());
}

// Adds two counts where -1 is absent: (-1, 5) gives 5, (3, 4) gives 7, and (-1, -1) stays -1.
std::int64_t sum_present(std::int64_t a, std::int64_t b) {
  if (a < 0) return b;
  return b < 0 ? a : a + b;
}

// One usage object in the Chat Completions, Responses or Anthropic shape.
std::optional<ReportedUsage> usage_object(const nlohmann::json& usage) {
  if (!usage.is_object()) return std::nullopt;
  ReportedUsage found;
  // The shapes name the same count differently; the name that is missing yields -1 and drops out
  // of the sum. With input_tokens 10, 200 cache tokens created and 3000 read, the input becomes
  // 3210.
  found.input = sum_present(count_at(usage, "prompt_tokens"), count_at(usage, "input_tokens"));
  // Anthropic counts the cached part of the prompt apart.
  found.input = sum_present(found.input, count_at(usage, "cache_creation_input_tokens"));
  found.input = sum_present(found.input, count_at(usage, "cache_read_input_tokens"));
  found.output =
      sum_present(count_at(usage, "completion_tokens"), count_at(usage, "output_tokens"));
  if (found.input < 0 && found.output < 0) return std::nullopt;
  return found;
}

}  // namespace

// The first shape that yields a reason wins. Nullopt means that this value names no ending, which
// is normal for events in mid-stream.
std::optional<std::string> stop_reason_of(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  // Chat Completions (whole or chunk) and Gemini candidates.
  for (const char* list : {"choices", "candidates"}) {
    const auto* items = member(value, list);
    if (items == nullptr || !items->is_array() || items->empty()) continue;
    if (auto reason = text_at((*items)[0], "finish_reason")) return reason;
    if (auto reason = text_at((*items)[0], "finishReason")) return reason;
  }
  // Anthropic: the whole message, or the message_delta event.
  if (auto reason = text_at(value, "stop_reason")) return reason;
  if (const auto* delta = member(value, "delta"); delta && delta->is_object()) {
    if (auto reason = text_at(*delta, "stop_reason")) return reason;
  }
  // Responses: the whole answer, or its closing event.
  if (value.contains("output") || value.value("object", "") == "response") {
    if (auto reason = responses_status(value)) return reason;
  }
  if (auto type = text_at(value, "type")) {
    // The nested response is asked first because it can be more exact, for example
    // "max_output_tokens"; the event's type decides only when it has no usable status.
    if (*type == "response.completed" || *type == "response.incomplete") {
      if (const auto* response = member(value, "response")) {
        if (auto reason = responses_status(*response)) return reason;
      }
      return std::string(*type == "response.completed" ? "stop" : "incomplete");
    }
    if (*type == "message_stop") return std::string("end_turn");
  }
  return std::nullopt;
}

// Matching is exact and case-sensitive. Whatever isn't listed, the empty string included, counts
// as whole, so a new failure word must be added here to be noticed.
StopKind stop_kind(std::string_view reason) {
  if (reason == "length" || reason == "max_tokens" || reason == "MAX_TOKENS" ||
      reason == "max_output_tokens" || reason == "incomplete" ||
      reason == "model_context_window_exceeded") {
    return StopKind::kLength;
  }
  if (reason == "content_filter" || reason == "SAFETY" || reason == "RECITATION" ||
      reason == "BLOCKLIST" || reason == "PROHIBITED_CONTENT" || reason == "SPII" ||
      reason == "IMAGE_SAFETY") {
    return StopKind::kContentPolicy;
  }
  if (reason == "refusal") return StopKind::kRefusal;
  if (reason == "pause_turn") return StopKind::kPaused;
  if (reason == "OTHER") return StopKind::kOther;
  return StopKind::kWhole;
}

bool is_length_stop(std::string_view reason) { return stop_kind(reason) == StopKind::kLength; }

void require_whole(std::string_view reason, const std::string& content) {
  switch (stop_kind(reason)) {
    case StopKind::kWhole:
      return;
    case StopKind::kLength:
      throw AnswerCutOffError(AnswerCutOffError::Cause::kLengthLimit, content);
    case StopKind::kPaused:
      throw AnswerCutOffError(AnswerCutOffError::Cause::kPaused, content);
    case StopKind::kContentPolicy:
      throw AnswerRefusedError(AnswerRefusedError::Cause::kContentPolicy, std::string(reason),
                               content);
    case StopKind::kRefusal:
      throw AnswerRefusedError(AnswerRefusedError::Cause::kRefused, std::string(reason), content);
    case StopKind::kOther:
      throw AnswerRefusedError(AnswerRefusedError::Cause::kOtherStop, std::string(reason), content);
  }
}

void require_not_refused(const nlohmann::json& body, const std::string& content) {
  if (!body.is_object()) return;
  if (const auto* feedback = member(body, "promptFeedback")) {
    if (auto blocked = text_at(*feedback, "blockReason")) {
      throw AnswerRefusedError(AnswerRefusedError::Cause::kPromptBlocked, *blocked, content);
    }
  }
  std::string refusal;
  if (const auto* choices = member(body, "choices");
      choices && choices->is_array() && !choices->empty()) {
    // The message's own refusal string comes first, then its content parts; plain string content
    // is no array and adds nothing.
    if (const auto* message = member((*choices)[0], "message")) {
      refusal = text_at(*message, "refusal").value_or("");
      if (const auto* parts = member(*message, "content"); refusal.empty() && parts)
        refusal = refusal_of_parts(*parts);
    }
  }
  if (const auto* output = member(body, "output");
      refusal.empty() && output && output->is_array()) {
    for (const auto& item : *output) {
      if (const auto* parts = member(item, "content")) refusal += refusal_of_parts(*parts);
    }
  }
  // The collected text only shows that there was a refusal; the error gets the fixed word as its
  // reason.
  if (!refusal.empty())
    throw AnswerRefusedError(AnswerRefusedError::Cause::kRefused, "refusal", content);
}

std::optional<ReportedUsage> usage_of(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  if (const auto* metadata = member(value, "usageMetadata"); metadata && metadata->is_object()) {
    ReportedUsage found;
    found.input = count_at(*metadata, "promptTokenCount");
    // Gemini counts the reasoning it spent of the output limit apart.
    found.output = sum_present(count_at(*metadata, "candidatesTokenCount"),
                               count_at(*metadata, "thoughtsTokenCount"));
    // Metadata with neither count doesn't end the search; the other places are still tried.
    if (found.input >= 0 || found.output >= 0) return found;
  }
  if (const auto* usage = member(value, "usage")) {
    if (auto found = usage_object(*usage)) return found;
  }
  // Stream events wrap their usage: Responses events in "response", Anthropic's message_start in
  // "message".
  for (const char* holder : {"response", "message"}) {
    if (const auto* inner = member(value, holder); inner && inner->is_object()) {
      if (const auto* usage = member(*inner, "usage")) {
        if (auto found = usage_object(*usage)) return found;
      }
    }
  }
  return std::nullopt;
}

void StreamEnd::see(const nlohmann::json& event) {
  if (!event.is_object()) return;
  if (auto reported = usage_of(event)) {
    if (!usage_) usage_ = ReportedUsage{};
    // Later counts replace earlier ones and aren't added; a missing side keeps its value. Input 50
    // and output 1, followed by output 80 alone, gives 50 and 80.
    if (reported->input >= 0) usage_->input = reported->input;
    if (reported->output >= 0) usage_->output = reported->output;
  }
  if (const auto* feedback = member(event, "promptFeedback")) {
    if (auto blocked = text_at(*feedback, "blockReason")) {
      block_reason_ = *blocked;
      closed_ = true;
    }
  }
  if (const auto* choices = member(event, "choices");
      choices && choices->is_array() && !choices->empty()) {
    if (const auto* delta = member((*choices)[0], "delta"))
      refusal_ += text_at(*delta, "refusal").value_or("");
  }
  if (auto type = text_at(event, "type")) {
    if (*type == "response.refusal.delta") refusal_ += text_at(event, "delta").value_or("");
    // The closing event brings the full refusal, so it replaces the collected pieces instead of
    // repeating them.
    if (*type == "response.refusal.done")
      refusal_ = text_at(event, "refusal").value_or(refusal_.empty() ? "refusal" : refusal_);
  }
  auto reason = stop_reason_of(event);
  if (!reason) return;
  closed_ = true;
  // A reason that ends no whole answer, seen once, stays: Anthropic's
  // message_stop follows the message_delta that named it.
  if (reason_.empty() || stop_kind(reason_) == StopKind::kWhole) reason_ = *reason;
}

void StreamEnd::require_complete(const std::string& delivered) const {
  if (!block_reason_.empty())
    throw AnswerRefusedError(AnswerRefusedError::Cause::kPromptBlocked, block_reason_, delivered);
  // Tested before the stop reason, since a refusing stream may still end with an ordinary "stop".
  if (!refusal_.empty())
    throw AnswerRefusedError(AnswerRefusedError::Cause::kRefused, "refusal", delivered);
  // An empty reason passes here as whole, so the checks below must follow it.
  require_whole(reason_, delivered);
  if (!reason_.empty()) return;
  // "[DONE]" closes the stream, but a stream that never said why it stopped
  // may have been cut by a proxy that still closed it politely.
  if (done_marker_) throw AnswerCutOffError(AnswerCutOffError::Cause::kNoStopReason, delivered);
  if (!closed_) throw AnswerCutOffError(AnswerCutOffError::Cause::kStreamBroken, delivered);
}

// True only for an ending the provider itself named, a length stop included. A stream that just
// broke off has no reason and gives false, though require_complete throws for it.
bool StreamEnd::named_failure() const {
  return !block_reason_.empty() || !refusal_.empty() || stop_kind(reason_) != StopKind::kWhole;
}

// With one side reported the other becomes 0; with neither there is no usage at all.
std::optional<domain::TokenUsage> StreamEnd::usage() const {
  if (!usage_ || (usage_->input < 0 && usage_->output < 0)) return std::nullopt;
  return domain::TokenUsage(std::max<std::int64_t>(0, usage_->input),
                            std::max<std::int64_t>(0, usage_->output));
}

}  // namespace vellumor::llm
