#pragma once

#include <memory>

#include "infrastructure/llm/trace/trace_recorder.h"

namespace vellumor::persistence {
class DatabaseConnection;
}

namespace vellumor::llm {

// Spans in the table `ai_trace_spans`: one insert per span on the calling
// thread's own connection, committed at once (spans bypass the writer queue,
// so a trace is readable as soon as the call returns). Never throws from
// `record_ai_span`: failures are logged at debug level and dropped.
class SqliteAiSpanStore final : public AiSpanStore {
 public:
  // Makes sure the table, its late columns and its indexes exist; a failure
  // is logged and swallowed. `database` must outlive the store.
  explicit SqliteAiSpanStore(persistence::DatabaseConnection& database);

  void record_ai_span(const nlohmann::ordered_json& record) override;

 private:
  persistence::DatabaseConnection& database_;
};

// The store over the process's database (`get_database`).
std::shared_ptr<AiSpanStore> make_default_ai_span_store();

}  // namespace vellumor::llm
