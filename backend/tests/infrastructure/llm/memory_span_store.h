#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infrastructure/llm/trace/trace_recorder.h"

namespace vellumor::llm::test {

// A span store that keeps every record it is given, in order.
class MemorySpanStore : public AiSpanStore {
 public:
  void record_ai_span(const nlohmann::ordered_json& record) override { records.push_back(record); }

  // The "phase" of each record, in order.
  std::vector<std::string> phases() const {
    std::vector<std::string> result;
    for (const auto& record : records) result.push_back(record["phase"]);
    return result;
  }

  std::vector<nlohmann::ordered_json> records;
};

}  // namespace vellumor::llm::test
