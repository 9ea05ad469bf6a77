/*
 * Converts parser spans into trace requests and hands them to a recorder, without letting a
 * failure reach the parser. Disabled tracing ends the work before any request is built.
 */
#include "application/ai/trace_parser_spans.h"

#include "infrastructure/llm/trace/trace_recorder.h"
#include "infrastructure/llm/trace/trace_values.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::ai {

// The catch-all matters because the function is noexcept: an exception that escaped it would end
// the process.
void TraceParserSpanSink::record(const ParserSpan& span) noexcept {
  try {
    llm::TraceRecorder& recorder = recorder_ != nullptr ? *recorder_ : llm::get_trace_recorder();
    // Skips the hashing of whole answers when nothing would be stored.
    if (!recorder.enabled()) return;
    llm::SpanRequest request;
    request.phase = span.phase;
    request.fields.node_type = span.node_type;
    request.fields.error = span.error;
    if (span.response) {
      request.fields.response_hash = llm::content_hash(*span.response);
      request.fields.response_preview = llm::preview_value(*span.response);
      request.fields.response_full = *span.response;
    }
    // Metadata of any other kind is replaced by an empty object, since adding cleaned_hash by key
    // to an array or a string would throw.
    request.fields.metadata =
        span.metadata.is_object() ? span.metadata : nlohmann::ordered_json::object();
    if (span.cleaned_text)
      request.fields.metadata["cleaned_hash"] = llm::content_hash(*span.cleaned_text);
    recorder.record_span(std::move(request));
  } catch (const std::exception& error) {
    static const auto log = logging::get_logger("application.ai.structured_json");
    VLOG_DEBUG(log, "解析 span 未记录: {}", error.what());
  } catch (...) {
    // Tracing never fails the parse it watches.
  }
}

ParserSpanSink& trace_parser_span_sink() {
  // Built without a recorder, so it picks the process-wide one at each span.
  static TraceParserSpanSink sink;
  return sink;
}

}  // namespace vellumor::ai
