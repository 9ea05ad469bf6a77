#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_model_server/fake_model_server.h"

// Refusals and listings as each vendor documents them: rate limits with the
// wait they ask for, overload, spent quotas, paged model lists and
// embeddings answers that are reordered or short. See README.md, "Rate
// limits, quotas, model lists and embeddings".
namespace vellumor::fake_model::limits {

// The wire format a refusal is written in.
enum class Format { kOpenAI, kAnthropic, kGemini };

// How a rate limit names its wait.
enum class Wait {
  kNone,            // no wait named
  kRetryAfter,      // "Retry-After: <seconds>"
  kRetryAfterMs,    // "retry-after-ms: <ms>" (OpenAI), beside a rounded-up Retry-After
  kRetryAfterDate,  // "Retry-After: <HTTP date>"
  kRetryInfo,       // Gemini's google.rpc.RetryInfo "retryDelay" in the body
};

// A 429 rate limit in `format`, asking for `seconds` the way `wait` says.
Reply rate_limited(Format format, Wait wait, double seconds);

// Anthropic's 529 overloaded_error (with "retry-after" when `seconds` > 0).
Reply overloaded(double seconds = 0);

// An Anthropic stream that opens well (200, `message_start`, a text block)
// and, after `pieces` of text, ends with an `error` event of
// `overloaded_error`, as the service sends when it is overloaded mid-answer.
Reply overloaded_mid_stream(const std::vector<std::string>& pieces);

// A transient server failure (500, 502, 503) in `format`'s error shape.
Reply server_error(Format format, int status);

// A spent quota or spend limit, which no wait mends: OpenAI's 429
// `insufficient_quota`, Anthropic's 429 naming `enforced_spend_limit_reached`,
// Gemini's per-day RESOURCE_EXHAUSTED quota (which still carries a RetryInfo).
Reply quota_spent(Format format);

// Answers GET /v1/models as Anthropic pages it: `page_size` models a page,
// `has_more`, `first_id`, `last_id`; the next page asked with `after_id`.
Handler anthropic_model_pages(std::vector<std::string> ids, std::size_t page_size);

// Answers GET /v1beta/models as Gemini pages it: `models[].name`
// ("models/<id>"), `nextPageToken`, the next page asked with `pageToken`.
// Answers 403 unless the key comes in "x-goog-api-key" as `key`.
Handler gemini_model_pages(std::vector<std::string> ids, std::size_t page_size, std::string key);

// An OpenAI embeddings answer whose items come in reversed order, each with
// its own `index`.
nlohmann::json embeddings_reordered(const std::vector<std::vector<double>>& vectors);

// An OpenAI embeddings answer holding one vector fewer than given.
nlohmann::json embeddings_short(const std::vector<std::vector<double>>& vectors);

}  // namespace vellumor::fake_model::limits
