#pragma once

#include <functional>
#include <string>

namespace vellumor::domain {

// The domain performs no output, yet a few of its rules leave a trace worth
// logging (a hook abandoned, an entry kept after a failed renumber). They hand
// their lines to a sink the caller supplies; the application layer passes one
// that writes to its logger. An empty sink drops them.
enum class NoteLevel { kDebug, kInfo, kWarning };
using NoteSink = std::function<void(NoteLevel level, const std::string& line)>;

inline void note(const NoteSink& sink, NoteLevel level, const std::string& line) {
  if (sink) sink(level, line);
}

}  // namespace vellumor::domain
