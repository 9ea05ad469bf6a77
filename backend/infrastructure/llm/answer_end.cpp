#include "infrastructure/llm/answer_end.h"

#include <nlohmann/json.hpp>

#include "infrastructure/llm/llm_errors.h"

namespace vellumor::llm {

namespace {

std::optional<std::string> text_at(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(key);
  if (found == object.end() || !found->is_string() || found->get<std::string>().empty()) return std::nullopt;
  return found->get<std::string>();
}

// A Responses object: "incomplete" names its reason, "completed" is a stop.
std::optional<std::string> responses_status(const nlohmann::json& response) {
  const auto status = text_at(response, "status");
  if (!status) return std::nullopt;
  if (*status == "incomplete") {
    auto details = response.find("incomplete_details");
    if (details != response.end()) {
      if (auto reason = text_at(*details, "reason")) return reason;
    }
    return std::string("incomplete");
  }
  if (*status == "completed") return std::string("stop");
  return std::nullopt;
}

}  // namespace

std::optional<std::string> stop_reason_of(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  // Chat Completions (whole or chunk) and Gemini candidates.
  for (const char* list : {"choices", "candidates"}) {
    auto items = value.find(list);
    if (items == value.end() || !items->is_array() || items->empty()) continue;
    if (auto reason = text_at((*items)[0], "finish_reason")) return reason;
    if (auto reason = text_at((*items)[0], "finishReason")) return reason;
  }
  // Anthropic: the whole message, or the message_delta event.
  if (auto reason = text_at(value, "stop_reason")) return reason;
  if (auto delta = value.find("delta"); delta != value.end() && delta->is_object()) {
    if (auto reason = text_at(*delta, "stop_reason")) return reason;
  }
  // Responses: the whole answer, or its closing event.
  if (value.contains("output") || value.value("object", "") == "response") {
    if (auto reason = responses_status(value)) return reason;
  }
  if (auto type = text_at(value, "type")) {
    if (*type == "response.completed" || *type == "response.incomplete") {
      auto response = value.find("response");
      if (response != value.end()) {
        if (auto reason = responses_status(*response)) return reason;
      }
      return std::string(*type == "response.completed" ? "stop" : "incomplete");
    }
    if (*type == "message_stop") return std::string("end_turn");
  }
  return std::nullopt;
}

bool is_length_stop(std::string_view reason) {
  return reason == "length" || reason == "max_tokens" || reason == "MAX_TOKENS" || reason == "max_output_tokens" ||
         reason == "incomplete";
}

void StreamEnd::see(const nlohmann::json& event) {
  auto reason = stop_reason_of(event);
  if (!reason) return;
  closed_ = true;
  // message_stop follows Anthropic's message_delta: a length stop seen once stays.
  if (!is_length_stop(reason_)) reason_ = *reason;
}

void StreamEnd::require_complete(const std::string& delivered) const {
  if (is_length_stop(reason_)) throw AnswerCutOffError(AnswerCutOffError::Cause::kLengthLimit, delivered);
  if (!closed_) throw AnswerCutOffError(AnswerCutOffError::Cause::kStreamBroken, delivered);
}

void require_not_cut_off(const std::string& finish_reason, const std::string& content) {
  if (is_length_stop(finish_reason)) throw AnswerCutOffError(AnswerCutOffError::Cause::kLengthLimit, content);
}

}  // namespace vellumor::llm
