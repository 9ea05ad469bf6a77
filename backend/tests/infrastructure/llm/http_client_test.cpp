#include "infrastructure/llm/http/http_client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "fake_model_server/fake_model_server.h"
#include "infrastructure/config/environment_views.h"
#include "infrastructure/llm/http/http_errors.h"
#include "infrastructure/logging/logging_setup.h"
#include "support/backend_process.h"
#include "support/logging/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vellumor::llm {
namespace {

// An HTTPS endpoint with a self-signed certificate (the openssl tool's test
// server), killed with the test.
class SelfSignedServer {
 public:
  explicit SelfSignedServer(const TempDir& dir) : port_(BackendProcess::free_port()) {
    const std::string key = (dir / "key.pem").string();
    const std::string cert = (dir / "cert.pem").string();
    const std::string make_cert =
        "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 -keyout " + key +
        " -out " + cert + " >/dev/null 2>&1";
    if (std::system(make_cert.c_str()) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      std::freopen("/dev/null", "r", stdin);
      std::freopen("/dev/null", "w", stdout);
      std::freopen("/dev/null", "w", stderr);
      const std::string accept = "127.0.0.1:" + std::to_string(port_);
      ::execlp("openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert", cert.c_str(),
               "-key", key.c_str(), "-www", "-quiet", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~SelfSignedServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int port_;
  pid_t pid_ = -1;
};

// Certificates are verified whatever DISABLE_SSL_VERIFY says: a model
// endpoint must not be impersonated on the way to it.
TEST(HttpClientTest, SelfSignedCertificateIsRefusedEvenWhenTheSwitchSaysOtherwise) {
  if (std::system("command -v openssl >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "openssl tool not installed";
  TempDir dir;
  SelfSignedServer server(dir);
  ASSERT_TRUE(server.started());
  ScopedEnv env;
  env.set("DISABLE_SSL_VERIFY", "true");
  env.set("CURL_CA_BUNDLE", std::nullopt);
  HttpClient client(HttpClientOptions{.connect_timeout_seconds = 60, .read_timeout_seconds = 60});
  HttpRequest request{.method = "GET", .url = server.url()};
  // The test server may need a moment to listen; a refused connection is retried.
  for (int attempt = 0;; ++attempt) {
    try {
      client.send(request);
      FAIL() << "the self-signed certificate was accepted";
    } catch (const HttpTransportError& error) {
      if (error.curl_code() == 7 && attempt < 100) {  // not listening yet
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      EXPECT_EQ(error.curl_code(), 60) << error.what();  // peer certificate cannot be authenticated
      return;
    }
  }
}

TEST(HttpClientTest, HeadersAreReplacedWithoutRegardToLetterCase) {
  HttpHeaders headers = {{"User-Agent", "a"}, {"X-One", "1"}, {"user-agent", "b"}};
  set_header(headers, "USER-AGENT", "c");
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[0].name, "USER-AGENT");
  EXPECT_EQ(headers[0].value, "c");
  EXPECT_EQ(url_encode("a b/ç"), "a%20b%2F%C3%A7");
}

// DEBUG_HTTP shows one line per exchange under the client's own logger; the
// query, where some endpoints take the key, never appears.
TEST(HttpClientTest, ExchangesAreLoggedOnlyWhenHttpDebuggingIsAsked) {
  fake_model::FakeModelServer server;
  server.on("GET", "/v1/models", {fake_model::Reply::json({{"data", nlohmann::json::array()}})});
  HttpClient client;
  const HttpRequest request{.method = "GET",
                            .url = server.base_url() + "/v1/models?key=secret-key-123"};
  for (const bool debug : {false, true}) {
    SCOPED_TRACE(debug);
    config::LoggingEnvironmentSettings env;
    env.debug_http = debug;
    logging::setup_logging(20, "", &env);
    LogCapture capture;
    EXPECT_EQ(client.send(request).status, 200);
    const std::string expected = "GET " + server.base_url() + "/v1/models -> 200";
    EXPECT_EQ(capture.count(expected), debug ? 1u : 0u) << capture.dump();
    EXPECT_FALSE(capture.contains("secret-key-123"));
  }
  logging::setup_logging(20, "");
}

}  // namespace
}  // namespace vellumor::llm
