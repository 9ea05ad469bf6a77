#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "application/ai/variables/backfill_sources.h"

namespace vellumor::domain {
class Novel;
class NovelRepository;
class VariableHubValues;
}  // namespace vellumor::domain

namespace vellumor::application {

// The counters of one backfill run, shared by all its novels.
struct VariableHubBackfillResult {
  int novels_seen = 0;
  int novels_backfilled = 0;  // novels that got at least one value
  int values_written = 0;
  int skipped_existing = 0;  // facts the Hub already had
  std::vector<std::string> errors;

  nlohmann::ordered_json to_dict() const;
};

// Copies a novel's setup, bible and worldbuilding facts into the Variable Hub
// under "novel_id:{id}", only where the Hub has no value yet for the key, its
// alias or the global context: what adopted AI results wrote stays the newer
// truth. A second run writes nothing. The check and the write are separate
// steps without a lock against other writers.
//
// Thread safety: one thread at a time (a service serves one request).
class VariableHubBackfillService {
 public:
  // Every collaborator must outlive the service. Without a bible or
  // worldbuilding source those facts are left out (with a warning).
  VariableHubBackfillService(domain::VariableHubValues& hub, domain::NovelRepository& novels,
                             BibleFactSource* bible = nullptr,
                             WorldbuildingFactSource* worldbuilding = nullptr);

  // Every novel, newest first. A failing novel is logged and listed in
  // `errors` as "{id}: {message}"; the run goes on.
  VariableHubBackfillResult backfill_all();

  // One novel, added to `result` when given (else a fresh result with
  // `novels_seen` 1); `novel` spares the read. An unknown id adds
  // "{id}: " and domain::not_found_message to `errors`. Throws std::invalid_argument
  // "书的编号为空：请求没有指明是哪本书，请从书库重新打开这本书后再试" for a blank id, and any read
  // or write error.
  VariableHubBackfillResult backfill_novel(
      const std::string& novel_id, std::optional<VariableHubBackfillResult> result = std::nullopt,
      const domain::Novel* novel = nullptr);

 private:
  class Run;

  void run_novel(const domain::Novel& novel, VariableHubBackfillResult& result);
  void write_setup_facts(const domain::Novel& novel, Run& run);
  void write_bible_facts(const BibleFacts& bible, Run& run);
  void write_worldbuilding_facts(const nlohmann::ordered_json& dimensions, Run& run);

  domain::VariableHubValues& hub_;
  domain::NovelRepository& novels_;
  BibleFactSource* const bible_;
  WorldbuildingFactSource* const worldbuilding_;
  bool warned_unavailable_ = false;  // the missing sources are logged once per service
};

}  // namespace vellumor::application
