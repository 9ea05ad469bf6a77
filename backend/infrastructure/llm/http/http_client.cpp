#include "infrastructure/llm/http/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <mutex>
#include <thread>

#include "common/text/unicode.h"
#include "common/time/backoff.h"
#include "infrastructure/llm/http/cancel_token.h"
#include "infrastructure/llm/http/curl_library.h"
#include "infrastructure/llm/http/http_errors.h"
#include "infrastructure/llm/http/retry_advice.h"
#include "infrastructure/llm/secrets/key_mask.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::llm {

namespace {

const std::shared_ptr<spdlog::logger>& client_log() {
  static const auto log = logging::get_logger("llm.http");
  return log;
}

// The address without what may carry a credential: the query (some
// endpoints take the key there) and a user part.
std::string loggable_url(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const std::size_t scheme = url.find("://");
  const std::size_t host = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t at = url.find('@', host);
  if (at != std::string_view::npos && at < url.find('/', host)) {
    return std::string(url.substr(0, host)) + std::string(url.substr(at + 1));
  }
  return std::string(url);
}

void log_exchange(const HttpRequest& request, CURLcode code, long status) {
  if (code == CURLE_OK) {
    VLOG_INFO(client_log(), "{} {} -> {}", request.method, loggable_url(request.url), status);
  } else {
    VLOG_INFO(client_log(), "{} {} failed: {}", request.method, loggable_url(request.url),
              curl_library().easy_strerror(code));
  }
}

bool is_transient_transport(CURLcode code) {
  return code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
         code == CURLE_GOT_NOTHING || code == CURLE_SEND_ERROR;
}

// State one transfer shares with libcurl's callbacks. The callbacks never let
// an exception unwind through libcurl: they park it here and return the abort
// code, and the caller rethrows it after curl_easy_perform returns.
struct Transfer {
  CURL* handle = nullptr;
  const std::function<bool(std::string_view)>* on_piece = nullptr;
  std::shared_ptr<CancelToken> cancel;
  long status = 0;
  std::string reason;
  HttpHeaders headers;         // of the last answer (interim ones are dropped)
  std::string body;            // whole body when not streaming, or an error body
  bool pieces_handed = false;  // on_piece was called at least once
  bool stopped = false;
  bool cancelled = false;
  std::exception_ptr error;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // A status line starts every answer, interim ones (100 Continue) included;
  // the last one wins.
  if (line.starts_with("HTTP/")) {
    auto first_blank = line.find(' ');
    auto second_blank =
        first_blank == std::string_view::npos ? first_blank : line.find(' ', first_blank + 1);
    transfer->reason.clear();
    transfer->headers.clear();
    if (second_blank != std::string_view::npos) {
      transfer->reason = text::strip(line.substr(second_blank + 1));
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    transfer->headers.push_back(
        {text::strip(line.substr(0, colon)), text::strip(line.substr(colon + 1))});
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  try {
    // A stop raised while a piece was being handled holds back the next one,
    // without waiting for libcurl's next progress call.
    if (transfer->cancel && transfer->cancel->cancelled()) {
      transfer->cancelled = true;
      return 0;
    }
    if (transfer->status == 0)
      curl_library().easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &transfer->status);
    const bool success = transfer->status >= 200 && transfer->status < 300;
    if (transfer->on_piece == nullptr || !success) {
      transfer->body.append(data, length);
      return length;
    }
    transfer->pieces_handed = true;
    if (!(*transfer->on_piece)(std::string_view(data, length))) {
      transfer->stopped = true;
      return 0;
    }
    return length;
  } catch (...) {
    transfer->error = std::current_exception();
    return 0;
  }
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->cancel && transfer->cancel->cancelled()) {
    transfer->cancelled = true;
    return 1;
  }
  return 0;
}

std::string transport_message(CURLcode code, const char* error_buffer) {
  std::string detail = error_buffer[0] != '\0' ? error_buffer : curl_library().easy_strerror(code);
  return text::strip(detail);
}

long to_ms(double seconds) { return static_cast<long>(seconds * 1000.0); }

bool is_success(long status) { return status >= 200 && status < 300; }

// An error body may quote the credential the request carried (some gateways
// answer "invalid key: <key>"); error bodies end up in error texts and logs,
// so every credential header value is masked in them.
std::string without_credentials(std::string body, const HttpHeaders& headers) {
  for (const auto& header : headers) {
    const std::string name = text::ascii_lower(header.name);
    if (name != "authorization" && name != "x-api-key" && name != "x-goog-api-key" &&
        name != "api-key")
      continue;
    std::string secret = text::strip(header.value);
    // "Bearer <key>": the key is what an endpoint would quote.
    if (name == "authorization") {
      if (auto blank = secret.find(' '); blank != std::string::npos)
        secret = text::strip(secret.substr(blank + 1));
    }
    if (!secret.empty()) body = redact_secret(body, secret);
  }
  return body;
}

}  // namespace

void set_header(HttpHeaders& headers, std::string_view name, std::string value) {
  const std::string wanted = text::ascii_lower(name);
  auto same = [&](const HttpHeader& header) { return text::ascii_lower(header.name) == wanted; };
  auto first = std::find_if(headers.begin(), headers.end(), same);
  if (first == headers.end()) {
    headers.push_back({std::string(name), std::move(value)});
    return;
  }
  first->name = std::string(name);
  first->value = std::move(value);
  headers.erase(std::remove_if(first + 1, headers.end(), same), headers.end());
}

std::string url_encode(std::string_view text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Finished easy handles keep their connections; reusing a handle reuses them.
class HttpClient::Pool {
 public:
  ~Pool() { close(); }

  CURL* acquire() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURL* handle = idle_.back();
        idle_.pop_back();
        curl_library().easy_reset(handle);
        return handle;
      }
    }
    CURL* handle = curl_library().easy_init();
    if (handle == nullptr)
      throw HttpTransportError(CURLE_FAILED_INIT, "HTTP client could not be created");
    return handle;
  }

  void release(CURL* handle) {
    std::lock_guard lock(mu_);
    idle_.push_back(handle);
  }

  void close() {
    std::vector<CURL*> handles;
    {
      std::lock_guard lock(mu_);
      handles.swap(idle_);
    }
    for (CURL* handle : handles) curl_library().easy_cleanup(handle);
  }

 private:
  std::mutex mu_;
  std::vector<CURL*> idle_;  // guarded by mu_
};

HttpClient::HttpClient(HttpClientOptions options)
    : options_(options), pool_(std::make_unique<Pool>()) {}

HttpClient::~HttpClient() = default;

void HttpClient::close() { pool_->close(); }

namespace {

// Runs one attempt. Fills `transfer`; returns libcurl's result code.
CURLcode perform(CURL* handle, const HttpRequest& request, const HttpClientOptions& options,
                 Transfer& transfer, char* error_buffer) {
  const CurlLibrary& curl = curl_library();
  transfer.handle = handle;
  curl.easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  // Model, embedding and search addresses come from the author's settings:
  // a file:// or another scheme there must not make the backend read local
  // files or speak other protocols, and neither may a redirect.
  curl.easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
  // An empty proxy text switches proxies off even when the environment names one.
  curl.easy_setopt(handle, CURLOPT_PROXY, "");
  curl.easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl.easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl.easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, to_ms(options.connect_timeout_seconds));
  if (request.timeout_seconds > 0)
    curl.easy_setopt(handle, CURLOPT_TIMEOUT_MS, to_ms(request.timeout_seconds));
  const double silence_seconds = request.silence_timeout_seconds > 0
                                     ? request.silence_timeout_seconds
                                     : options.read_timeout_seconds;
  if (silence_seconds > 0) {
    // Under one byte a second for that long counts as silence.
    curl.easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl.easy_setopt(handle, CURLOPT_LOW_SPEED_TIME,
                     std::max(1L, static_cast<long>(silence_seconds + 0.5)));
  }
  curl.easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
  curl.easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl.easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl.easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl.easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl.easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
  curl.easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);

  if (request.method == "GET") {
    curl.easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  } else {
    curl.easy_setopt(handle, CURLOPT_POST, 1L);
    curl.easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
    curl.easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    if (request.method != "POST")
      curl.easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  curl_slist* header_list = nullptr;
  // Waiting for "100 Continue" only delays a model request.
  header_list = curl.slist_append(header_list, "Expect:");
  for (const auto& header : request.headers) {
    std::string line = header.name + ": " + header.value;
    header_list = curl.slist_append(header_list, line.c_str());
  }
  curl.easy_setopt(handle, CURLOPT_HTTPHEADER, header_list);

  CURLcode code = curl.easy_perform(handle);
  curl.slist_free_all(header_list);
  curl.easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
  long status = 0;
  curl.easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (status != 0) transfer.status = status;
  return code;
}

// One attempt's outcome in the retry loop: done (hand the transfer back),
// try again after `wait_seconds`, or a failure already thrown.
struct AttemptVerdict {
  bool retry = false;
  double wait_seconds = 0;
};

// The one retry policy of `send` and of a stream's opening. Throws the
// failures that end the call; otherwise says whether to try again.
AttemptVerdict judge_attempt(const HttpClientOptions& options, const HttpRequest& request,
                             int attempt, CURLcode code, Transfer& transfer,
                             const char* error_buffer) {
  const bool retries_left = attempt < options.max_retries && !transfer.pieces_handed;
  const backoff::Backoff shape{.first_seconds = options.retry_backoff_ms / 1000.0,
                               .longest_seconds = options.longest_retry_wait_seconds,
                               .jitter = 0.5};
  if (code != CURLE_OK) {
    if (retries_left && is_transient_transport(code)) {
      return {true, backoff::wait_seconds(shape, attempt, backoff::random_unit())};
    }
    throw HttpTransportError(code, transport_message(code, error_buffer));
  }
  if (is_success(transfer.status)) return {};
  transfer.body = without_credentials(std::move(transfer.body), request.headers);
  const RetryAdvice advice = read_retry_advice(transfer.status, transfer.headers, transfer.body);
  if (advice.quota_spent) throw QuotaExhaustedError(transfer.status, std::move(transfer.body));
  if (!advice.transient) return {};
  if (advice.asked_wait_seconds &&
      *advice.asked_wait_seconds > options.longest_retry_wait_seconds) {
    throw RateLimitedError(transfer.status, std::move(transfer.body), advice.asked_wait_seconds,
                           options.longest_retry_wait_seconds);
  }
  if (retries_left) {
    return {true, backoff::wait_seconds(shape, attempt, advice.asked_wait_seconds,
                                        backoff::random_unit())};
  }
  // A rate limit or an overload still refused after the retries is told as
  // such, with the wait the service asked; another status is the caller's to read.
  if (transfer.status == 429 || transfer.status == 529) {
    throw RateLimitedError(transfer.status, std::move(transfer.body), advice.asked_wait_seconds,
                           options.longest_retry_wait_seconds);
  }
  return {};
}

}  // namespace

HttpResponse HttpClient::send(const HttpRequest& request) {
  auto cancel = current_cancel_token();
  for (int attempt = 0;; ++attempt) {
    if (cancel && cancel->cancelled()) throw RequestCancelled();
    Transfer transfer;
    transfer.cancel = cancel;
    char error_buffer[CURL_ERROR_SIZE] = {0};
    CURL* handle = pool_->acquire();
    CURLcode code = perform(handle, request, options_, transfer, error_buffer);
    pool_->release(handle);
    log_exchange(request, code, transfer.status);
    if (transfer.error) std::rethrow_exception(transfer.error);
    if (transfer.cancelled) throw RequestCancelled();
    const AttemptVerdict verdict =
        judge_attempt(options_, request, attempt, code, transfer, error_buffer);
    if (verdict.retry) {
      VLOG_INFO(client_log(), "{} {}: retry {} in {:.2f}s", request.method,
                loggable_url(request.url), attempt + 1, verdict.wait_seconds);
      wait_unless_cancelled(verdict.wait_seconds, cancel);
      continue;
    }
    return HttpResponse{transfer.status, std::move(transfer.body), std::move(transfer.reason),
                        std::move(transfer.headers)};
  }
}

StreamResponse HttpClient::stream(const HttpRequest& request,
                                  const std::function<bool(std::string_view)>& on_piece) {
  auto cancel = current_cancel_token();
  for (int attempt = 0;; ++attempt) {
    if (cancel && cancel->cancelled()) throw RequestCancelled();
    Transfer transfer;
    transfer.cancel = cancel;
    transfer.on_piece = &on_piece;
    char error_buffer[CURL_ERROR_SIZE] = {0};
    CURL* handle = pool_->acquire();
    CURLcode code = perform(handle, request, options_, transfer, error_buffer);
    // A connection abandoned mid-body cannot be reused; libcurl closes it itself.
    pool_->release(handle);
    log_exchange(request, code, transfer.status);
    if (transfer.error) std::rethrow_exception(transfer.error);
    if (transfer.cancelled) throw RequestCancelled();
    if (transfer.stopped) return StreamResponse{transfer.status, "", true};
    const AttemptVerdict verdict =
        judge_attempt(options_, request, attempt, code, transfer, error_buffer);
    if (verdict.retry) {
      VLOG_INFO(client_log(), "{} {}: stream retry {} in {:.2f}s", request.method,
                loggable_url(request.url), attempt + 1, verdict.wait_seconds);
      wait_unless_cancelled(verdict.wait_seconds, cancel);
      continue;
    }
    return StreamResponse{transfer.status, std::move(transfer.body), false};
  }
}

}  // namespace vellumor::llm
