// Rate limits, overload, spent quotas and paged model lists on the real
// backend program, with the fake model server speaking each vendor's format:
// a refusal that passes is tried again after at least the wait the vendor
// asked for; one that does not (a spent quota, a wait past the call's limit)
// fails at once, in Chinese, without a second request.

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>

#include "fake_model_server/fake_model_server.h"
#include "fake_model_server/limits.h"
#include "fake_model_server/wire.h"
#include "support/backend_process.h"
#include "support/temp_dir.h"

namespace vellumor::vendor_limits_test {
namespace {

using fake_model::FakeModelServer;
using fake_model::Reply;
namespace limits = fake_model::limits;
namespace wire = fake_model::wire;
using limits::Format;
using limits::Wait;
using nlohmann::json;

// Distinctive enough that finding it in an answer can only mean the key leaked, which the tests
// below search for.
constexpr const char* kKey = "sk-live-limits-0123456789";

// When no HTTP answer came at all, status stays 0 and body stays null, so a check for 200 fails
// cleanly. The raw text is kept beside the parsed body for failure messages and for searching the
// whole answer for the key.
struct Answer {
  int status = 0;
  json body;
  std::string text;
};

// One backend process serves the whole suite, so a configuration saved by one test is still there
// for the next. Each test makes its own fake model server and passes its address in the profile,
// which keeps the scripted replies and request counts apart.
class VendorLimitsRoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    backend_ = new BackendProcess(dir_->path());
    BackendProcess::Options options;
    // Provider choice, keys and proxies from the developer's shell must not decide the outcome:
    // the profiles sent by the tests alone name the vendor, address and key.
    for (const char* name :
         {"LLM_PROVIDER", "OPENAI_API_KEY", "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN",
          "GEMINI_API_KEY", "EMBEDDING_API_KEY", "http_proxy", "HTTP_PROXY"}) {
      options.env[name] = std::nullopt;
    }
    ASSERT_TRUE(backend_->start(options));
    ASSERT_TRUE(backend_->wait_ready(60.0)) << backend_->stderr_text();
  }
  static void TearDownTestSuite() {
    // The process goes first, because it was started on the directory that the next line removes.
    delete backend_;
    delete dir_;
  }

  // Sends any method other than GET or PUT as a POST, and a null body as an empty payload.
  static Answer call(const std::string& method, const std::string& path,
                     const json& body = nullptr) {
    httplib::Client client = backend_->client();
    // The connection test answers only once its retries are over, so the client has to outlast the
    // waits the vendor asked for.
    client.set_read_timeout(120, 0);
    const std::string payload = body.is_null() ? "" : body.dump();
    httplib::Result result = method == "GET" ? client.Get(path.c_str())
                             : method == "PUT"
                                 ? client.Put(path.c_str(), payload, "application/json")
                                 : client.Post(path.c_str(), payload, "application/json");
    Answer answer;
    if (!result) return answer;
    answer.status = result->status;
    answer.text = result->body;
    // With exceptions switched off, a reply that is not JSON gives a discarded value instead of
    // throwing; the caller can still print the text.
    answer.body = json::parse(result->body, nullptr, false);
    return answer;
  }

  static const char* protocol_of(Format format) {
    return format == Format::kOpenAI      ? "openai"
           : format == Format::kAnthropic ? "anthropic"
                                          : "gemini";
  }
  // The three vendors put the version in different places. The OpenAI base already ends in /v1 and
  // is followed by /chat/completions, while the Anthropic base is the bare server address and
  // /v1/messages follows it. Base and remainder together must give the path in call_path.
  static std::string base_of(const FakeModelServer& server, Format format) {
    return server.base_url() + (format == Format::kGemini   ? "/v1beta"
                                : format == Format::kOpenAI ? "/v1"
                                                            : "");
  }
  // The path on which the fake server is scripted and its requests are counted. The Gemini one
  // contains the model name, so it has to match the model set in profile_for.
  static std::string call_path(Format format) {
    return format == Format::kOpenAI      ? "/v1/chat/completions"
           : format == Format::kAnthropic ? "/v1/messages"
                                          : "/v1beta/models/fake-model:generateContent";
  }
  static Reply answer_of(Format format) {
    return format == Format::kOpenAI      ? Reply::json(wire::chat_answer("连接成功"))
           : format == Format::kAnthropic ? Reply::json(wire::anthropic_answer({"连接成功"}))
                                          : Reply::json(wire::gemini_answer({"连接成功"}));
  }
  // The legacy switch matters for OpenAI, whose requests are expected on the chat completions path
  // that call_path names.
  static json profile_for(const FakeModelServer& server, Format format,
                          const std::string& id = "main") {
    return {{"id", id},
            {"name", std::string("配置-") + protocol_of(format)},
            {"protocol", protocol_of(format)},
            {"base_url", base_of(server, format)},
            {"api_key", kKey},
            {"model", "fake-model"},
            {"use_legacy_chat_completions", true}};
  }

  static inline TempDir* dir_ = nullptr;
  static inline BackendProcess* backend_ = nullptr;
};

// Measured between arrivals at the fake server, so the gap covers the backend's wait plus a little
// travel and processing time, whatever the test client itself spent.
double seconds_between(const fake_model::RecordedRequest& first,
                       const fake_model::RecordedRequest& second) {
  return std::chrono::duration<double>(second.received_at - first.received_at).count();
}

// Fault: plain calls were retried at +0.25 s and +0.5 s whatever the vendor
// asked, Gemini never, an Anthropic 529 not at all, and a spent quota was
// retried like a rate limit.
TEST_F(VendorLimitsRoutesTest,
       ARefusalIsRetriedAfterTheAskedWaitOrFailsInChineseWithoutASecondRequest) {
  // A null failure marks a case that must be retried and succeed; least_gap is read only for
  // those. The others carry 0 there and are checked for their message.
  struct Case {
    const char* name;
    Format format;
    std::function<Reply()> refusal;  // made when asked: a date names a time from now
    double least_gap;                // seconds between the two requests, when retried
    const char* failure;             // a part of the Chinese failure, when not retried
  };
  // These helpers return functions that run long after the helper has returned, hence the captures
  // by value.
  const auto rate_limited = [](Format format, Wait wait, double seconds) {
    return [=] { return limits::rate_limited(format, wait, seconds); };
  };
  const auto server_error = [](Format format, int status) {
    return [=] { return limits::server_error(format, status); };
  };
  const auto quota_spent = [](Format format) {
    return [=] { return limits::quota_spent(format); };
  };
  // Where the vendor names a wait, the smallest gap is that wait: 1.2 s in retry-after-ms gives
  // 1.2. The plain 500 and 503 cases name none, so 0.1 only shows that the retry was not
  // immediate. The 120 s case is refused for its length alone, although it is an ordinary rate
  // limit.
  const Case cases[] = {
      {"OpenAI 429 Retry-After", Format::kOpenAI,
       rate_limited(Format::kOpenAI, Wait::kRetryAfter, 1), 1.0, nullptr},
      {"OpenAI 429 retry-after-ms", Format::kOpenAI,
       rate_limited(Format::kOpenAI, Wait::kRetryAfterMs, 1.2), 1.2, nullptr},
      // The date has whole seconds: two from now is at least one.
      {"OpenAI 429 Retry-After date", Format::kOpenAI,
       rate_limited(Format::kOpenAI, Wait::kRetryAfterDate, 2), 0.9, nullptr},
      {"OpenAI 500", Format::kOpenAI, server_error(Format::kOpenAI, 500), 0.1, nullptr},
      {"OpenAI 503", Format::kOpenAI, server_error(Format::kOpenAI, 503), 0.1, nullptr},
      {"OpenAI insufficient_quota", Format::kOpenAI, quota_spent(Format::kOpenAI), 0,
       "模型服务的额度已用完"},
      {"OpenAI wait past the limit", Format::kOpenAI,
       rate_limited(Format::kOpenAI, Wait::kRetryAfter, 120), 0, "服务要求等待 120 秒"},
      {"Anthropic 429 retry-after", Format::kAnthropic,
       rate_limited(Format::kAnthropic, Wait::kRetryAfter, 1), 1.0, nullptr},
      {"Anthropic 529", Format::kAnthropic, [] { return limits::overloaded(1); }, 1.0, nullptr},
      {"Anthropic spend limit", Format::kAnthropic, quota_spent(Format::kAnthropic), 0,
       "模型服务的额度已用完"},
      {"Gemini 429 RetryInfo", Format::kGemini,
       rate_limited(Format::kGemini, Wait::kRetryInfo, 1.5), 1.5, nullptr},
      {"Gemini 503", Format::kGemini, server_error(Format::kGemini, 503), 0.1, nullptr},
      {"Gemini per-day quota", Format::kGemini, quota_spent(Format::kGemini), 0,
       "模型服务的额度已用完"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case starts its count at zero, which the reply below depends on.
    FakeModelServer server;
    // The refusal is made when the first request comes, the answer after it.
    server.on("POST", call_path(c.format), [&c, &server](const fake_model::RecordedRequest&) {
      // The request being answered is already counted: the first sees 1 and gets the refusal, the
      // second sees 2 and gets the normal answer.
      return server.count(call_path(c.format)) == 1 ? c.refusal() : answer_of(c.format);
    });
    const Answer tested = call("POST", "/api/v1/llm-control/test", profile_for(server, c.format));
    // The route itself answers 200 even when the vendor refused; the outcome is in the "ok" field.
    ASSERT_EQ(tested.status, 200) << tested.text;
    const auto requests = server.requests(call_path(c.format));
    if (c.failure == nullptr) {
      EXPECT_EQ(tested.body["ok"], true) << tested.text;
      // Must stop the test on failure, since the next line indexes both requests.
      ASSERT_EQ(requests.size(), 2u) << tested.text;
      // Only a lower bound, so a slow machine cannot fail it.
      EXPECT_GE(seconds_between(requests[0], requests[1]), c.least_gap);
    } else {
      EXPECT_EQ(tested.body["ok"], false) << tested.text;
      EXPECT_EQ(requests.size(), 1u) << "never retried";
      // A missing error becomes an empty string, which then fails the search for the Chinese text
      // instead of throwing.
      const std::string error = tested.body.value("error", "");
      EXPECT_NE(error.find(c.failure), std::string::npos) << error;
      EXPECT_EQ(error.find("{"), std::string::npos) << "no raw vendor JSON: " << error;
      EXPECT_EQ(error.find(kKey), std::string::npos);
    }
  }
}

TEST_F(VendorLimitsRoutesTest,
       AConnectionTestRefusedByTheVendorSaysSoInChineseWithItsStatusAndWords) {
  FakeModelServer server;
  server.on("POST", "/v1/chat/completions",
            {Reply::json({{"error",
                           {{"message", "The model `fake-model` does not exist"},
                            {"type", "invalid_request_error"}}}},
                         404)});
  const Answer tested =
      call("POST", "/api/v1/llm-control/test", profile_for(server, Format::kOpenAI));
  ASSERT_EQ(tested.status, 200) << tested.text;
  EXPECT_EQ(tested.body["ok"], false);
  // Compared whole, not by fragment: the status code and the vendor's own message must both appear
  // unchanged inside the Chinese sentence.
  EXPECT_EQ(tested.body["error"],
            "模型服务返回错误（HTTP 404），请稍后重试或检查「模型设置」。服务的原话：The model "
            "`fake-model` does not exist");
}

// Fault: Gemini's list answered success with no models (the key went as a
// bearer token, the answer's `models[].name` was not read), Anthropic's
// stopped at its first page, and a saved profile could not list at all
// until its key was typed again.
TEST_F(VendorLimitsRoutesTest, ModelListsAreReadPageByPageWithTheSavedProfilesStoredKey) {
  // Five ids at two a page make three pages: m-1 and m-2, m-3 and m-4, then m-5 alone. The short
  // last page shows that reading goes on to the end.
  const std::vector<std::string> ids = {"m-1", "m-2", "m-3", "m-4", "m-5"};
  struct Case {
    Format format;
    const char* path;
  };
  for (const Case& c :
       {Case{Format::kGemini, "/v1beta/models"}, Case{Format::kAnthropic, "/v1/models"}}) {
    SCOPED_TRACE(protocol_of(c.format));
    FakeModelServer server;
    server.on("GET", c.path,
              c.format == Format::kGemini ? limits::gemini_model_pages(ids, 2, kKey)
                                          : limits::anthropic_model_pages(ids, 2));
    const json profile = profile_for(server, c.format, "saved");
    // The active profile is deliberately the other one, so the listing below has to find the key
    // through the profile_id it is given.
    const Answer saved =
        call("PUT", "/api/v1/llm-control",
             {{"active_profile_id", "other"},
              {"profiles", {profile_for(server, Format::kOpenAI, "other"), profile}}});
    ASSERT_EQ(saved.status, 200) << saved.text;
    std::string masked;
    for (const auto& shown : saved.body["config"]["profiles"]) {
      if (shown["id"] == "saved") masked = shown["api_key"].get<std::string>();
    }
    ASSERT_FALSE(masked.empty()) << saved.text;
    // If the reply held the real key, the listing would succeed without any use of the stored one
    // and prove nothing.
    ASSERT_NE(masked, kKey);

    // The page holds only the mask: it names the saved profile.
    const Answer listed = call("POST", "/api/v1/llm-control/models",
                               {{"protocol", protocol_of(c.format)},
                                {"base_url", base_of(server, c.format)},
                                {"api_key", masked},
                                {"profile_id", "saved"}});
    ASSERT_EQ(listed.status, 200) << listed.text;
    EXPECT_EQ(listed.body["count"], 5) << listed.text;
    std::vector<std::string> got;
    for (const auto& item : listed.body["items"]) got.push_back(item["id"].get<std::string>());
    EXPECT_EQ(got, ids);
    EXPECT_EQ(listed.text.find(kKey), std::string::npos);
    const auto requests = server.requests(c.path);
    // One request for each page; the check on the third one below needs it to exist.
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests) {
      if (c.format == Format::kGemini) {
        EXPECT_EQ(request.header("x-goog-api-key"), kKey);
        EXPECT_FALSE(request.has_query("key")) << "the key never goes in the address";
      } else {
        EXPECT_EQ(request.header("x-api-key"), kKey);
      }
    }
    if (c.format == Format::kAnthropic) {
      // The cursor for the third page is the last id of the second.
      EXPECT_EQ(requests[2].query_value("after_id"), "m-4");
    }

    // The stored key never goes to an address the profile does not name.
    FakeModelServer elsewhere;
    // The page format does not matter here, even for the Gemini round, because this server must
    // never be asked.
    elsewhere.on("GET", c.path, limits::anthropic_model_pages(ids, 2));
    const Answer refused = call("POST", "/api/v1/llm-control/models",
                                {{"protocol", protocol_of(c.format)},
                                 {"base_url", base_of(elsewhere, c.format)},
                                 {"api_key", masked},
                                 {"profile_id", "saved"}});
    EXPECT_EQ(refused.status, 400) << refused.text;
    // Refused before any request left the backend, so the key was not sent there even once.
    EXPECT_EQ(elsewhere.count(c.path), 0u);
  }
}

}  // namespace
}  // namespace vellumor::vendor_limits_test
