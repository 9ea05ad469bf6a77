/*
 * Connects a real provider to the fake model server for one test: the settings point at the
 * server, a fixed prompt is sent, and the streamed pieces are collected. The streaming helpers are
 * templates, so they take a concrete provider or a base type alike. A stream can be ended in two
 * ways, by the sink's return value or by a cancel token, and each has its own helper.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "domain/ports/generation_config.h"
#include "domain/ports/prompt.h"
#include "fake_model_server/fake_model_server.h"
#include "fake_model_server/wire.h"
#include "infrastructure/llm/http/cancel_token.h"
#include "infrastructure/llm/http/http_errors.h"
#include "infrastructure/llm/provider_settings.h"

namespace vellumor::llm::test {

using fake_model::FakeModelServer;
using fake_model::RecordedRequest;
using fake_model::Reply;
namespace wire = fake_model::wire;

// Settings of a provider that talks to `server` under `path`.
inline Settings settings_for(const FakeModelServer& server, const std::string& path = "/v1",
                             const std::string& model = "fake-model") {
  Settings settings;
  settings.api_key = "sk-test-0123456789";
  settings.base_url = server.base_url() + path;
  settings.default_model = model;
  return settings;
}

inline domain::Prompt prompt() { return domain::Prompt("系统说明", "用户请求"); }

// Streams through `provider` and returns the pieces it delivered.
template <typename Provider>
std::vector<std::string> stream_pieces(
    Provider& provider, const domain::GenerationConfig& config = domain::GenerationConfig(),
    int stop_after = -1) {
  std::vector<std::string> pieces;
  provider.stream_generate(prompt(), config, [&](std::string_view piece) {
    pieces.emplace_back(piece);
    // The piece that reaches the limit is kept: with stop_after 2 the second piece gives 2 < 2,
    // which is false, and both are returned. A negative value never stops.
    return stop_after < 0 || static_cast<int>(pieces.size()) < stop_after;
  });
  return pieces;
}

struct CancelledStream {
  std::vector<std::string> pieces;  // taken before the call ended
  bool cancelled = false;           // it ended with RequestCancelled
};

// Streams under `token`, which is stopped at the first piece.
template <typename Provider>
CancelledStream stream_cancelled_at_first_piece(Provider& provider,
                                                const std::shared_ptr<CancelToken>& token) {
  // The token is not an argument of stream_generate; this scope is what ties it to the call, so it
  // must be open before the call starts.
  CancelScope scope(token);
  CancelledStream result;
  try {
    provider.stream_generate(prompt(), domain::GenerationConfig(), [&](std::string_view piece) {
      result.pieces.emplace_back(piece);
      token->request_stop();
      // Still asks for more, so that the token alone ends the stream.
      return true;
    });
  } catch (const RequestCancelled&) {
    // Other exceptions pass on to the test; a stream that ends normally leaves the flag false.
    result.cancelled = true;
  }
  return result;
}

inline std::string joined(const std::vector<std::string>& pieces) {
  std::string text;
  for (const auto& piece : pieces) text += piece;
  return text;
}

}  // namespace vellumor::llm::test
