#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

// Shared by the two source files of OpenAIProvider; not for other users.
namespace vellumor::llm::openai {

enum class FallbackTrigger { kNone, kStatus, kMessage };

// Whether a failed Responses request means "use Chat Completions": status 400
// or 404 when the status is known; otherwise a message naming one of them.
FallbackTrigger fallback_trigger(const std::exception& error);

bool in_chat_fallback(const std::string& key);
void add_chat_fallback(const std::string& key);
bool in_schema_downgrade(const std::string& key);
void add_schema_downgrade(const std::string& key);

// Base URLs whose streams are sent without `stream_options` (the endpoint
// refused the field).
bool in_plain_stream(const std::string& key);
void add_plain_stream(const std::string& key);
// A 400 (or 422) whose body names `stream_options`.
bool refuses_stream_options(const std::exception& error);

bool is_json_schema_format(const std::optional<nlohmann::ordered_json>& format);

}  // namespace vellumor::llm::openai
