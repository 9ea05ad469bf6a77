#include "infrastructure/llm/trace/trace_recorder.h"

#include <mutex>
#include <utility>
#include <vector>

#include "common/text/unicode.h"
#include "common/text/url_credentials.h"
#include "infrastructure/config/env.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::llm {

namespace {

auto trace_recorder_log() {
  static auto instance = logging::get_logger("llm.trace");
  return instance;
}

std::mutex& store_mu() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<AiSpanStore>& process_store() {
  static std::shared_ptr<AiSpanStore> store;
  return store;
}

// Every text of a span's metadata (the endpoint's address among them) with
// the address passwords hidden.
void hide_passwords_in(nlohmann::ordered_json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text::has_url_credentials(text)) value = text::hide_url_passwords(text);
  } else if (value.is_structured()) {
    for (auto& item : value) hide_passwords_in(item);
  }
}

// Runs a trace write: a failure never fails the call it describes, and is
// logged and dropped.
template <typename Write>
void write_quietly(Write&& write) {
  try {
    write();
  } catch (const std::exception& error) {
    VLOG_DEBUG(trace_recorder_log(), "AI Trace 写入失败，已忽略: {}", error.what());
  } catch (...) {
    VLOG_DEBUG(trace_recorder_log(), "AI Trace 写入失败，已忽略: {}", "unknown error");
  }
}

// The spans of this thread's open SpanBatch, each with the store it was
// meant for; null while none is open.
struct HeldSpans {
  std::vector<std::pair<std::shared_ptr<AiSpanStore>, nlohmann::ordered_json>> spans;
};
thread_local HeldSpans* held_spans = nullptr;

// Stores the records, those for one store together, in the order recorded.
void store_held(HeldSpans& held) {
  std::vector<nlohmann::ordered_json> run;
  std::shared_ptr<AiSpanStore> run_store;
  const auto flush = [&] {
    if (run.empty()) return;
    write_quietly([&] { run_store->record_ai_spans(run); });
    run.clear();
  };
  for (auto& [store, record] : held.spans) {
    if (store != run_store) flush();
    run_store = store;
    run.push_back(std::move(record));
  }
  flush();
}

}  // namespace

SpanBatch::SpanBatch() : outermost_(held_spans == nullptr) {
  if (outermost_) held_spans = new HeldSpans();
}

SpanBatch::~SpanBatch() {
  if (!outermost_) return;
  std::unique_ptr<HeldSpans> held(std::exchange(held_spans, nullptr));
  store_held(*held);
}

TraceEnvironmentSettings TraceEnvironmentSettings::from_env() {
  TraceEnvironmentSettings settings;
  const std::string value = text::ascii_lower(env::trimmed("AI_TRACE_ENABLED"));
  settings.enabled = !(value == "0" || value == "no" || value == "off" || value == "false");
  return settings;
}

TraceRecorder::TraceRecorder(StoreProvider store_provider, std::optional<bool> enabled)
    : store_provider_(std::move(store_provider)),
      enabled_(enabled.value_or(TraceEnvironmentSettings::from_env().enabled)) {}

std::optional<AiTraceSpan> TraceRecorder::record_span(SpanRequest request) {
  if (!enabled_) return std::nullopt;
  TracePtr context = request.trace_context ? request.trace_context : get_current_trace();
  if (!context) {
    TraceContext::Options options;
    options.novel_id = request.novel_id;
    options.operation = request.operation.empty() ? "ai_call" : request.operation;
    context = ensure_trace(options);
  }
  context->fill_novel_id(request.novel_id);
  context->name_operation(request.operation);

  AiTraceSpan span;
  span.trace_id = context->trace_id();
  span.span_id =
      request.span_id.empty() ? TraceContext::new_span_id(request.phase) : request.span_id;
  span.parent_span_id = request.parent_span_id ? request.parent_span_id : context->parent_span_id();
  span.novel_id = context->novel_id();
  span.operation = context->operation();
  span.phase = request.phase;
  span.stage = request.stage.empty() ? context->stage() : request.stage;
  span.stage_label = request.stage_label.empty() ? context->stage_label() : request.stage_label;
  span.created_at = request.fields.created_at.value_or(span_time_now());
  span.fields = std::move(request.fields);
  span.fields.created_at.reset();
  // Traces are shown to clients and kept for long: an endpoint's password
  // that a failure or the call's metadata quotes is never stored.
  if (span.fields.error) *span.fields.error = text::hide_url_passwords(*span.fields.error);
  hide_passwords_in(span.fields.metadata);

  write_quietly([&] {
    auto store = store_provider_ ? store_provider_() : nullptr;
    if (!store) return;
    if (held_spans != nullptr) {
      held_spans->spans.emplace_back(std::move(store), span.to_record());
    } else {
      store->record_ai_span(span.to_record());
    }
  });
  return span;
}

TraceRecorder& get_trace_recorder() {
  static TraceRecorder recorder([]() -> std::shared_ptr<AiSpanStore> {
    std::lock_guard lock(store_mu());
    if (!process_store()) {
      // The store lives in a layer above this one and is installed at
      // start-up; a process that skipped that keeps no trace, and says so.
      static std::once_flag warned;
      std::call_once(warned, [] {
        VLOG_WARN(trace_recorder_log(), "AI Trace 存储未安装，本进程的调用不留痕迹");
      });
    }
    return process_store();
  });
  return recorder;
}

void set_trace_store_for_process(std::shared_ptr<AiSpanStore> store) {
  std::lock_guard lock(store_mu());
  process_store() = std::move(store);
}

}  // namespace vellumor::llm
