/*
 * Holds the trace that each thread's AI steps record under, and the rules for filling in its tags.
 * A thread-local slot points to the current context, while the context itself may sit in several
 * threads' slots at once. That is why its changing parts are locked and the slot is not. Setting a
 * trace hands back the previous one, which must be given back in reverse order when settings nest.
 */
#include "infrastructure/llm/trace/trace_context.h"

#include "common/ids/ids.h"
#include "common/time/timestamps.h"

namespace vellumor::llm {

namespace {
thread_local TracePtr tls_trace;
}  // namespace

std::shared_ptr<TraceContext> TraceContext::create(Options options) {
  // The constructor is private, so `make_shared` could not call it. The parts below are set
  // without the lock because no other thread has the context yet.
  std::shared_ptr<TraceContext> context(
      new TraceContext(ids::uuid4(), timestamps::epoch_seconds()));
  context->novel_id_ = std::move(options.novel_id);
  context->operation_ = options.operation.empty() ? "ai_call" : std::move(options.operation);
  context->stage_ = std::move(options.stage);
  context->stage_label_ = std::move(options.stage_label);
  context->user_id_ = std::move(options.user_id);
  // Otherwise the default empty object stays, which `merge_metadata` relies on when it inserts by
  // key.
  if (options.metadata.is_object()) context->metadata_ = std::move(options.metadata);
  return context;
}

std::string TraceContext::novel_id() const {
  std::lock_guard lock(mu_);
  return novel_id_;
}

std::string TraceContext::operation() const {
  std::lock_guard lock(mu_);
  return operation_;
}

std::string TraceContext::stage() const {
  std::lock_guard lock(mu_);
  return stage_;
}

std::string TraceContext::stage_label() const {
  std::lock_guard lock(mu_);
  return stage_label_;
}

std::optional<std::string> TraceContext::user_id() const {
  std::lock_guard lock(mu_);
  return user_id_;
}

std::optional<std::string> TraceContext::parent_span_id() const {
  std::lock_guard lock(mu_);
  return parent_span_id_;
}

nlohmann::ordered_json TraceContext::metadata() const {
  std::lock_guard lock(mu_);
  return metadata_;
}

void TraceContext::set_parent_span_id(std::optional<std::string> parent) {
  std::lock_guard lock(mu_);
  parent_span_id_ = std::move(parent);
}

// The default prefix gives "span-" plus 12 digits, 17 characters in all.
std::string TraceContext::new_span_id(std::string_view prefix) {
  return std::string(prefix) + "-" + ids::hex12();
}

void TraceContext::fill_novel_id(std::string_view novel_id) {
  if (novel_id.empty()) return;
  std::lock_guard lock(mu_);
  // Test and write share one lock, so when two threads fill at once the first value stays.
  if (novel_id_.empty()) novel_id_ = novel_id;
}

void TraceContext::name_operation(std::string_view operation) {
  if (operation.empty()) return;
  std::lock_guard lock(mu_);
  if (operation_ == "ai_call") operation_ = operation;
}

void TraceContext::fill_stage(std::string_view stage, std::string_view stage_label) {
  // A label without a stage is dropped, since it would describe nothing.
  if (stage.empty()) return;
  std::lock_guard lock(mu_);
  if (!stage_.empty()) return;
  stage_ = stage;
  stage_label_ = stage_label;
}

void TraceContext::merge_metadata(const nlohmann::ordered_json& metadata) {
  if (!metadata.is_object() || metadata.empty()) return;
  std::lock_guard lock(mu_);
  // Merges top-level keys only: a nested object under an existing key is replaced whole.
  for (const auto& [key, value] : metadata.items()) metadata_[key] = value;
}

TracePtr get_current_trace() { return tls_trace; }

TraceToken set_current_trace(TracePtr trace) {
  // The token takes over ownership, keeping the replaced trace alive until it is put back.
  TraceToken token{std::move(tls_trace)};
  tls_trace = std::move(trace);
  return token;
}

void reset_current_trace(TraceToken token) { tls_trace = std::move(token.previous); }

TracePtr ensure_trace(const TraceContext::Options& options) {
  if (TracePtr current = get_current_trace()) {
    current->fill_novel_id(options.novel_id);
    current->name_operation(options.operation);
    current->fill_stage(options.stage, options.stage_label);
    current->merge_metadata(options.metadata);
    return current;
  }
  TracePtr created = TraceContext::create(options);
  // The token is dropped, so the new trace stays current after return, until an enclosing
  // TraceScope ends or another trace is set. Without such a scope, a pooled thread carries it into
  // its next task.
  set_current_trace(created);
  return created;
}

}  // namespace vellumor::llm
