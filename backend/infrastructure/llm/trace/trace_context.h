#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace vellumor::llm {

// The AI trace of one piece of work: every AI step of the work (prompt
// rendering, model request and answer, output parsing) records a span under
// its trace id. Shared by reference between the work and the work it starts.
//
// Thread safe: its parts change only by the filling rules below, under mu_.
class TraceContext {
 public:
  struct Options {
    std::string novel_id{};
    std::string operation = "ai_call";  // "ai_call": not yet named
    std::string stage{};                // AI call stage key
    std::string stage_label{};
    std::optional<std::string> user_id{};
    nlohmann::ordered_json metadata = nlohmann::ordered_json::object();
  };

  // A new context with a fresh trace id (UUID v4 text). It is not made current.
  static std::shared_ptr<TraceContext> create(Options options);
  static std::shared_ptr<TraceContext> create() { return create(Options{}); }

  const std::string& trace_id() const { return trace_id_; }
  double created_at() const { return created_at_; }  // seconds since the epoch

  std::string novel_id() const;
  std::string operation() const;
  std::string stage() const;
  std::string stage_label() const;
  std::optional<std::string> user_id() const;
  std::optional<std::string> parent_span_id() const;
  nlohmann::ordered_json metadata() const;

  void set_parent_span_id(std::optional<std::string> parent);

  // `prefix`, "-" and the first 12 hex digits of a new UUID.
  static std::string new_span_id(std::string_view prefix = "span");

  // Filling rules. Each leaves a part that is already set alone.
  void fill_novel_id(std::string_view novel_id);    // only while empty
  void name_operation(std::string_view operation);  // only while "ai_call"
  // Takes a non-empty `stage` (and its label, even an empty one) only while
  // the context has no stage.
  void fill_stage(std::string_view stage, std::string_view stage_label);
  // New keys overwrite old ones.
  void merge_metadata(const nlohmann::ordered_json& metadata);

 private:
  TraceContext(std::string trace_id, double created_at)
      : trace_id_(std::move(trace_id)), created_at_(created_at) {}

  // Immutable after construction.
  const std::string trace_id_;
  const double created_at_;

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::string novel_id_;
  std::string operation_ = "ai_call";
  std::string stage_;
  std::string stage_label_;
  std::optional<std::string> user_id_;
  std::optional<std::string> parent_span_id_;
  nlohmann::ordered_json metadata_ = nlohmann::ordered_json::object();
};

using TracePtr = std::shared_ptr<TraceContext>;

// The calling thread's current trace, or null. A thread starts without one.
TracePtr get_current_trace();

// What `set_current_trace` replaced, for `reset_current_trace`.
struct TraceToken {
  TracePtr previous;
};
TraceToken set_current_trace(TracePtr trace);
void reset_current_trace(TraceToken token);

// Makes `trace` (null: none) current for the scope's life. Entry points of
// independent work (an HTTP request, a worker job) open a scope with null so
// that a pooled thread never carries the previous task's trace.
class TraceScope {
 public:
  explicit TraceScope(TracePtr trace) : token_(set_current_trace(std::move(trace))) {}
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;
  ~TraceScope() { reset_current_trace(std::move(token_)); }

 private:
  TraceToken token_;
};

// Wraps `work` so that it runs with the trace that is current now, on
// whatever thread it later runs: the same context object, so updates made
// there are seen here too.
template <typename Work>
auto with_current_trace(Work work) {
  return [trace = get_current_trace(), work = std::move(work)](auto&&... args) mutable {
    TraceScope scope(trace);
    return work(std::forward<decltype(args)>(args)...);
  };
}

// The current trace, created (and made current) when there is none. An
// existing one is filled by the rules of TraceContext; `user_id` is then
// ignored.
TracePtr ensure_trace(const TraceContext::Options& options);
inline TracePtr ensure_trace() { return ensure_trace(TraceContext::Options{}); }

}  // namespace vellumor::llm
