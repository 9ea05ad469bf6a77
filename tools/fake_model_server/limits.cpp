/*
 * Builds the scripted refusals and listings a test can hand to the fake server. Small helpers
 * shape one error body per wire format, and the public functions wrap such a body into a `Reply`,
 * adding a status and, where a wait is named, a header or a detail in the body. The two page
 * makers return handlers that remember nothing between requests: the place in the list comes from
 * the cursor the client sends back. The embeddings functions start from a well-formed body and
 * then disturb its `data` list.
 */
#include "fake_model_server/limits.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <utility>

#include "fake_model_server/wire.h"

namespace vellumor::fake_model::limits {

using nlohmann::json;

namespace {

// Rounds up so that a client waiting the named seconds does not come back early: 1.2 gives "2",
// 0.2 gives "1", 2.0 stays "2".
std::string whole_seconds_text(double seconds) {
  return std::to_string(static_cast<long long>(std::ceil(seconds)));
}

// "Wed, 21 Oct 2015 07:28:00 GMT", `seconds` from now.
std::string http_date_in(double seconds) {
  // The fraction is kept to the millisecond here, but the printed date has whole seconds only, so
  // a wait computed from the header can differ slightly from `seconds`.
  const auto at = std::chrono::system_clock::now() +
                  std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  const std::time_t time = std::chrono::system_clock::to_time_t(at);
  std::tm parts{};
  // The format below spells GMT as plain text, so the parts must be in UTC. gmtime_r also fills
  // the caller's struct instead of a shared buffer, which matters when several server threads
  // answer at once.
  gmtime_r(&time, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return text;
}

json openai_error(const std::string& message, const std::string& type, const std::string& code) {
  return {{"error", {{"message", message}, {"type", type}, {"param", nullptr}, {"code", code}}}};
}

json anthropic_error(const std::string& type, const std::string& message) {
  return {{"type", "error"}, {"error", {{"type", type}, {"message", message}}}};
}

// `details` is written even when it is an empty array, so callers pass `json::array()` when they
// have nothing to add.
json gemini_error(int code, const std::string& status, const std::string& message, json details) {
  return {{"error",
           {{"code", code},
            {"message", message},
            {"status", status},
            {"details", std::move(details)}}}};
}

json retry_info(double seconds) {
  // Gemini writes the delay as a duration text: "43s", "1.500s".
  char text[32];
  // %g keeps six significant digits and drops trailing zeros: 43 gives "43s", 1.5 gives "1.5s".
  std::snprintf(text, sizeof text, "%gs", seconds);
  return {{"@type", "type.googleapis.com/google.rpc.RetryInfo"}, {"retryDelay", text}};
}

json rate_limit_body(Format format) {
  switch (format) {
    case Format::kOpenAI:
      return openai_error("Rate limit reached for requests per min. Please try again shortly.",
                          "requests", "rate_limit_exceeded");
    case Format::kAnthropic:
      return anthropic_error("rate_limit_error",
                             "Number of request tokens has exceeded your per-minute rate limit");
    case Format::kGemini:
      return gemini_error(429, "RESOURCE_EXHAUSTED",
                          "Resource has been exhausted (e.g. check quota).", json::array());
  }
  // Reached only with a value outside the enumerators; it gives every path a return value.
  return json::object();
}

}  // namespace

// Starts from the plain refusal and adds the wait on top. The JSON body is kept beside the reply
// because the reply holds it only as text, and one way of naming the wait has to change the JSON
// itself.
Reply rate_limited(Format format, Wait wait, double seconds) {
  json body = rate_limit_body(format);
  Reply reply = Reply::json(body, 429);
  switch (wait) {
    case Wait::kNone:
      break;
    case Wait::kRetryAfter:
      reply.headers.emplace_back("Retry-After", whole_seconds_text(seconds));
      break;
    case Wait::kRetryAfterMs:
      // Both headers are sent, and they can disagree: 1.5 seconds gives "1500" here and "2" in
      // Retry-After. A test can tell from the pause which one the client obeyed.
      reply.headers.emplace_back("retry-after-ms",
                                 std::to_string(static_cast<long long>(seconds * 1000)));
      reply.headers.emplace_back("Retry-After", whole_seconds_text(seconds));
      break;
    case Wait::kRetryAfterDate:
      reply.headers.emplace_back("Retry-After", http_date_in(seconds));
      break;
    case Wait::kRetryInfo:
      // For Gemini this replaces the empty `details` array; in the other formats it adds the
      // field. The reply must be built again, since the first one already holds the old text, and
      // no header is lost because none was added on this path.
      body["error"]["details"] = json::array({retry_info(seconds)});
      reply = Reply::json(body, 429);
      break;
  }
  return reply;
}

Reply overloaded(double seconds) {
  Reply reply = Reply::json(anthropic_error("overloaded_error", "Overloaded"), 529);
  // Zero or a negative value leaves the header out, so the client has to choose its own pause.
  if (seconds > 0) reply.headers.emplace_back("retry-after", whole_seconds_text(seconds));
  return reply;
}

Reply overloaded_mid_stream(const std::vector<std::string>& pieces) {
  std::vector<std::string> events = wire::anthropic_stream(pieces);
  // message_start, content_block_start, ping and the text deltas; the block's end and the stop
  // never come.
  events.resize(3 + pieces.size());
  // Relies on the builder making three opening events and one delta for each piece: with two
  // pieces, five events stay and this one becomes the sixth. If the builder's opening changes, the
  // number above must change with it.
  events.push_back("event: error\ndata: " +
                   anthropic_error("overloaded_error", "Overloaded").dump());
  return Reply::sse(events);
}

// `status` is not checked. It becomes the HTTP status and, for Gemini, also the `code` in the
// body, where 503 is named UNAVAILABLE and any other number INTERNAL.
Reply server_error(Format format, int status) {
  switch (format) {
    case Format::kOpenAI:
      return Reply::json(openai_error("The server had an error while processing your request.",
                                      "server_error", ""),
                         status);
    case Format::kAnthropic:
      return Reply::json(anthropic_error("api_error", "Internal server error"), status);
    case Format::kGemini:
      return Reply::json(
          gemini_error(status, status == 503 ? "UNAVAILABLE" : "INTERNAL",
                       "The model is overloaded. Please try again later.", json::array()),
          status);
  }
  return Reply::json(wire::error_body("server error"), status);
}

// The status is 429, as for a passing rate limit, so a client has to read the body to tell them
// apart: the type and code for OpenAI, the message for Anthropic, and the details for Gemini.
Reply quota_spent(Format format) {
  switch (format) {
    case Format::kOpenAI:
      return Reply::json(
          openai_error(
              "You exceeded your current quota, please check your plan and billing details.",
              "insufficient_quota", "insufficient_quota"),
          429);
    case Format::kAnthropic:
      return Reply::json(
          anthropic_error("rate_limit_error",
                          "This request would exceed your organization's spend limit "
                          "(enforced_spend_limit_reached). Raise the limit in the console."),
          429);
    case Format::kGemini: {
      json quota = {
          {"@type", "type.googleapis.com/google.rpc.QuotaFailure"},
          {"violations",
           json::array({{{"quotaMetric",
                          "generativelanguage.googleapis.com/generate_content_free_tier_requests"},
                         {"quotaId", "GenerateRequestsPerDayPerProjectPerModel-FreeTier"},
                         {"quotaValue", "50"}}})}};
      return Reply::json(
          gemini_error(
              429, "RESOURCE_EXHAUSTED",
              "You exceeded your current quota, please check your plan and billing details.",
              json::array({quota, retry_info(40)})),
          429);
    }
  }
  return Reply::json(wire::error_body("quota"), 429);
}

Handler anthropic_model_pages(std::vector<std::string> ids, std::size_t page_size) {
  return [ids = std::move(ids), page_size](const RecordedRequest& request) {
    std::size_t start = 0;
    // The cursor names the last model already seen, so the page starts one past it. With ids a, b,
    // c and a page size of 2, `after_id=b` gives only c. An unknown id runs to the end and gives
    // an empty page. The first match wins, so ids must be distinct.
    if (request.has_query("after_id")) {
      const std::string after = request.query_value("after_id");
      while (start < ids.size() && ids[start] != after) ++start;
      if (start < ids.size()) ++start;
    }
    // `page_size` must be at least 1: with 0 the page stays empty while more models are still
    // announced.
    const std::size_t end = std::min(ids.size(), start + page_size);
    json data = json::array();
    for (std::size_t index = start; index < end; ++index) {
      data.push_back({{"type", "model"},
                      {"id", ids[index]},
                      {"display_name", ids[index]},
                      {"created_at", "2025-02-19T00:00:00Z"}});
    }
    // The conditions also guard the indexing: `end - 1` is read only when the page holds
    // something, and an empty page gets null ids.
    return Reply::json({{"data", data},
                        {"has_more", end < ids.size()},
                        {"first_id", start < end ? json(ids[start]) : json(nullptr)},
                        {"last_id", start < end ? json(ids[end - 1]) : json(nullptr)}});
  };
}

Handler gemini_model_pages(std::vector<std::string> ids, std::size_t page_size, std::string key) {
  return [ids = std::move(ids), page_size, key = std::move(key)](const RecordedRequest& request) {
    // Checked before the query is read, so a wrong key answers 403 whatever the page token is.
    if (request.header("x-goog-api-key") != key) {
      return Reply::json(gemini_error(403, "PERMISSION_DENIED",
                                      "Method doesn't allow unregistered callers.", json::array()),
                         403);
    }
    // The token is the index of the next model in decimal, as written below, so it must be one
    // this handler gave out. Five ids at two a page give the tokens "2" and "4".
    const std::size_t start =
        request.has_query("pageToken") ? std::stoul(request.query_value("pageToken")) : 0;
    const std::size_t end = std::min(ids.size(), start + page_size);
    json models = json::array();
    for (std::size_t index = start; index < end; ++index) {
      models.push_back(
          {{"name", "models/" + ids[index]},
           {"displayName", ids[index]},
           {"supportedGenerationMethods", json::array({"generateContent", "countTokens"})}});
    }
    json body = {{"models", models}};
    // The last page carries no token, which is how a client learns to stop.
    if (end < ids.size()) body["nextPageToken"] = std::to_string(end);
    return Reply::json(body);
  };
}

json embeddings_reordered(const std::vector<std::vector<double>>& vectors) {
  json body = wire::embeddings(vectors);
  json reversed = json::array();
  // Copies into a second array, because changing `data` while walking it would break the
  // iterators. It takes at least two vectors for the order to differ.
  for (auto item = body["data"].rbegin(); item != body["data"].rend(); ++item)
    reversed.push_back(*item);
  body["data"] = reversed;
  return body;
}

json embeddings_short(const std::vector<std::vector<double>>& vectors) {
  json body = wire::embeddings(vectors);
  // The last item goes, so three vectors leave the first two. The check keeps `size() - 1` from
  // wrapping on an empty list.
  if (!body["data"].empty()) body["data"].erase(body["data"].size() - 1);
  return body;
}

}  // namespace vellumor::fake_model::limits
