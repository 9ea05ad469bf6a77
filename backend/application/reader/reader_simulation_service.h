#pragma once

#include <functional>
#include <optional>
#include <string>

#include "application/reader/reader_report.h"

namespace vellumor::domain {
class ChapterRepository;
}

namespace vellumor::llm {
class LLMClient;
}

namespace vellumor::application::reader {

// The values the reader prompt shows of one chapter.
struct ReaderPromptValues {
  std::string title;
  int chapter_number = 0;
  std::string content;  // the excerpt
  std::string outline;
  std::string tension;    // no decimals
  std::string next_flag;  // "是" or "否（本章是最新章）"
  std::optional<std::string> previous;
};

// The whole reader prompt, built in code (it does not come from the prompt
// library).
std::string build_reader_prompt(const ReaderPromptValues& values);

// The trimmed text whole when it has at most `max_chars` code points, else
// its first and last max_chars/2 around the marker line
// "…（正文过长，已截取首尾）…".
std::string reader_excerpt(const std::string& text, std::size_t max_chars);

// The summary of a chapter in the novel's story knowledge ("" when none).
using PreviousSummaryLookup =
    std::function<std::string(const std::string& novel_id, int chapter_number)>;

// One model call plays three readers over a chapter. Every expected failure
// (missing or empty chapter, model failure, unusable reply) comes back as an
// error placeholder; only unexpected errors (a failing chapter read) throw.
//
// Thread safety: keeps no per-request state; one instance per process.
class ReaderSimulationService {
 public:
  static constexpr std::size_t kCurrentExcerpt = 6000;
  static constexpr std::size_t kPreviousExcerpt = 2000;

  // `chapters` and `client` must outlive the service; `previous_summary` may
  // be empty (no knowledge store).
  ReaderSimulationService(domain::ChapterRepository& chapters, llm::LLMClient& client,
                          PreviousSummaryLookup previous_summary = {});

  ChapterReaderReport simulate(const std::string& novel_id, int chapter_number);

 private:
  domain::ChapterRepository& chapters_;
  llm::LLMClient& client_;
  PreviousSummaryLookup previous_summary_;
};

}  // namespace vellumor::application::reader
