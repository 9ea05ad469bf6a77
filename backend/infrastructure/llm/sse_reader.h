#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumor::llm {

// Cuts a server-sent-event body into event texts as it arrives. Carriage
// return + line feed pairs count as one line feed, also when a piece ends
// between the two. An event is the text before a blank line; the blank line
// itself is dropped.
//
// Not thread safe: one reader per stream.
class SseReader {
 public:
  // Appends one received piece of the body.
  void feed(std::string_view piece);

  // The next complete event text, or nullopt when none is complete yet.
  std::optional<std::string> next_event();

  // Text after the last complete event (an event the body ended without a
  // closing blank line), emptied by the call.
  std::string take_rest();

 private:
  std::string buffer_;
  std::size_t start_ = 0;    // consumed prefix of buffer_
  bool pending_cr_ = false;  // the last piece ended with a carriage return
};

// The text after "data:" of every line of `event` that begins with it, each
// trimmed, in order.
std::vector<std::string> sse_data_lines(std::string_view event);

// The value after "event:" of the event's first such line, trimmed; "" when none.
std::string sse_event_name(std::string_view event);

}  // namespace vellumor::llm
