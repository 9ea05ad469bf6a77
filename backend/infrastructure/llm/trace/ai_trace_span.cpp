#include "infrastructure/llm/trace/ai_trace_span.h"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

namespace vellumor::llm {

namespace {

template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string span_time_now() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}+00:00", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                     static_cast<int>(ms % 1000));
}

nlohmann::ordered_json AiTraceSpan::to_record() const {
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["trace_id"] = trace_id;
  record["span_id"] = span_id;
  record["parent_span_id"] = or_null(parent_span_id);
  record["novel_id"] = novel_id;
  record["operation"] = operation;
  record["phase"] = phase;
  record["stage"] = stage;
  record["stage_label"] = stage_label;
  record["node_id"] = or_null(fields.node_id);
  record["node_type"] = or_null(fields.node_type);
  record["contract_key"] = or_null(fields.contract_key);
  record["contract_version"] = or_null(fields.contract_version);
  record["source"] = or_null(fields.source);
  record["model"] = or_null(fields.model);
  record["generation_profile"] = or_null(fields.generation_profile);
  record["variables_hash"] = or_null(fields.variables_hash);
  record["variables_preview"] = or_null(fields.variables_preview);
  record["variables_full"] = or_null(fields.variables_full);
  record["variable_sources"] = or_null(fields.variable_sources);
  record["prompt_hash"] = or_null(fields.prompt_hash);
  record["prompt_preview"] = or_null(fields.prompt_preview);
  record["prompt_full"] = or_null(fields.prompt_full);
  record["response_hash"] = or_null(fields.response_hash);
  record["response_preview"] = or_null(fields.response_preview);
  record["response_full"] = or_null(fields.response_full);
  record["token_input"] = or_null(fields.token_input);
  record["token_output"] = or_null(fields.token_output);
  record["latency_ms"] = or_null(fields.latency_ms);
  record["error"] = or_null(fields.error);
  record["metadata"] =
      fields.metadata.is_object() ? fields.metadata : nlohmann::ordered_json::object();
  record["created_at"] = created_at;
  return record;
}

}  // namespace vellumor::llm
