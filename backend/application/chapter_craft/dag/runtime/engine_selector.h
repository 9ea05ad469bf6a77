#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

// Whether the graph engine or the autopilot drives a novel: the novel's own
// choice, else the global one (ENABLE_DAG_ENGINE). Nothing in the running
// program consults it yet.
//
// Thread safety: any thread (mu_).
namespace vellumor::application::chapter_craft::dag {

class EngineSelector {
 public:
  // Nullopt: read ENABLE_DAG_ENGINE.
  explicit EngineSelector(std::optional<bool> dag_enabled = std::nullopt);

  bool should_use_dag(const std::string& novel_id) const;
  void set_novel_flag(const std::string& novel_id, bool use_dag);
  bool dag_enabled() const { return dag_enabled_; }

 private:
  const bool dag_enabled_;
  mutable std::mutex mu_;
  std::map<std::string, bool> novel_flags_;  // guarded by mu_
};

}  // namespace vellumor::application::chapter_craft::dag
