/*
 * Streams an answer piece by piece from Responses or Chat Completions to the caller's sink.
 * Server-sent events are parsed into JSON, a StreamEnd notes how the answer closed, and the text
 * of each event goes through one deliver callback that also keeps a copy. Whether a piece has been
 * delivered governs the error handling: before the first one another request may still be tried,
 * after it a failure is reported together with the text that arrived.
 */
#include <exception>
#include <stdexcept>

#include "common/text/code_points.h"
#include "infrastructure/llm/answer_end.h"
#include "infrastructure/llm/http/http_errors.h"
#include "infrastructure/llm/llm_errors.h"
#include "infrastructure/llm/providers/openai_content.h"
#include "infrastructure/llm/providers/openai_internal.h"
#include "infrastructure/llm/providers/openai_provider.h"
#include "infrastructure/llm/sse_reader.h"
#include "infrastructure/llm/sse_stream.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::llm {

using domain::GenerationConfig;
using domain::Prompt;
using nlohmann::ordered_json;

namespace {

auto openai_provider_stream_log() {
  static auto instance = logging::get_logger("llm.openai");
  return instance;
}

// Hands the parsed JSON data of every event to `on_data`; skips empty data,
// "[DONE]" and data that is not JSON, and notes in `end` how the answer
// ended. Throws EndpointError for an event that reports a failure.
template <typename OnData>
bool for_each_json_event(HttpClient& client, const HttpRequest& request, StreamEnd& end,
                         OnData on_data) {
  return read_sse_stream(client, request, [&](std::string_view event) {
    // One event may hold several data lines; each is parsed as a JSON document of its own.
    for (const auto& data : sse_data_lines(event)) {
      if (data == "[DONE]") end.see_done_marker();
      if (data.empty() || data == "[DONE]") continue;
      // With exceptions off, malformed data yields a discarded value, so one bad line does not end
      // the stream.
      auto parsed = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
      if (parsed.is_discarded()) continue;
      if (auto failure = openai::stream_event_error(parsed); !failure.empty())
        throw EndpointError(failure);
      // Noted before the text is handed on, so `end` has seen this event even when the consumer
      // stops at it.
      end.see(parsed);
      if (!on_data(parsed)) return false;
    }
    return true;
  });
}

}  // namespace

bool OpenAIProvider::stream_responses(const ordered_json& body, StreamEnd& end,
                                      const std::function<bool(const std::string&)>& deliver) {
  return for_each_json_event(client_, make_request("/responses", body, true), end,
                             [&](const nlohmann::json& event) {
                               std::string piece = openai::extract_text_from_responses_chunk(event);
                               // Events without text, such as a closing usage chunk, count as "go
                               // on"; deliver() is not called for them, so they do not set
                               // any_piece.
                               return piece.empty() || deliver(piece);
                             });
}

bool OpenAIProvider::stream_chat(const ordered_json& body, StreamEnd& end,
                                 const std::function<bool(const std::string&)>& deliver) {
  auto send = [&](const ordered_json& sent) {
    return for_each_json_event(client_, make_request("/chat/completions", sent, true), end,
                               [&](const nlohmann::json& chunk) {
                                 std::string piece = openai::extract_text_from_stream_chunk(chunk);
                                 return piece.empty() || deliver(piece);
                               });
  };
  // Without the field there is nothing to take out, so a refusal goes straight to the caller.
  if (!body.contains("stream_options")) return send(body);
  try {
    return send(body);
  } catch (const HttpStatusError& error) {
    // Refused before any event: the endpoint does not know the field. Its
    // streams go without it from now on, and their usage is estimated.
    if (!openai::refuses_stream_options(error) || settings_.extra_body.contains("stream_options"))
      throw;
    VLOG_INFO(openai_provider_stream_log(),
              "{} 不接受 stream_options，之后的流式请求不再要求用量: {}", schema_key(),
              text::head(error.what(), 100));
    openai::add_plain_stream(schema_key());
  }
  ordered_json plain = body;
  plain.erase("stream_options");
  // The second request starts with a clean record of the ending. A failure of that request is
  // passed on, with no third attempt.
  end = StreamEnd();
  return send(plain);
}

// Returns no usage when the sink stops the stream, and skips the completeness check then, since
// the early end was the caller's wish.
std::optional<domain::TokenUsage> OpenAIProvider::stream_generate_counted(
    const Prompt& prompt, const GenerationConfig& config, const domain::TextSink& sink) {
  std::string delivered;
  bool any_piece = false;
  auto deliver = [&](const std::string& piece) {
    // Set before the sink runs: a sink that throws may already have shown the piece, so the error
    // must count as one after delivery and not lead to a second answer.
    any_piece = true;
    delivered += piece;
    return sink(piece);
  };
  try {
    if (responses_allowed()) {
      try {
        StreamEnd end;
        if (!stream_responses(responses_body(prompt, config, true), end, deliver))
          return std::nullopt;
        // A named reason says why no text came; without one, none came.
        if (!any_piece && !end.named_failure()) throw EmptyAnswerError();
        end.require_complete(delivered);
        return end.usage();
      } catch (const std::exception& error) {
        // After the first piece a second answer from Chat Completions would
        // follow the first one's beginning: fail instead, with what arrived.
        auto trigger = any_piece ? openai::FallbackTrigger::kNone : openai::fallback_trigger(error);
        if (trigger == openai::FallbackTrigger::kNone) {
          // A cancellation is the caller's doing and is not logged as an error. Either way the
          // outer clauses below decide what leaves the method.
          if (dynamic_cast<const RequestCancelled*>(&error) == nullptr) {
            VLOG_ERROR(openai_provider_stream_log(), "[Responses Stream] Failed: {}", error.what());
          }
          throw;
        }
        // Remembered before Chat Completions is tried, so the next call skips Responses even if
        // the chat stream fails.
        openai::add_chat_fallback(base_key());
        if (trigger == openai::FallbackTrigger::kStatus) {
          VLOG_INFO(openai_provider_stream_log(),
                    "Stream: Responses API unsupported for {}, falling back.", base_key());
        } else {
          VLOG_INFO(openai_provider_stream_log(),
                    "Stream: Gateway returned error for Responses API ({}), falling back.",
                    base_key());
        }
      }
    }
    // Reached with nothing delivered yet, because a fallback needs any_piece to be false;
    // `delivered` therefore holds text of the chat answer alone.
    StreamEnd end;
    if (!stream_chat(chat_body(prompt, config, true), end, deliver)) return std::nullopt;
    if (!any_piece && !end.named_failure()) throw EmptyAnswerError();
    end.require_complete(delivered);
    return end.usage();
  } catch (const RequestCancelled&) {
    throw;
  } catch (const AnswerRefusedError& error) {
    // Logs the size of the partial text and the vendor's reason, not the text itself.
    VLOG_ERROR(openai_provider_stream_log(),
               "[Stream] refused or stopped by policy after {} bytes: {}",
               error.partial_text().size(), error.vendor_reason());
    throw;
  } catch (const AnswerCutOffError& error) {
    VLOG_ERROR(openai_provider_stream_log(), "[Stream] cut off after {} bytes",
               error.partial_text().size());
    throw;
  } catch (const EmptyAnswerError&) {
    VLOG_ERROR(openai_provider_stream_log(), "[Stream] Failed: stream ended without any text");
    throw;
  } catch (const RateLimitedError&) {
    throw;  // refused before the first piece, already in the author's words
  } catch (const QuotaExhaustedError&) {
    throw;
  } catch (const std::exception& error) {
    VLOG_ERROR(openai_provider_stream_log(), "[Stream] Failed: {}", error.what());
    // Example: two pieces arrive and the connection drops. The caller gets StreamInterruptedError
    // with both pieces joined; had none arrived, the plain "Failed to stream text" error below
    // would follow.
    if (any_piece) {
      throw StreamInterruptedError(
          std::string("Failed to stream text: stream interrupted: ") + error.what(), delivered);
    }
    // Keeps the cause nested. Unlike in generate(), a missing model id ends up here too, since the
    // clause above takes any std::exception.
    std::throw_with_nested(
        std::runtime_error(std::string("Failed to stream text: ") + error.what()));
  }
}

}  // namespace vellumor::llm
