/*
 * Pulls plain text and error messages out of the JSON of OpenAI-style replies. Whole replies are
 * joined from their text parts and stripped, while string pieces of a stream are passed on
 * untouched so that joining them restores the spacing. Streamed events that carry no text give an
 * empty string, so callers can append each result without a test. Errors are read separately by
 * stream_event_error, as the text readers do not report them.
 */
#include "infrastructure/llm/providers/openai_content.h"

#include <vector>

#include "common/text/unicode.h"

namespace vellumor::llm::openai {

namespace {

bool is_nonblank_text(const nlohmann::json& value) {
  return value.is_string() && !text::is_blank(value.get<std::string>());
}

// Strings are returned directly because dump() would put them in quotation marks; other values
// become their JSON text, so 42 gives "42".
std::string text_form(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

}  // namespace

// Reduces the forms content can take to one string. Example: a "thinking" part, then a "text" part
// "A" and an untyped part "B" give "A\nB". Null gives an empty string.
std::string normalize_chat_completion_content(const nlohmann::json& content) {
  if (content.is_null()) return "";
  if (content.is_string()) return text::strip(content.get<std::string>());
  if (content.is_array()) {
    std::vector<std::string> texts;
    for (const auto& part : content) {
      if (!part.is_object()) continue;  // a bare value has no `text` attribute
      if (auto type = part.find("type"); type != part.end() && type->is_string()) {
        // Lower-cased so that "Thinking" is skipped too. A part with no type, or an unknown one,
        // is kept if it has text.
        std::string kind = text::to_lower(type->get<std::string>());
        if (kind == "reasoning" || kind == "thinking" || kind == "refusal" || kind == "thought")
          continue;
      }
      if (auto value = part.find("text"); value != part.end() && is_nonblank_text(*value)) {
        texts.push_back(value->get<std::string>());
      }
    }
    return text::strip(text::join(texts, "\n"));
  }
  return text::strip(text_form(content));
}

std::string extract_text_from_stream_chunk(const nlohmann::json& chunk) {
  if (!chunk.is_object()) return "";
  auto choices = chunk.find("choices");
  if (choices == chunk.end() || !choices->is_array() || choices->empty()) return "";
  const auto& first = (*choices)[0];
  if (!first.is_object()) return "";
  auto delta = first.find("delta");
  if (delta == first.end() || !delta->is_object()) return "";
  auto content = delta->find("content");
  if (content == delta->end()) return "";
  // Not stripped: a piece such as " world" needs its leading space when the pieces are joined.
  if (content->is_string()) return content->get<std::string>();
  if (content->is_array()) return normalize_chat_completion_content(*content);
  return "";
}

// Picks the text by event type; a type not listed here gives an empty string.
std::string extract_text_from_responses_chunk(const nlohmann::json& event) {
  if (!event.is_object()) return "";
  auto type_it = event.find("type");
  if (type_it == event.end() || !type_it->is_string()) return "";
  const std::string type = type_it->get<std::string>();
  auto delta = event.find("delta");
  if (type == "response.output_text.delta") {
    return delta != event.end() && delta->is_string() ? delta->get<std::string>() : "";
  }
  if (type == "response.content_part.added" || type == "response.content_part.delta") {
    if (auto part = event.find("part"); part != event.end() && part->is_object()) {
      // The null default lets a part without a type fail the string test instead of throwing.
      if (part->value("type", nlohmann::json()).is_string() && (*part)["type"] == "text") {
        auto part_text = part->find("text");
        return part_text != part->end() && part_text->is_string() ? part_text->get<std::string>()
                                                                  : "";
      }
    }
    // Reached when there is no part object of type "text"; a string delta is then used instead.
    return delta != event.end() && delta->is_string() ? delta->get<std::string>() : "";
  }
  if (type == "message.delta") {
    if (delta != event.end() && delta->is_object()) {
      auto content = delta->find("content");
      if (content != delta->end() && content->is_string()) return content->get<std::string>();
    }
  }
  return "";
}

// Collects text from "message" items only, so other output items add nothing. Blank pieces are
// dropped before joining, which avoids empty lines between the rest.
std::string responses_output_text(const nlohmann::json& response) {
  std::vector<std::string> texts;
  auto output = response.find("output");
  if (output == response.end() || !output->is_array()) return "";
  for (const auto& item : *output) {
    if (!item.is_object() || item.value("type", "") != "message") continue;
    auto content = item.find("content");
    if (content == item.end() || !content->is_array()) continue;
    for (const auto& part : *content) {
      if (!part.is_object()) continue;
      const std::string type = part.value("type", "");
      if (type != "output_text" && type != "text") continue;
      auto part_text = part.find("text");
      if (part_text == part.end() || part_text->is_null()) continue;
      std::string piece = text::strip(text_form(*part_text));
      if (!piece.empty()) texts.push_back(piece);
    }
  }
  return text::strip(text::join(texts, "\n"));
}

// An empty result means the event reports no error. The two known failure types are checked first,
// then any other event with a non-null "error".
std::string stream_event_error(const nlohmann::json& event) {
  if (!event.is_object()) return "";
  // Prefers the message inside an error object, then a plain string, and otherwise shows the
  // error's whole JSON.
  auto describe = [](const nlohmann::json& error) -> std::string {
    if (error.is_object()) {
      if (auto message = error.find("message"); message != error.end() && message->is_string()) {
        return message->get<std::string>();
      }
    }
    if (error.is_string()) return error.get<std::string>();
    return error.dump();
  };
  const std::string type =
      event.value("type", nlohmann::json()).is_string() ? event["type"].get<std::string>() : "";
  if (type == "response.failed") {
    const auto& response = event.value("response", nlohmann::json::object());
    if (response.is_object() && response.contains("error") && !response["error"].is_null()) {
      return describe(response["error"]);
    }
    // A fixed text, since an empty string would read as no error.
    return "response failed";
  }
  if (type == "error") {
    if (auto message = event.find("message"); message != event.end() && message->is_string()) {
      return message->get<std::string>();
    }
    return event.contains("error") ? describe(event["error"]) : event.dump();
  }
  if (auto error = event.find("error"); error != event.end() && !error->is_null())
    return describe(*error);
  return "";
}

}  // namespace vellumor::llm::openai
