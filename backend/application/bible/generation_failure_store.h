#pragma once

#include <optional>
#include <string>

// The last failure of a bible generation per novel, in this process's
// memory only (lost at restart). Every operation is safe from any thread.
namespace vellumor::application::bible_generation_state {

struct Entry {
  std::string error;  // trimmed; over 4000 code points cut to 4000 + "…"
  std::string stage;  // trimmed; "unknown" when empty
  std::string at;     // UTC ISO-8601 with offset
};

void clear(const std::string& novel_id);
// A background generation of the novel runs from mark_running until
// mark_finished; the UI polls this to tell progress from the end.
void mark_running(const std::string& novel_id);
void mark_finished(const std::string& novel_id);
bool is_running(const std::string& novel_id);
void record_failure(const std::string& novel_id, const std::string& stage,
                    const std::string& message);
std::optional<Entry> get(const std::string& novel_id);

}  // namespace vellumor::application::bible_generation_state
