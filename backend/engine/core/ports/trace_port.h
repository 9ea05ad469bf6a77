#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vellumor::engine {

// The audit record of one engine operation: which node and operation ran,
// short summaries of input and output, an optional score with the violations
// found, how long it took, when (ISO-8601 where set) and for which novel.
struct TraceRecord {
  std::string trace_id{};
  std::string node_type{};
  std::string operation{};
  std::string input_summary{};
  std::string output_summary{};
  std::optional<double> score{};
  std::vector<std::string> violations{};
  long long duration_ms = 0;
  std::string timestamp{};
  std::string novel_id{};
};

// Where the engine files its audit records. Implementations never throw:
// a failed write is logged and dropped, a failed read gives an empty list.
class TracePort {
 public:
  virtual ~TracePort() = default;

  virtual void record(const TraceRecord& record) = 0;
  // The novel's records, newest first; an empty filter matches every record.
  virtual std::vector<TraceRecord> query(const std::string& novel_id,
                                         const std::string& node_type = "",
                                         const std::string& operation = "", int limit = 100) = 0;
};

}  // namespace vellumor::engine
