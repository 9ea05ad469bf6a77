#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vellumor::llm {

struct HttpHeader {
  std::string name;
  std::string value;
};
using HttpHeaders = std::vector<HttpHeader>;

// Sets `name` to `value`, replacing every header of the same name (letter
// case ignored) in place of the first one.
void set_header(HttpHeaders& headers, std::string_view name, std::string value);

struct HttpRequest {
  std::string method = "POST";  // "GET" sends no body
  std::string url{};            // complete address, query included
  HttpHeaders headers{};
  std::string body{};
  double timeout_seconds = 0.0;  // whole request including the body; 0: no limit
  // Longest silence while waiting for bytes; 0: the client's read timeout.
  // Streams use it in place of `timeout_seconds`: a long answer that keeps
  // arriving must not be cut at a fixed total time.
  double silence_timeout_seconds = 0.0;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::string reason;     // status line's reason phrase, "" when the server sent none
  HttpHeaders headers{};  // of the final answer, in the order received
};

// Result of a streamed request. For a 2xx status the body went to the
// caller's piece handler and `body` is empty; otherwise `body` holds the
// whole answer (credentials masked, as in `send`) and the handler was not called.
struct StreamResponse {
  long status = 0;
  std::string body;
  bool stopped = false;  // the piece handler returned false
};

struct HttpClientOptions {
  double connect_timeout_seconds = 30.0;  // establishing the connection
  double read_timeout_seconds = 120.0;    // longest silence while waiting for bytes
  int max_retries = 0;                    // extra attempts after a transient failure
  int retry_backoff_ms =
      250;  // first wait between attempts when the service names none; doubles, with jitter
  double longest_retry_wait_seconds =
      30.0;  // a service asking for a longer wait fails the call at once
};

// A small HTTP client over libcurl for model endpoints. It keeps finished
// connections for reuse, verifies TLS certificates and host names always, and
// never takes a proxy from the process environment. Every call observes the
// calling thread's cancel token (`current_cancel_token`).
//
// Thread safe: many threads may call one client at once; each call uses its
// own connection.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  // Sends the request and reads the whole answer, whatever its status. In
  // the body of an answer outside 2xx, the values of the request's credential
  // headers (Authorization, x-api-key, x-goog-api-key, api-key) are masked.
  // Transient failures (no connection, 408, 429, 500, 502, 503, 504, 529) are
  // retried up to `max_retries` times, each after the wait the service asked
  // for (retry-advice.h) or else a jittered backoff. Throws
  // QuotaExhaustedError for a spent quota (never retried), RateLimitedError
  // for a 429 or 529 still refused after the retries or any refusal asking a wait
  // past `longest_retry_wait_seconds`, HttpTransportError when no answer
  // arrived and RequestCancelled when the cancel token stopped it (waits
  // between attempts included).
  HttpResponse send(const HttpRequest& request);

  // Sends the request and hands each received piece of a 2xx body to
  // `on_piece` as it arrives; returning false ends the transfer quietly. The
  // opening is retried as `send` is, and only while no piece was handed on.
  // Throws as `send`; an exception thrown by `on_piece` ends the transfer and
  // reaches the caller unchanged.
  StreamResponse stream(const HttpRequest& request,
                        const std::function<bool(std::string_view)>& on_piece);

  // Drops the kept connections. The client stays usable.
  void close();

  const HttpClientOptions& options() const { return options_; }

 private:
  class Pool;

  // Immutable after construction.
  const HttpClientOptions options_;
  const std::unique_ptr<Pool> pool_;
};

// Percent-encodes `text` for a query component.
std::string url_encode(std::string_view text);

}  // namespace vellumor::llm
