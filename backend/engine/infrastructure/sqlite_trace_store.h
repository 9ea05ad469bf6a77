#pragma once

#include <memory>
#include <memory_resource>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/core/ports/trace_port.h"
#include "infrastructure/llm/trace/trace_recorder.h"

namespace vellumor::persistence {
class DatabaseConnection;
class SqliteConnection;
}  // namespace vellumor::persistence

namespace vellumor::engine {

// The one store of engine audit records (`engine_traces`), AI call spans
// (`ai_trace_spans`) and span artifacts (`ai_trace_artifacts`). The tables
// come from the schema at database open, so a write is one insert on the
// calling thread's own connection, committed at once: traces bypass the
// writer queue and are readable as soon as the call returns, in either
// process. Nothing here throws: writes log and drop their failures, reads
// log theirs and answer an empty list. Only a book's most recent model
// calls (AI_TRACE_FULL_BODY_CALLS, default 100) keep their full prompt,
// variables and answer, within AI_TRACE_FULL_BODY_BYTES for all books
// (default 2 MiB): older spans keep hashes, previews and figures, their full
// texts read as null. Spans and texts together stay within
// AI_TRACE_MAX_BYTES (default 4 MiB): the oldest spans are deleted first.
//
// Thread safety: any thread; each uses its own connection.
class SqliteTraceStore final : public TracePort, public llm::AiSpanStore {
 public:
  using Map = nlohmann::ordered_json;

  // `database` must outlive the store (the process handles live for good).
  explicit SqliteTraceStore(persistence::DatabaseConnection& database);

  void record(const TraceRecord& record) override;
  std::vector<TraceRecord> query(const std::string& novel_id, const std::string& node_type = "",
                                 const std::string& operation = "", int limit = 100) override;

  // A map without ids, operation or phase gets two fresh UUIDs, "ai_call" and
  // "event"; previews a caller leaves out are stored as the JSON text null.
  void record_ai_span(const Map& span) override;
  // The spans in one write, and the trims their answers call for once.
  void record_ai_spans(const std::vector<Map>& spans) override;
  void record_ai_artifact(const Map& artifact);

  // One summary per (trace, novel, stored operation) of the novel's spans,
  // latest first: trace_id, novel_id, operation, started_at, last_at,
  // span_count, error_count.
  std::vector<Map> list_ai_traces(const std::string& novel_id, int limit = 100);
  // The trace's spans oldest first; only the novel's when `novel_id` is set.
  std::vector<Map> get_ai_timeline(const std::string& trace_id, const std::string& novel_id = "");
  // Spans whose stage begins with `stage` (trailing "*" removed; "%" and "_"
  // are plain characters), newest first.
  std::vector<Map> list_ai_spans_by_stage(const std::string& novel_id, const std::string& stage,
                                          int limit = 100);
  // stage, stage_label and cnt (model calls, plus failures outside a call) of
  // the novel's non-empty stages that have any, most used first.
  std::vector<Map> list_ai_stages(const std::string& novel_id);

 private:
  void store_spans(std::span<const Map> spans);
  // Clears the full texts of the book's spans past its kept calls.
  void trim_full_bodies(persistence::SqliteConnection& connection, const std::string& novel_id);
  // Whether the book's whole history is still to be trimmed once; later
  // trims look only at the calls that just left the kept window.
  bool first_trim_of(const std::string& novel_id);
  // Keeps the stored texts within AI_TRACE_FULL_BODY_BYTES, newest first.
  // REQUIRES: trim_mu_ held.
  void trim_texts_by_size(persistence::SqliteConnection& connection);
  // Keeps the span rows within what AI_TRACE_MAX_BYTES leaves beside the
  // stored texts, oldest first. REQUIRES: trim_mu_ held, after
  // trim_texts_by_size.
  void trim_spans_by_size(persistence::SqliteConnection& connection);

  // An upper bound of the bytes of the span rows up to `counted_to_id`, kept
  // between trims so that a trim reads only the rows written since (by any
  // store or process: span ids only grow) instead of every row.
  struct SpanBytes {
    bool known = false;  // false until a trim has counted every row
    long long counted_to_id = 0;
    long long bytes = 0;
  };

  persistence::DatabaseConnection& database_;

  // One entry for every book traced, for as long as the process lives: the
  // entries come during loads, and each on its own would land among the
  // load's short-lived blocks and keep a page of them resident after it.
  // Kept together in a pool of their own instead.
  std::mutex trimmed_mu_;
  std::pmr::unsynchronized_pool_resource trimmed_pool_;             // Guarded by trimmed_mu_.
  std::pmr::set<std::pmr::string> trimmed_novels_{&trimmed_pool_};  // Guarded by trimmed_mu_.

  std::mutex trim_mu_;
  SpanBytes span_bytes_;  // Guarded by trim_mu_.
  // The same bound for the stored texts, counted by the newest span that
  // quotes one. Guarded by trim_mu_.
  SpanBytes text_bytes_;
};

// The store over the process's database (`get_database`).
std::shared_ptr<SqliteTraceStore> make_process_trace_store();

}  // namespace vellumor::engine
