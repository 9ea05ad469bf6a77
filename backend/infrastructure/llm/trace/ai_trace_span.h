#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vellumor::llm {

// The optional parts of a span, as callers fill them.
struct SpanFields {
  std::optional<std::string> node_id;
  std::optional<std::string> node_type;  // "llm", "prompt", "parser"
  std::optional<std::string> contract_key;
  std::optional<std::string> contract_version;
  std::optional<std::string> source;
  std::optional<std::string> model;
  std::optional<std::string> generation_profile;
  std::optional<std::string> variables_hash;
  std::optional<nlohmann::ordered_json> variables_preview;
  std::optional<nlohmann::ordered_json> variables_full;
  std::optional<nlohmann::ordered_json> variable_sources;
  std::optional<std::string> prompt_hash;
  std::optional<nlohmann::ordered_json> prompt_preview;
  std::optional<nlohmann::ordered_json> prompt_full;
  std::optional<std::string> response_hash;
  std::optional<nlohmann::ordered_json> response_preview;
  std::optional<nlohmann::ordered_json> response_full;
  std::optional<std::int64_t> token_input;
  std::optional<std::int64_t> token_output;
  std::optional<std::int64_t> latency_ms;
  std::optional<std::string> error;
  nlohmann::ordered_json metadata = nlohmann::ordered_json::object();
  std::optional<std::string> created_at;  // default: when the span is made
};

// One recorded span.
struct AiTraceSpan {
  std::string trace_id;
  std::string span_id;
  std::optional<std::string> parent_span_id;
  std::string novel_id;
  std::string operation = "ai_call";
  std::string phase;
  std::string stage;
  std::string stage_label;
  SpanFields fields;
  std::string created_at;  // UTC ISO-8601 with milliseconds and "+00:00"

  // The record handed to the store: every key in the order of the table
  // `ai_trace_spans`; absent values are null.
  nlohmann::ordered_json to_record() const;
};

// "2026-01-01T12:00:00.123+00:00" of now.
std::string span_time_now();

}  // namespace vellumor::llm
