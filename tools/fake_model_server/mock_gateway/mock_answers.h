#pragma once

#include <cstddef>

#include "fake_model_server/fake_model_server.h"

// A model gateway that answers like the keyless mock, but over the wire and
// as slowly as a test asks: every Chat Completions or Responses call gets the
// mock's answer to the prompt it carries, so a book runs its whole autopilot
// against the gateway, and a streamed answer arrives in pieces with a pause
// before each. Tests and scenarios that must watch a chapter while it is
// written use it: the mock itself writes a chapter before any watch opens.
namespace vellumor::fake_model {

struct MockAnswerPace {
  int piece_delay_ms = 0;       // pause before each streamed piece
  int answer_delay_ms = 0;      // pause before a whole (not streamed) answer
  std::size_t piece_chars = 8;  // characters per streamed piece...
  std::size_t max_pieces = 60;  // ...unless that makes more pieces than this
};

// What the prose nodes (a chapter, a beat, a scene) answer: the mock's marked
// sample, or varied prose of the length the prompt asks (book_prose.h), for
// benchmarks that must store what a real book stores.
enum class MockProse { kSample, kAskedLength };

// Handlers for POST .../chat/completions and POST .../responses. A request
// whose prompt cannot be read answers 400 in the OpenAI error shape.
Handler mock_answering_chat(MockAnswerPace pace, MockProse prose = MockProse::kSample);
Handler mock_answering_responses(MockAnswerPace pace, MockProse prose = MockProse::kSample);

// Scripts both paths, with and without the "/v1" prefix, on `server`.
void serve_mock_answers(FakeModelServer& server, MockAnswerPace pace,
                        MockProse prose = MockProse::kSample);

}  // namespace vellumor::fake_model
