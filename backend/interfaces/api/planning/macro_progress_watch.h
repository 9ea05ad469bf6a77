#pragma once

#include <cstddef>
#include <string>

namespace vellumor::interfaces::streaming {
class SseWriter;
}

namespace vellumor::interfaces {

// One subscriber's view of a book's macro progress record: what it has sent
// so far (status, model text, preview nodes, cycles). watch_macro_plan_progress
// runs `cycle` every 0.32 s.
class MacroProgressWatch {
 public:
  explicit MacroProgressWatch(std::string novel_id);

  // Reads the record once and sends what changed. False when the stream is
  // over: a write failed, or the plan ended and "terminal" went out.
  bool cycle(streaming::SseWriter& out);

 private:
  const std::string novel_id_;
  std::string last_status_;
  std::string last_message_;
  bool first_ = true;
  std::size_t text_sent_ = 0;
  std::size_t nodes_sent_ = 0;
  int chunks_ = 0;
  long cycles_ = 0;
};

}  // namespace vellumor::interfaces
