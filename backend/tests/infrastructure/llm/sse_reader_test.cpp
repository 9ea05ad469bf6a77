/*
 * Feeds SseReader a stream in pieces and checks that the events come out the same wherever the
 * pieces are cut, then reads the data lines and the name out of a single event. The reader keeps
 * unfinished text between feeds, so finished events are drained after each feed and the rest is
 * taken once at the end.
 */
#include "infrastructure/llm/sse_reader.h"

#include <gtest/gtest.h>

namespace vellumor::llm {
namespace {

std::vector<std::string> events_of(const std::vector<std::string>& pieces,
                                   std::string* rest = nullptr) {
  SseReader reader;
  std::vector<std::string> events;
  for (const auto& piece : pieces) {
    // One piece can finish several events or none, hence the loop after it.
    reader.feed(piece);
    while (auto event = reader.next_event()) events.push_back(*event);
  }
  // Text that no blank line has ended is not an event: "data: a\n\ndata: b" leaves "data: b" here.
  if (rest != nullptr) *rest = reader.take_rest();
  return events;
}

TEST(SseReaderTest, CutsEventsAtBlankLinesWhereverPiecesEnd) {
  struct Row {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> events;
    std::string rest;
  };
  const Row rows[] = {
      {"one piece", {"data: a\n\ndata: b\n\n"}, {"data: a", "data: b"}, ""},
      {"split blank line", {"data: a\n", "\ndata: b\n", "\n"}, {"data: a", "data: b"}, ""},
      {"crlf", {"data: a\r\n\r\ndata: b\r\n\r\n"}, {"data: a", "data: b"}, ""},
      // A CR LF pair cut between two pieces is still one line feed.
      {"crlf split across pieces", {"data: a\r", "\n\r", "\n"}, {"data: a"}, ""},
      {"unfinished last event", {"data: a\n\ndata: b"}, {"data: a"}, "data: b"},
      {"lone carriage return kept", {"data: a\rb\n\n"}, {"data: a\rb"}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string rest;
    EXPECT_EQ(events_of(row.pieces, &rest), row.events);
    EXPECT_EQ(rest, row.rest);
  }
}

TEST(SseReaderTest, ReadsDataLinesAndEventName) {
  const std::string event = "event: content_block_delta\ndata: {\"a\":1}\n: comment\ndata:  tail  ";
  // Each data line stays an entry of its own, trimmed at both ends; the line that starts with a
  // colon is a comment and is dropped.
  EXPECT_EQ(sse_data_lines(event), (std::vector<std::string>{"{\"a\":1}", "tail"}));
  EXPECT_EQ(sse_event_name(event), "content_block_delta");
  EXPECT_EQ(sse_event_name("data: x"), "");
}

}  // namespace
}  // namespace vellumor::llm
