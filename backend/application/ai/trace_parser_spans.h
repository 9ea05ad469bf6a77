#pragma once

#include "application/ai/parser_spans.h"

namespace vellumor::llm {
class TraceRecorder;
}

// The parser spans of the structured-JSON loop, filed in the AI trace.
namespace vellumor::ai {

// Records each span through a trace recorder under the calling thread's
// current trace (one is opened when the thread has none): `response` becomes
// response_hash, response_preview and response_full, `cleaned_text` the
// metadata member cleaned_hash. Spans go nowhere while tracing is switched
// off. Thread safe; never throws.
class TraceParserSpanSink final : public ParserSpanSink {
 public:
  // Null `recorder`: the process-wide recorder, looked up at each span.
  // A given recorder must outlive the sink.
  explicit TraceParserSpanSink(llm::TraceRecorder* recorder = nullptr) : recorder_(recorder) {}

  void record(const ParserSpan& span) noexcept override;

 private:
  llm::TraceRecorder* const recorder_;
};

// The sink over the process-wide recorder: what the loop uses when its caller
// names no sink.
ParserSpanSink& trace_parser_span_sink();

}  // namespace vellumor::ai
