#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "infrastructure/llm/trace/ai_trace_span.h"
#include "infrastructure/llm/trace/trace_context.h"

namespace vellumor::llm {

// Where spans are stored. Implementations never throw from `record_ai_span`.
class AiSpanStore {
 public:
  virtual ~AiSpanStore() = default;
  // Stores one span record (the form of AiTraceSpan::to_record).
  virtual void record_ai_span(const nlohmann::ordered_json& record) = 0;
  // Stores several records, in order; a store that can write them together
  // does (one write instead of one per span).
  virtual void record_ai_spans(const std::vector<nlohmann::ordered_json>& records) {
    for (const auto& record : records) record_ai_span(record);
  }
};

// AI_TRACE_ENABLED: on unless it reads "0", "no", "off" or "false" (trimmed,
// any letter case).
struct TraceEnvironmentSettings {
  bool enabled = true;
  static TraceEnvironmentSettings from_env();
};

// What one `record_span` call names besides the span's optional parts.
struct SpanRequest {
  std::string phase{};       // required
  TracePtr trace_context{};  // default: the current trace, else a new one made current
  std::string span_id{};     // default: phase + "-" + 12 hex digits
  std::optional<std::string> parent_span_id{};  // default: the context's
  std::string novel_id{};                       // fills the context's when that is empty
  std::string operation{};    // names the context's operation while it is "ai_call"
  std::string stage{};        // default: the context's
  std::string stage_label{};  // default: the context's
  SpanFields fields{};
};

// Completes spans (ids, stage, time) and hands them to the store. Recording
// never fails the caller: store failures are logged at debug level and
// dropped. Thread safe.
class TraceRecorder {
 public:
  using StoreProvider = std::function<std::shared_ptr<AiSpanStore>()>;

  // `store_provider` gives the store for each recording (null: the spans go
  // nowhere). `enabled` defaults to the environment's switch, read now.
  explicit TraceRecorder(StoreProvider store_provider, std::optional<bool> enabled = std::nullopt);

  bool enabled() const { return enabled_; }

  // The recorded span, or nullopt when recording is switched off (then no
  // context is made and nothing is written).
  std::optional<AiTraceSpan> record_span(SpanRequest request);

 private:
  // Immutable after construction.
  const StoreProvider store_provider_;
  const bool enabled_;
};

// While one lives, the spans this thread records are kept in memory and
// stored together when it ends (the outermost one, when they nest). For
// background work nobody watches span by span, such as the after-save
// digest: it recorded a dozen spans a chapter, each its own write, and those
// writes were a third of its work. Its spans are readable once it ends.
// Never spans a wait on the author: nothing holds the database meanwhile.
class SpanBatch {
 public:
  SpanBatch();
  ~SpanBatch();
  SpanBatch(const SpanBatch&) = delete;
  SpanBatch& operator=(const SpanBatch&) = delete;

 private:
  bool outermost_;
};

// The process-wide recorder, made on first use over the process's database.
TraceRecorder& get_trace_recorder();

// Installs the store the process-wide recorder writes to; each process does
// so at start-up. Until then (or after null) spans go nowhere, with a warning.
void set_trace_store_for_process(std::shared_ptr<AiSpanStore> store);

}  // namespace vellumor::llm
