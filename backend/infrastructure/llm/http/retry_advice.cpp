/*
 * Works out what a refused model request says about retrying it. read_retry_advice combines the
 * other readers: the body is first searched for a spent quota, which overrides a status that would
 * otherwise pass by itself, and then the wait is taken from the headers or, failing that, from the
 * body. The body readers share one step that cuts the "error" object out of the JSON and yields
 * null for anything else, so a malformed body counts as saying nothing.
 */
#include "infrastructure/llm/http/retry_advice.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <iomanip>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/text/code_points.h"
#include "common/text/unicode.h"

namespace vellumor::llm {

namespace {

// Only the header's own name is lower-cased here, so `name` must be passed in lower case. The
// first match wins when a header is repeated.
std::optional<std::string> advice_header_value(const HttpHeaders& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (text::ascii_lower(header.name) == name) return text::strip(header.value);
  }
  return std::nullopt;
}

std::optional<double> advice_number(std::string_view text) {
  double value = 0;
  const char* end = text.data() + text.size();
  auto [at, error] = std::from_chars(text.data(), end, value);
  // The whole text must be a number: "40" gives 40, while "40s" stops before the end and is
  // refused. from_chars also reads "inf" and "nan", which the finite check keeps out of the wait.
  if (error != std::errc() || at != end || !std::isfinite(value) || value < 0) return std::nullopt;
  return value;
}

// "Wed, 21 Oct 2015 07:28:00 GMT", the one date form a server may send.
std::optional<std::chrono::system_clock::time_point> advice_http_date(const std::string& text) {
  std::tm parts{};
  std::istringstream in(text);
  // The day and month names are English whatever locale the process runs in.
  in.imbue(std::locale::classic());
  in >> std::get_time(&parts, "%a, %d %b %Y %H:%M:%S");
  if (in.fail()) return std::nullopt;
  // The parts are in GMT and timegm reads them so; mktime would apply the machine's time zone.
  const std::time_t at = timegm(&parts);
  if (at == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(at);
}

nlohmann::json advice_error_object(std::string_view body) {
  // Invalid JSON gives a discarded value instead of an exception, and the is_object check below
  // turns that into null.
  auto parsed = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  // Gemini sometimes wraps its error in a one-item list.
  if (parsed.is_array() && !parsed.empty()) parsed = parsed.front();
  if (!parsed.is_object()) return nlohmann::json();
  auto error = parsed.find("error");
  return error != parsed.end() && error->is_object() ? *error : nlohmann::json();
}

std::string advice_text_member(const nlohmann::json& object, const char* name) {
  auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

bool advice_type_ends_with(const nlohmann::json& detail, std::string_view suffix) {
  return text::ends_with(advice_text_member(detail, "@type"), suffix);
}

// A per-day Gemini quota: its QuotaFailure names the quota ("…PerDay…").
bool gemini_daily_quota(const nlohmann::json& error) {
  if (advice_text_member(error, "status") != "RESOURCE_EXHAUSTED") return false;
  auto details = error.find("details");
  if (details == error.end() || !details->is_array()) return false;
  for (const auto& detail : *details) {
    if (!detail.is_object() || !advice_type_ends_with(detail, "google.rpc.QuotaFailure")) continue;
    auto violations = detail.find("violations");
    if (violations == detail.end() || !violations->is_array()) continue;
    for (const auto& violation : *violations) {
      if (!violation.is_object()) continue;
      // The space keeps the end of one name from running into the start of the other and forming a
      // false "perday".
      const std::string named = text::ascii_lower(advice_text_member(violation, "quotaId") + " " +
                                                  advice_text_member(violation, "quotaMetric"));
      if (named.find("perday") != std::string::npos || named.find("per_day") != std::string::npos)
        return true;
    }
  }
  return false;
}

}  // namespace

bool is_transient_status(long status) {
  // A fixed list, not the whole 5xx range: a 501 is not transient.
  return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 ||
         status == 504 || status == 529;
}

std::optional<double> header_retry_wait(const HttpHeaders& headers,
                                        std::chrono::system_clock::time_point now) {
  if (auto ms = advice_header_value(headers, "retry-after-ms")) {
    // "1500" gives 1.5 seconds. An unreadable value falls through to Retry-After.
    if (auto value = advice_number(*ms)) return *value / 1000.0;
  }
  auto after = advice_header_value(headers, "retry-after");
  if (!after) return std::nullopt;
  if (auto value = advice_number(*after)) return *value;
  // With `now` at 07:27:20, a date of 07:28:00 gives 40 seconds.
  if (auto at = advice_http_date(*after))
    return std::max(0.0, std::chrono::duration<double>(*at - now).count());
  return std::nullopt;
}

std::optional<double> retry_info_delay(std::string_view body) {
  const nlohmann::json error = advice_error_object(body);
  if (!error.is_object()) return std::nullopt;
  auto details = error.find("details");
  if (details == error.end() || !details->is_array()) return std::nullopt;
  for (const auto& detail : *details) {
    if (!detail.is_object() || !advice_type_ends_with(detail, "google.rpc.RetryInfo")) continue;
    std::string delay = text::strip(advice_text_member(detail, "retryDelay"));
    // "43s" loses its "s" and gives 43. A delay without the suffix is skipped, and a later detail
    // may still supply one.
    if (!text::ends_with(delay, "s")) continue;
    delay.pop_back();
    if (auto value = advice_number(delay)) return *value;
  }
  return std::nullopt;
}

bool names_spent_quota(std::string_view body) {
  const nlohmann::json error = advice_error_object(body);
  if (!error.is_object()) return false;
  for (const char* name : {"code", "type"}) {
    const std::string value = advice_text_member(error, name);
    if (value == "insufficient_quota" || value == "enforced_spend_limit_reached") return true;
  }
  // Anthropic names its spend limit in the message of a rate_limit_error.
  if (advice_text_member(error, "message").find("enforced_spend_limit_reached") !=
      std::string::npos)
    return true;
  return gemini_daily_quota(error);
}

RetryAdvice read_retry_advice(long status, const HttpHeaders& headers, std::string_view body,
                              std::chrono::system_clock::time_point now) {
  RetryAdvice advice;
  // A 429 that names insufficient_quota ends up with transient false. Outside 4xx the body is not
  // searched, so a 503 stays transient whatever its body says.
  advice.quota_spent = status >= 400 && status < 500 && names_spent_quota(body);
  advice.transient = !advice.quota_spent && is_transient_status(status);
  // The wait is read even when the answer is not worth retrying, so its presence alone does not
  // call for a retry.
  advice.asked_wait_seconds = header_retry_wait(headers, now);
  if (!advice.asked_wait_seconds) advice.asked_wait_seconds = retry_info_delay(body);
  return advice;
}

std::string vendor_error_message(std::string_view body, std::size_t max_chars) {
  const nlohmann::json error = advice_error_object(body);
  if (!error.is_object()) return "";
  std::string message = text::strip(advice_text_member(error, "message"));
  // Each break becomes a space before the cut, so a CR LF pair leaves two.
  message = text::replace_all(text::replace_all(message, "\r", " "), "\n", " ");
  return text::head(message, max_chars);
}

}  // namespace vellumor::llm
