// The HTTP machinery over real HTTP on a loopback port: envelopes, 422
// details, redirects, the loopback guard, CORS and event streams.

#include "interfaces/http/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/app_identity.h"
#include "interfaces/http/cors.h"
#include "interfaces/http/http_app.h"
#include "interfaces/http/http_error.h"
#include "interfaces/http/loopback_guard.h"
#include "support/logging/log_capture.h"
#include "support/loopback_socket.h"
#include "support/serving.h"

namespace vellumor::http {
namespace {

using Json = nlohmann::ordered_json;

// The status line and headers of a GET, as the server sent them.
std::string raw_response_head(int port, const std::string& target) {
  const int fd = connect_loopback(port);
  std::string received;
  if (fd >= 0) {
    const std::string request = "GET " + target +
                                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\n\r\n";
    // A short write counts as failure: nothing is read and the caller gets an empty head, which
    // fails its comparisons.
    if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      ssize_t count = 0;
      // The request asks for Connection: close, so the loop ends when the server closes after its
      // answer.
      while ((count = ::read(fd, buffer, sizeof(buffer))) > 0)
        received.append(buffer, static_cast<std::size_t>(count));
    }
  }
  ::close(fd);
  // The + 2 keeps the line break of the last header, so a search for a header with a line break on
  // both sides also finds the last one.
  return received.substr(0, received.find("\r\n\r\n") + 2);
}

// Sends `request` as raw bytes and returns everything the server sent back
// before closing, or before `silence_s` of silence; `closed` tells which.
std::string raw_exchange(int port, const std::string& request, bool* closed = nullptr,
                         int silence_s = 5) {
  const int fd = connect_loopback(port);
  // The receive timeout makes a silent connection end the read loop with -1 instead of blocking
  // for good. It applies to each read, so an answer that keeps arriving may take longer than
  // silence_s in total.
  timeval timeout{silence_s, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  std::string received;
  if (fd >= 0 &&
      ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    ssize_t count = 0;
    while ((count = ::read(fd, buffer, sizeof(buffer))) > 0)
      received.append(buffer, static_cast<std::size_t>(count));
    // read gives 0 when the peer has closed and -1 on a timeout or error. The flag is left
    // untouched if connecting or writing failed, so callers set it to false first.
    if (closed != nullptr) *closed = count == 0;
  }
  ::close(fd);
  return received;
}

// The search moves on by one character, so overlapping matches count too: "aa" is found twice in
// "aaa". The status lines counted in these tests cannot overlap.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A served app with a few routes that fail in each way a route can, and two
// event streams; the guard and CORS run as the application will run them.
class LiveServer {
 public:
  LiveServer() : server_(app_) {
    // Bound before the routes are set up because the CORS policy and the loopback guard further
    // down need the real port number.
    port_ = server_.bind_any_port();
    RouteGroup api("/api/v1");
    api.get("/ok", [](Request&) { return Response::json(Json{{"ok", true}}); });
    api.post("/ok", [](Request&) { return Response::json(Json{{"ok", true}}); });
    api.get("/teapot", [](Request&) -> Response { throw HttpError(418, "I'm a teapot"); });
    // A structured error carries an object instead of a sentence; the envelope then shows that
    // object dumped as a string in both message and detail.
    api.get("/conflict", [](Request&) -> Response {
      throw HttpError::structured(
          409,
          Json{{"error", "merge_conflict"}, {"message", "合并冲突"}, {"conflicts", {"第3章"}}});
    });
    api.get("/boom", [](Request&) -> Response { throw std::runtime_error("数据库已损坏"); });
    // Throws something that is not a std::exception, so there is no what() text to report and the
    // envelope holds the general message alone.
    api.get("/unknown", [](Request&) -> Response { throw 42; });
    api.get("/untold",
            [](Request&) -> Response { throw std::invalid_argument("data must be a list"); });
    api.get("/novels/{novel_id}/chapters/{chapter_id}",
            [](Request& req) {
              // Dereferencing query_int is sound here because days has a default: a request
              // without it reads 7, and a value below 1 or not a number is refused before the
              // handler runs.
              return Response::json(Json{{"chapter_id", req.path_int("chapter_id")},
                                         {"days", *req.query_int("days")}});
            })
        .path_param("chapter_id", schema::integer().gt(0))
        .query("days", schema::integer().ge(1).default_value(7));
    // Registered with the trailing slash; the form without it is answered by a redirect, which the
    // redirect test relies on.
    api.get("/章/", [](Request&) { return Response::json(Json{{"ok", true}}); });
    api.get("/echo/{text}/", [](Request& req) {
      return Response::json(Json{{"text", req.path_text("text")}});
    });
    // Echoes the checked body, not the sent one: fields the schema does not declare are gone from
    // what req.json() returns.
    api.post("/novels/", [](Request& req) { return Response::json(req.json(), 201); })
        .body(schema::object("CreateNovel", {{"title", schema::string().min_length(1)}}));
    api.get("/stream", [](Request&) {
      return Response::event_stream([](EventSink& sink) {
        sink.data(Json{{"type", "chunk"}, {"text", "第一章"}});
        sink.event("done", Json{{"ok", true}});
      });
    });
    api.get("/hold", [this](Request&) {
      return Response::event_stream([this](EventSink& sink) {
        // Counted once the stream's producer runs, not when the request arrives, so held() tells
        // how many streams are really open.
        held_.fetch_add(1);
        std::unique_lock lock(mu_);
        // Waits in slices of 100 ms and sends a ping after each. A ping that cannot be sent means
        // the reader has gone, and the stream ends without waiting for release(). The wait gives
        // up the mutex, so release() can take it.
        while (!released_ && sink.is_open()) {
          released_cv_.wait_for(lock, std::chrono::milliseconds(100));
          if (!released_ && !sink.comment("ping")) break;
        }
      });
    });
    // Long work that lasts until the test lets it end.
    api.get("/slow",
            [this](Request&) {
              // Counted before the wait, so slow_entered() gives the number of handlers that have
              // got a worker, including those still blocked.
              slow_entered_.fetch_add(1);
              std::unique_lock lock(mu_);
              // The predicate covers spurious wake-ups, the shared condition variable being
              // notified for the streams, and a release that came before this handler started to
              // wait.
              released_cv_.wait(lock, [this] { return slow_released_; });
              return Response::json(Json{{"slow", true}});
            })
        .runs_long();
    app_.router().mount("", api);
    const CorsPolicy policy = CorsPolicy::for_service({std::string(kDesktopOrigin)}, port_);
    app_.use(cors_middleware(policy));
    app_.use(loopback_guard(port_, policy));
    // listen() blocks until the server is stopped, so it needs a thread of its own. The
    // constructor returns once serving has begun, which lets tests connect at once.
    thread_ = std::thread([this] { server_.listen(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // Handlers blocked in /hold or /slow are let go first, then the server is stopped, then its
  // thread joined. Joining with a handler still waiting could hang, and the handlers use the mutex
  // and flags of this object.
  ~LiveServer() {
    release();
    release_slow();
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  // The count only grows and the server is shared by the suite, so a test must compare with the
  // value it read at its start.
  int held() const { return held_.load(); }
  int slow_entered() const { return slow_entered_.load(); }
  // There is no way back: once set, later /hold streams end without holding. A second test that
  // needs held streams would need its own server or a reset.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    released_cv_.notify_all();
  }
  // Uses the same mutex and condition variable as release() but a flag of its own, so ending the
  // streams does not let the long requests go, nor the other way round.
  void release_slow() {
    std::lock_guard lock(mu_);
    slow_released_ = true;
    released_cv_.notify_all();
  }
  // Returns a new client, so each caller has its own connection and may change the timeouts
  // without touching another test.
  httplib::Client client() const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(10, 0);
    return client;
  }

 private:
  // Declared before server_, which is constructed from it; members are destroyed in reverse order,
  // so the app outlives the server.
  HttpApp app_;
  HttpServer server_;
  int port_ = -1;
  std::thread thread_;
  std::atomic<int> held_{0};
  std::atomic<int> slow_entered_{0};
  std::mutex mu_;
  std::condition_variable released_cv_;
  bool released_ = false;
  bool slow_released_ = false;
};

// One server serves the whole suite, so counters, release flags and open connections carry over
// from test to test. State that matters must be read at the start of a test, not assumed.
class HttpServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new LiveServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static LiveServer* server_;
};
LiveServer* HttpServerTest::server_ = nullptr;

// Sends one request per row and compares the whole body as text, so the order of keys and the
// presence of null fields are fixed as well as the values.
TEST_F(HttpServerTest, EveryFailureComesInTheEnvelope) {
  struct Row {
    const char* method;
    const char* target;
    const char* body;
    int status;
    const char* expected;
  };
  // HTTP errors repeat the message under detail, while the 500 and 422 answers have no such key. A
  // 422 lists the faults together: chapter 0 and days=x give two entries, path first. In body.9
  // the number is the offset where parsing stopped: the text {"title": is 9 characters long and
  // ends there.
  const Row rows[] = {
      {"GET", "/api/v1/teapot", nullptr, 418,
       R"({"success":false,"message":"I'm a teapot","code":"HTTP_ERROR","details":null,"detail":"I'm a teapot"})"},
      {"GET", "/api/v1/conflict", nullptr, 409,
       R"({"success":false,"message":"{\"error\":\"merge_conflict\",\"message\":\"合并冲突\",\"conflicts\":[\"第3章\"]}",)"
       R"("code":"CONFLICT","details":null,"detail":"{\"error\":\"merge_conflict\",\"message\":\"合并冲突\",\"conflicts\":[\"第3章\"]}"})"},
      {"GET", "/api/v1/boom", nullptr, 500,
       R"({"success":false,"message":"数据库已损坏","code":"INTERNAL_ERROR","details":null})"},
      // A program's own English: the author reads what to do, the text follows for a bug report.
      {"GET", "/api/v1/untold", nullptr, 500,
       R"({"success":false,"message":"服务内部出错，本次操作没有完成。请稍后重试；如果反复出现，请查看日志并反馈（data must be a list）","code":"INTERNAL_ERROR","details":null})"},
      {"GET", "/api/v1/unknown", nullptr, 500,
       R"({"success":false,"message":"服务内部出错，本次操作没有完成。请稍后重试；如果反复出现，请查看日志并反馈","code":"INTERNAL_ERROR","details":null})"},
      {"GET", "/nothing/here", nullptr, 404,
       R"({"success":false,"message":"没有这个地址，它可能已改名或被移除；请检查链接，或回到首页重新进入。","code":"NOT_FOUND","details":null,"detail":"没有这个地址，它可能已改名或被移除；请检查链接，或回到首页重新进入。"})"},
      {"DELETE", "/api/v1/ok", nullptr, 405,
       R"({"success":false,"message":"这个地址不接受这种请求方式，请刷新页面后重试；仍然出现时请更新程序。","code":"HTTP_ERROR","details":null,"detail":"这个地址不接受这种请求方式，请刷新页面后重试；仍然出现时请更新程序。"})"},
      {"GET", "/api/v1/nope/", nullptr, 404,
       R"({"success":false,"message":"没有这个地址，它可能已改名或被移除；请检查链接，或回到首页重新进入。","code":"NOT_FOUND","details":null,"detail":"没有这个地址，它可能已改名或被移除；请检查链接，或回到首页重新进入。"})"},
      {"GET", "/api/v1/nope", nullptr, 404,
       R"({"success":false,"message":"没有这个地址，它可能已改名或被移除；请检查链接，或回到首页重新进入。","code":"NOT_FOUND","details":null,"detail":"没有这个地址，它可能已改名或被移除；请检查链接，或回到首页重新进入。"})"},
      {"GET", "/api/v1/novels/n1/chapters/0?days=x", nullptr, 422,
       R"({"success":false,"message":"请求内容不符合要求，请按各项提示修改后重试","code":"UNPROCESSABLE_ENTITY","details":[)"
       R"({"field":"path.chapter_id","message":"Input should be greater than 0","type":"greater_than"},)"
       R"({"field":"query.days","message":"Input should be a valid integer, unable to parse string as an integer","type":"int_parsing"}]})"},
      {"POST", "/api/v1/novels/", "{}", 422,
       R"({"success":false,"message":"请求内容不符合要求，请按各项提示修改后重试","code":"UNPROCESSABLE_ENTITY","details":[)"
       R"({"field":"body.title","message":"Field required","type":"missing"}]})"},
      {"POST", "/api/v1/novels/", "{\"title\":", 422,
       R"({"success":false,"message":"请求内容不符合要求，请按各项提示修改后重试","code":"UNPROCESSABLE_ENTITY","details":[)"
       R"({"field":"body.9","message":"JSON decode error","type":"json_invalid"}]})"},
  };
  auto client = server_->client();
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.target);
    // A row with a body is sent as POST whatever else it holds; without one, DELETE is picked by
    // name and the rest go out as GET.
    httplib::Result result = row.body != nullptr
                                 ? client.Post(row.target, row.body, "application/json")
                             : std::string(row.method) == "DELETE" ? client.Delete(row.target)
                                                                   : client.Get(row.target);
    // A result is empty when the connection itself failed, and the lines below dereference it,
    // hence ASSERT and not EXPECT.
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, row.status);
    EXPECT_EQ(result->body, row.expected);
    EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");
  }
}

TEST_F(HttpServerTest, EveryAnswerLeavesOneAccessLineOnTheAccessLogger) {
  LogCapture capture;
  auto client = server_->client();
  // The access number in each query makes the line unique, so requests of other tests on the
  // shared server cannot match. The escaped CR LF must be logged as it was sent; decoded, it would
  // break one entry into two lines.
  ASSERT_TRUE(client.Get("/api/v1/ok?access=1&x=%0D%0Ay"));
  ASSERT_TRUE(client.Get("/api/v1/teapot?access=2"));
  // Refused by the loopback guard before it reaches the route, yet it must still leave its line,
  // with status 400.
  ASSERT_TRUE(client.Get("/api/v1/ok?access=3", {{"Host", "evil.test"}}));
  const std::string expected[] = {
      R"(127\.0\.0\.1:\d+ - "GET /api/v1/ok\?access=1&x=%0D%0Ay HTTP/1\.1" 200)",
      R"(127\.0\.0\.1:\d+ - "GET /api/v1/teapot\?access=2 HTTP/1\.1" 418)",
      R"(127\.0\.0\.1:\d+ - "GET /api/v1/ok\?access=3 HTTP/1\.1" 400)",
  };
  // Each line is written once its answer has left, perhaps after the next
  // request on another connection: wait for all three, in any order.
  auto matching = [&](const std::string& pattern) {
    // Takes a fresh copy of the captured lines on each call, since the server's threads may still
    // be adding to them. regex_match needs the whole message to fit, so extra text before or after
    // fails.
    const auto lines = capture.lines();
    return std::count_if(lines.begin(), lines.end(), [&](const LogCapture::Line& line) {
      return line.logger == "server.access" && line.level == 20 &&
             std::regex_match(line.message, std::regex(pattern));
    });
  };
  for (const std::string& pattern : expected) {
    SCOPED_TRACE(pattern);
    EXPECT_TRUE(eventually([&] { return matching(pattern) > 0; })) << capture.dump();
    // The wait above ends at the first match; this line then rules out a request being logged
    // twice.
    EXPECT_EQ(matching(pattern), 1);
  }
}

TEST_F(HttpServerTest, APostWithoutContentLengthHasAnEmptyBodyAndIsAnsweredAtOnce) {
  // What `curl -X POST <url>` sends: no Content-Length, no body.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server_->port()) + "\r\n";
  struct Row {
    std::string request;
    std::string status_line;
    std::string body;
  };
  // A missing body is reported on body itself, unlike an empty object, which is reported on
  // body.title. The length 15 counts bytes, not characters: 10 up to the opening quote of the
  // value, 3 for the one UTF-8 character and 2 to close.
  const Row rows[] = {
      {"POST /api/v1/ok HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", "HTTP/1.1 200 OK",
       R"({"ok":true})"},
      {"POST /api/v1/novels/ HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
       "HTTP/1.1 422 Unprocessable Entity",
       R"({"success":false,"message":"请求内容不符合要求，请按各项提示修改后重试","code":"UNPROCESSABLE_ENTITY","details":[)"
       R"({"field":"body","message":"Field required","type":"missing"}]})"},
      // With a length the body is read as before.
      {"POST /api/v1/novels/ HTTP/1.1\r\n" + host +
           "Content-Type: application/json\r\nContent-Length: 15\r\nConnection: "
           "close\r\n\r\n{\"title\":\"长\"}",
       "HTTP/1.1 201 Created", R"({"title":"长"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.request);
    // If nothing arrives within the five seconds of raw_exchange the answer is empty, and the
    // status line comparison fails.
    const std::string answer = raw_exchange(server_->port(), row.request);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), row.status_line) << answer;
    const auto body_start = answer.find("\r\n\r\n");
    ASSERT_NE(body_start, std::string::npos) << answer;
    // The + 4 skips the blank line itself; what follows up to the close is the body, compared in
    // full.
    EXPECT_EQ(answer.substr(body_start + 4), row.body);
  }
}

TEST_F(HttpServerTest, LongPathsAreAnsweredNotCrashedOn) {
  auto client = server_->client();
  // With the slash the path has 8001 characters. It must pass through routing like a short one and
  // come back as an ordinary miss.
  auto result = client.Get("/" + std::string(8000, 'a'));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 404);
}

TEST_F(HttpServerTest, ValidRequestsReachTheRouteTyped) {
  auto client = server_->client();
  auto chapter = client.Get("/api/v1/novels/n1/chapters/12");
  ASSERT_TRUE(chapter);
  // The number 12 without quotes shows that the path text was converted to an integer, and 7 is
  // the default for the days that were not sent.
  EXPECT_EQ(chapter->body, R"({"chapter_id":12,"days":7})");
  auto created = client.Post("/api/v1/novels/", R"({"title":"长夜","x":1})", "application/json");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 201);
  // The undeclared field x was sent but is not echoed, because the handler sees the body after the
  // schema has been applied.
  EXPECT_EQ(created->body, R"({"title":"长夜"})");
}

TEST_F(HttpServerTest, RedirectsToTheSlashFormKeepTheClientsOwnPathAndQuery) {
  struct Row {
    const char* target;
    const char* location;
  };
  // The slash goes at the end of the path and before the query: /echo/x?x=1 becomes /echo/x/?x=1.
  // Escapes are copied as sent, so %E7%AB%A0 and %20 must not come back decoded or encoded twice.
  const Row rows[] = {
      {"/api/v1/echo/x?x=1", "/api/v1/echo/x/?x=1"},
      {"/api/v1/%E7%AB%A0?q=%20a", "/api/v1/%E7%AB%A0/?q=%20a"},
      // A decoded CR LF would split the header; the sent form keeps it escaped.
      {"/api/v1/echo/a%0D%0ASet-Cookie:%20x=1", "/api/v1/echo/a%0D%0ASet-Cookie:%20x=1/"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    // Raw bytes: the HTTP library's client decodes Location headers it reads.
    const std::string head = raw_response_head(server_->port(), row.target);
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 307 Temporary Redirect");
    // The search includes the line breaks on both sides, so a Location that merely begins with the
    // expected text does not pass.
    EXPECT_NE(head.find("\r\nLocation: " + std::string(row.location) + "\r\n"), std::string::npos)
        << head;
    EXPECT_EQ(head.find("\r\nSet-Cookie"), std::string::npos) << head;
  }
}

// A request whose end a proxy and this server could find in different places
// is refused and its connection closed; a length or coding that cannot be
// served is refused at once, not after a time-out.
TEST_F(HttpServerTest, AmbiguousFramingIsRefusedAndTheConnectionClosed) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server_->port()) + "\r\n";
  const std::string post = "POST /api/v1/ok HTTP/1.1\r\n" + host;
  struct Row {
    const char* name;
    std::string request;
    const char* status_line;
  };
  // Take coding and length: by its chunks the body is the five bytes 0 CR LF CR LF, by its length
  // only the first three, so the last two could be read as the start of another request. The NUL
  // row adds '\0' as a char, because a literal holding it would be cut there when made into a
  // string.
  const Row rows[] = {
      {"two lengths", post + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 400 Bad Request"},
      {"length with letters", post + "Content-Length: 2abc\r\n\r\nab", "HTTP/1.1 400 Bad Request"},
      {"signed length", post + "Content-Length: +2\r\n\r\nab", "HTTP/1.1 400 Bad Request"},
      {"length list", post + "Content-Length: 2, 40\r\n\r\nab", "HTTP/1.1 400 Bad Request"},
      {"negative length", post + "Content-Length: -1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"coding and length",
       post + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"unknown coding", post + "Transfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"coding list", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"line without colon", post + "X-Broken header\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"blank before colon", post + "Content-Length : 0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"NUL in a value", post + "X-A: a" + '\0' + "b\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"folded line", post + "X-A: a\r\n b\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"bare CR", post + "X-A: a\rb\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      // Heads whose lines end otherwise never reach their blank line: they
      // are refused as they arrive, not answered 408 at their deadline.
      {"lines ended by CR alone",
       "POST /api/v1/ok HTTP/1.1\rHost: 127.0.0.1:" + std::to_string(server_->port()) + "\r\r",
       "HTTP/1.1 400 Bad Request"},
      {"an unfinished head with bare LF", "POST /api/v1/ok HTTP/1.1\n" + host,
       "HTTP/1.1 400 Bad Request"},
      {"two hosts", post + host + "Content-Length: 0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"unknown method", "BREW /api/v1/ok HTTP/1.1\r\n" + host + "\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"lower-case method", "get /api/v1/ok HTTP/1.1\r\n" + host + "\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"bad chunk size", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"huge length", post + "Content-Length: 10000000000\r\n\r\n",
       "HTTP/1.1 413 Content Too Large"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Stays false if the exchange fails or ends in silence, so a connection left open cannot pass
    // for a closed one.
    bool closed = false;
    const std::string answer = raw_exchange(server_->port(), row.request, &closed);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), row.status_line) << answer;
    // Apart from the status line, a refusal must announce the close, carry the usual envelope and
    // really close. The rows do not send Connection: close themselves, so the close is the
    // server's own decision.
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find(R"("success":false)"), std::string::npos) << answer;
    EXPECT_TRUE(closed) << "the connection was left open";
  }
}

TEST_F(HttpServerTest, ChunkedBodiesAndPipelinedRequestsAreServed) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server_->port()) + "\r\n";
  // Chunk sizes are hexadecimal and count bytes: 5 covers {"tit and A covers the next ten, three
  // of them for the one Chinese character. The extension after the semicolon and the trailer after
  // the last chunk must be read past without reaching the body.
  const std::string chunked = "POST /api/v1/novels/ HTTP/1.1\r\n" + host +
                              "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "5\r\n{\"tit\r\nA;ext=1\r\nle\":\"长\"}\r\n0\r\nX-Trailer: 1\r\n\r\n";
  const std::string plain = "GET /api/v1/ok HTTP/1.1\r\n" + host + "\r\n";
  const std::string last = "GET /api/v1/ok HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
  bool closed = false;
  const std::string answer =
      raw_exchange(server_->port(), chunked + plain + "\r\n" + last, &closed);
  // rfind with position 0 matches only at the very start, so the chunked POST must be answered
  // first, ahead of the two GETs.
  EXPECT_EQ(answer.rfind("HTTP/1.1 201 Created\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find(R"({"title":"长"})"), std::string::npos) << answer;
  EXPECT_EQ(occurrences(answer, "HTTP/1.1 200 OK\r\n"), 2u) << answer;
  EXPECT_TRUE(closed);
}

TEST_F(HttpServerTest, AMissEveryMethodCanReachNamesTheAllowedOnes) {
  auto client = server_->client();
  auto result = client.Delete("/api/v1/ok");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 405);
  // The path has a GET and a POST route; HEAD is listed although no route was registered for it.
  EXPECT_EQ(result->get_header_value("Allow"), "GET, HEAD, POST");
}

TEST_F(HttpServerTest, OnlyLoopbackHostNamesWithThisPortAreServed) {
  const std::string port = std::to_string(server_->port());
  struct Row {
    std::string host;
    int status;
  };
  // The name is compared without regard to case, but the port must be there and match exactly:
  // localhost alone, localhost with an empty port and a port with an extra digit in front are
  // refused. A loopback address as the mere beginning of a longer name does not count either.
  const Row rows[] = {
      {"127.0.0.1:" + port, 200}, {"localhost:" + port, 200},  {"LocalHost:" + port, 200},
      {"[::1]:" + port, 200},     {"evil.test:" + port, 400},  {"127.0.0.1.evil.test:" + port, 400},
      {"localhost", 400},         {"127.0.0.1:1" + port, 400}, {"localhost:", 400},
  };
  auto client = server_->client();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host);
    // A Host given here takes the place of the one the client would write itself, while the
    // connection still goes to 127.0.0.1.
    auto result = client.Get("/api/v1/ok", {{"Host", row.host}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, row.status);
    if (row.status == 400) {
      EXPECT_EQ(
          result->body,
          R"({"success":false,"message":"Invalid host header","code":"BAD_REQUEST","details":null,"detail":"Invalid host header"})");
    }
  }
}

TEST_F(HttpServerTest, ForeignOriginsMayNotChangeStateNorReadAnswers) {
  const std::string own = "http://127.0.0.1:" + std::to_string(server_->port());
  struct Row {
    const char* method;
    std::string origin;  // empty: no Origin header
    int status;
    std::string allow_origin;
  };
  // The program's own page and the desktop origin are allowed and named back in the answer; no
  // Origin at all is allowed and gets no CORS header. Browsers send the word null for pages
  // without a usable origin, and that counts as foreign.
  const Row rows[] = {
      {"POST", "", 200, ""},
      {"POST", std::string(kDesktopOrigin), 200, std::string(kDesktopOrigin)},
      {"POST", own, 200, own},
      {"POST", "http://evil.test", 403, ""},
      {"POST", "null", 403, ""},
      // A page elsewhere opening an event source or reading a manuscript.
      {"GET", "http://evil.test", 403, ""},
      {"GET", own, 200, own},
  };
  auto client = server_->client();
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.origin);
    httplib::Headers headers;
    // An empty origin must add no header: sending Origin with an empty value would be a different
    // case from not sending it.
    if (!row.origin.empty()) headers.emplace("Origin", row.origin);
    auto result = std::string(row.method) == "POST"
                      ? client.Post("/api/v1/ok", headers, "", "application/json")
                      : client.Get("/api/v1/ok", headers);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, row.status);
    // get_header_value gives an empty string for a header that is absent, so the rows with an
    // empty allow_origin check that none was sent.
    EXPECT_EQ(result->get_header_value("Access-Control-Allow-Origin"), row.allow_origin);
    if (row.status == 403) {
      EXPECT_EQ(nlohmann::json::parse(result->body)["message"], "Origin not allowed");
    }
  }
}

TEST_F(HttpServerTest, PreflightAnswersAllowedOriginsOnly) {
  auto client = server_->client();
  const httplib::Headers allowed = {{"Origin", std::string(kDesktopOrigin)},
                                    {"Access-Control-Request-Method", "POST"},
                                    {"Access-Control-Request-Headers", "content-type,x-trace"}};
  auto ok = client.Options("/api/v1/ok", allowed);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "OK");
  EXPECT_EQ(ok->get_header_value("Access-Control-Allow-Origin"), kDesktopOrigin);
  EXPECT_EQ(ok->get_header_value("Access-Control-Allow-Methods"),
            "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
  // The requested names are handed back as they came, x-trace included, and are not matched
  // against a fixed list.
  EXPECT_EQ(ok->get_header_value("Access-Control-Allow-Headers"), "content-type,x-trace");
  EXPECT_EQ(ok->get_header_value("Access-Control-Max-Age"), "600");
  // The answer depends on the Origin it was asked with, and Vary tells caches not to reuse it for
  // another one.
  EXPECT_EQ(ok->get_header_value("Vary"), "Origin");

  auto refused = client.Options(
      "/api/v1/ok", {{"Origin", "http://evil.test"}, {"Access-Control-Request-Method", "POST"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  // Preflight answers are plain text, for refusals as well; they do not use the JSON envelope.
  EXPECT_EQ(refused->body, "Disallowed CORS origin");
  EXPECT_FALSE(refused->has_header("Access-Control-Allow-Origin"));
}

TEST_F(HttpServerTest, EventStreamsArriveUncompressedWithUnescapedJson) {
  auto client = server_->client();
  // The client offers three codings so that the missing Content-Encoding below means something:
  // without the offer the server would have no reason to compress.
  auto result = client.Get("/api/v1/stream", {{"Accept-Encoding", "gzip, deflate, br"}});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->get_header_value("Content-Type"), "text/event-stream");
  EXPECT_EQ(result->get_header_value("Cache-Control"), "no-cache");
  EXPECT_EQ(result->get_header_value("X-Accel-Buffering"), "no");
  EXPECT_FALSE(result->has_header("Content-Encoding"));
  EXPECT_EQ(
      result->body,
      "data: {\"type\":\"chunk\",\"text\":\"第一章\"}\n\nevent: done\ndata: {\"ok\":true}\n\n");
}

// Streams live on threads of their own: more of them than there are
// workers still leave the workers to ordinary requests.
TEST_F(HttpServerTest, OpenStreamsBeyondTheWorkerCountDoNotStarveOrdinaryRequests) {
  constexpr int kStreams = 96;
  // The test proves something only while there are more streams than ordinary workers; if the
  // default thread count grows to 96 or more, kStreams must grow with it.
  ASSERT_GT(static_cast<std::size_t>(kStreams), ServerOptions{}.thread_count);
  const int before = server_->held();
  std::vector<std::thread> readers;
  for (int idx = 0; idx < kStreams; ++idx) {
    readers.emplace_back([] {
      auto client = server_->client();
      // A loaded machine may take seconds to open all streams; the default
      // 5 s read timeout would close the early ones before the last opens.
      client.set_read_timeout(60, 0);
      // The receiver returns true for each piece, which keeps the client reading; pings arrive as
      // such pieces, and the call returns when the stream ends.
      client.Get("/api/v1/hold", [](const char*, size_t) { return true; });
    });
  }
  // Gives the streams up to about 20 s to open, looking every 10 ms. The loop ends quietly when
  // time runs out, so the count is checked after it.
  for (int waited_ms = 0; server_->held() - before < kStreams && waited_ms < 20000;
       waited_ms += 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(server_->held() - before, kStreams);

  auto client = server_->client();
  client.set_read_timeout(5, 0);
  auto result = client.Get("/api/v1/ok");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);

  // Ends the streams, without which the readers would not return and the joins below would wait.
  server_->release();
  for (auto& reader : readers) reader.join();
}

// Long work beyond every worker there is leaves short requests their own.
// Each long request comes right behind a short one on a kept connection,
// so the worker that answered the short one finds it first.
TEST_F(HttpServerTest, LongWorkOnEveryWorkerLeavesShortRequestsAnswered) {
  const ServerOptions defaults;
  // Enough long requests to fill both kinds of worker if the server let them, so an ordinary
  // worker taking long work would show as a count above long_thread_count.
  const auto held = static_cast<int>(defaults.thread_count + defaults.long_thread_count);
  // The test compares the count with absolute numbers, so no earlier test on the shared server may
  // have called /slow.
  ASSERT_EQ(server_->slow_entered(), 0);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server_->port()) + "\r\n";
  const std::string pair = "GET /api/v1/ok HTTP/1.1\r\n" + host + "\r\n" +
                           "GET /api/v1/slow HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
  std::vector<std::future<std::string>> long_ones;
  for (int idx = 0; idx < held; ++idx) {
    // The exchanges wait up to 120 s of silence, because those that get no long worker hear
    // nothing after their first answer until release_slow().
    long_ones.push_back(std::async(
        std::launch::async, [&] { return raw_exchange(server_->port(), pair, nullptr, 120); }));
  }
  // Lets the long requests go on every way out, including a failed ASSERT. It must be declared
  // after long_ones: it is then destroyed first, before the futures, whose destructors wait for
  // their threads to finish.
  struct ReleaseAtEnd {
    ~ReleaseAtEnd() { server_->release_slow(); }
  } release_at_end;
  const auto long_workers = static_cast<int>(defaults.long_thread_count);
  EXPECT_TRUE(eventually([&] { return server_->slow_entered() == long_workers; },
                         std::chrono::seconds(30)));

  auto client = server_->client();
  auto result = client.Get("/api/v1/ok");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(server_->slow_entered(), long_workers);  // still held: the rest wait for a long worker
  // Not one exchange may have finished: the short answer of each pair may be in, but its
  // connection stays open until the long one is answered.
  for (auto& answer : long_ones)
    EXPECT_NE(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);

  server_->release_slow();
  for (auto& answer : long_ones) {
    const std::string text = answer.get();
    // One 200 for the short request and one for the long, on the same connection.
    EXPECT_EQ(occurrences(text, "HTTP/1.1 200 OK\r\n"), 2u) << text;
    EXPECT_NE(text.find(R"({"slow":true})"), std::string::npos) << text;
  }
  // Requests that had to wait for a long worker were queued and served in the end, not dropped.
  EXPECT_EQ(server_->slow_entered(), held);
}

TEST(HttpServerStopTest, AStopBeforeOrAsServingBeginsIsNeverLost) {
  // A stop signal during start-up reaches the server before it listens, or
  // just as it begins to; either way serving must end, not run for ever.
  for (int delay_us : {-1, 0, 50, 500}) {
    SCOPED_TRACE(delay_us);
    HttpApp app;
    HttpServer server(app);
    ASSERT_GT(server.bind_any_port(), 0);
    if (delay_us < 0) server.stop();
    std::thread stopper;
    if (delay_us >= 0) {
      stopper = std::thread([&server, delay_us] {
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
        server.stop();
      });
    }
    // listen() runs in a future so that its return can be awaited with a limit; called directly, a
    // lost stop would hang the test.
    auto served = std::async(std::launch::async, [&server] { return server.listen(); });
    EXPECT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Joined before the second look at the future, so the stop has surely been sent by then and
    // the server is not destroyed while the stopper still uses it.
    if (stopper.joinable()) stopper.join();
    if (served.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      server.stop();  // leave no thread behind on failure
      served.wait();
    }
  }
}

// A kept connection that sits idle must not hold a stop for the idle
// time-out: the desktop program kills the backend 3 s after asking it to
// stop, and the queued writes are drained only after serving has ended. A
// request being answered when the stop comes still gets its whole answer.
TEST(HttpServerStopTest, IdleKeptConnectionsDoNotHoldAStopButAnswersInFlightArrive) {
  HttpApp app;
  std::promise<void> entered;
  std::promise<void> release;
  // A shared_future lets the handler wait through a reference without using up the one-time result
  // of a plain future.
  std::shared_future<void> released = release.get_future().share();
  RouteGroup api("/api/v1");
  api.get("/ok", [](Request&) { return Response::json(Json{{"ok", true}}); });
  api.get("/slow", [&](Request&) {
    // A promise can be fulfilled once, so this route must be called a single time in the test; a
    // second call would throw here.
    entered.set_value();
    released.wait();
    return Response::json(Json{{"saved", true}});
  });
  app.router().mount("", api);
  ServerOptions options;
  options.keep_alive_timeout_s = 120;  // far beyond the wait below
  HttpServer server(app, options);
  const int port = server.bind_any_port();
  ASSERT_GT(port, 0);
  auto served = std::async(std::launch::async, [&server] { return server.listen(); });

  // Sends one request and then keeps its connection open without another. It lives to the end of
  // the test, so nothing on the client side closes it before the stop.
  httplib::Client idle("127.0.0.1", port);
  idle.set_keep_alive(true);
  auto first = idle.Get("/api/v1/ok");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200);

  auto in_flight = std::async(std::launch::async, [port] {
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    return client.Get("/api/v1/slow");
  });
  // Waits until the handler is running, so the stop meets a request in the middle of its answer,
  // not one that is still on its way.
  entered.get_future().wait();
  server.stop();
  // Released after stop() has been called; the handler thus finishes its answer while the server
  // is already stopping.
  release.set_value();

  const auto answer = in_flight.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(Json::parse(answer->body)["saved"], true);
  // The 30 s limit lies well under the keep-alive time of 120 s, so a stop that waited for the
  // idle connection would fail here.
  EXPECT_EQ(served.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  if (served.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    idle.stop();  // let serving end before the server goes away
    served.wait();
  }
}

// What a worker holds only for a request (its database reader) is handed
// back after each answer, by the thread that made it; a stream's once the
// stream has ended.
TEST(HttpServerHookTest, AfterRequestRunsOnTheWorkerAfterEachAnswer) {
  // Being thread_local, the flag set by a handler is visible to the hook only if both run on the
  // same thread. Being static, it can be used in the lambdas without a capture.
  static thread_local bool answered_here = false;
  HttpApp app;
  RouteGroup api("/api/v1");
  api.get("/ok", [](Request&) {
    answered_here = true;
    return Response::json(Json{{"ok", true}});
  });
  api.get("/stream", [](Request&) {
    return Response::event_stream([](EventSink& sink) {
      // Set while the events are produced, not when the route returns, so the hook must run on the
      // thread that ran the stream.
      answered_here = true;
      sink.data(Json{{"n", 1}});
    });
  });
  app.router().mount("", api);
  std::atomic<int> runs{0};
  std::atomic<int> on_the_answering_thread{0};
  ServerOptions options;
  // The flag is cleared so that an earlier answer on the same thread cannot vouch for a later one.
  // runs goes up last: whoever reads 3 there also sees the finished count of matching threads.
  options.after_request = [&] {
    if (answered_here) ++on_the_answering_thread;
    answered_here = false;
    ++runs;
  };
  HttpServer server(app, options);
  Serving serving(server);
  const int port = serving.port();
  ASSERT_GT(port, 0);
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  for (const char* path : {"/api/v1/ok", "/api/v1/ok", "/api/v1/stream"}) {
    auto answer = client.Get(path);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << path;
  }
  // The hook may run after the client already has its answer, so the test waits up to about 5 s
  // for the third run instead of checking at once.
  for (int i = 0; i < 500 && runs.load() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(runs.load(), 3);
  EXPECT_EQ(on_the_answering_thread.load(), 3);
  client.stop();
}

// An answer larger than the socket takes at once goes out as the client
// reads it, and the only worker serves others meanwhile; many kept
// connections, some sending requests ahead, share two workers without a
// request being lost.
TEST(HttpServerWorkersTest, FewWorkersServeSlowReadersAndManyKeptConnections) {
  // Bytes that differ along the answer, so a part sent twice or skipped shows.
  std::string big(16u << 20, 'x');
  // The letters repeat every 251 bytes, a length that common buffer sizes are no multiple of. A
  // lost block of 4096 bytes shifts the pattern by 80 places, so the comparison shows it even
  // where the total length would agree.
  for (std::size_t at = 0; at < big.size(); ++at) big[at] = static_cast<char>('a' + at % 251 % 26);
  HttpApp app;
  RouteGroup api("/api/v1");
  api.get("/ok", [](Request&) { return Response::json(Json{{"ok", true}}); });
  api.get("/big", [&big](Request&) { return Response::text(big); });
  // The same bytes kept to be sent again, as a kept book read is: the server
  // finishes them for the slow reader without touching the kept buffer.
  const auto kept = std::make_shared<const std::string>(big);
  api.get("/kept", [&kept](Request&) { return Response::shared_text(kept, "text/plain"); });
  app.router().mount("", api);
  ServerOptions options;
  // With a single ordinary worker, /ok can be answered beside the unread big answer only if
  // sending that answer does not hold the worker.
  options.thread_count = 1;
  for (const char* path : {"/api/v1/big", "/api/v1/kept"}) {
    SCOPED_TRACE(path);
    HttpServer server(app, options);
    Serving serving(server);
    const int port = serving.port();
    ASSERT_GT(port, 0);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";

    // The big answer is asked for and not read yet.
    const int slow = connect_loopback(port);
    ASSERT_GE(slow, 0);
    const std::string ask =
        "GET " + std::string(path) + " HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
    ASSERT_EQ(::write(slow, ask.data(), ask.size()), static_cast<ssize_t>(ask.size()));
    // Gives the server time to fill the socket buffers and run into the reader that does not read;
    // asked at once, /ok might come first and prove nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    auto others = std::async(std::launch::async, [port] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(5, 0);
      return client.Get("/api/v1/ok");
    });
    ASSERT_EQ(others.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto answer = others.get();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);

    std::string received;
    char buffer[65536];
    ssize_t count = 0;
    while ((count = ::read(slow, buffer, sizeof(buffer))) > 0)
      received.append(buffer, static_cast<std::size_t>(count));
    ::close(slow);
    const std::size_t body_at = received.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos);
    // What is left after the head and its 4 bytes of blank line must be exactly 16 MiB. Checked
    // apart from the content, so a failure tells a wrong length from wrong bytes.
    EXPECT_EQ(received.size() - body_at - 4, big.size());
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 16 MiB strings when they
    // differ.
    EXPECT_TRUE(received.compare(body_at + 4, std::string::npos, big) == 0);
    // The answer is sent from this shared buffer, so it must still equal the original once the
    // slow reader has had it all.
    EXPECT_EQ(*kept, big);
  }

  options.thread_count = 2;
  HttpServer shared(app, options);
  Serving shared_serving(shared);
  const int shared_port = shared_serving.port();
  ASSERT_GT(shared_port, 0);
  constexpr int kClients = 24;
  constexpr int kRounds = 100;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int idx = 0; idx < kClients; ++idx) {
    clients.emplace_back([&, idx] {
      // Clients 0, 4, 8 and so on, 6 of the 24, send requests ahead on a new connection per round;
      // the other 18 keep one client and ask again after each answer.
      if (idx % 4 == 0) {
        // Three requests sent at once, answered in order on one connection.
        const std::string one =
            "GET /api/v1/ok HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(shared_port) +
            "\r\n\r\n";
        for (int round = 0; round < kRounds / 10; ++round) {
          const std::string last =
              "GET /api/v1/ok HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(shared_port) +
              "\r\nConnection: close\r\n\r\n";
          // The last of the three asks for the close, which ends raw_exchange at once instead of
          // after its silence limit.
          const std::string got = raw_exchange(shared_port, one + one + last);
          answered += static_cast<int>(occurrences(got, "HTTP/1.1 200 OK\r\n"));
        }
        return;
      }
      httplib::Client client("127.0.0.1", shared_port);
      client.set_keep_alive(true);
      client.set_read_timeout(10, 0);
      for (int round = 0; round < kRounds; ++round) {
        const auto got = client.Get("/api/v1/ok");
        if (got && got->status == 200) ++answered;
      }
    });
  }
  for (auto& client : clients) client.join();
  // 6 clients with 10 rounds of 3 requests give 180, and 18 clients with 100 rounds give 1800:
  // 1980 answers in all. One lost request makes the sum fall short.
  EXPECT_EQ(answered.load(),
            kClients / 4 * (kRounds / 10) * 3 + (kClients - kClients / 4) * kRounds);
}

// A head that never ends and a body that stops arriving each get 408 once
// their time is up; neither holds a worker meanwhile.
TEST(HttpServerDeadlineTest, StalledHeadsAndBodiesAreAnswered408) {
  HttpApp app;
  RouteGroup api("/api/v1");
  api.post("/ok", [](Request&) { return Response::json(Json{{"ok", true}}); });
  app.router().mount("", api);
  ServerOptions options;
  // With one worker, a stalled request that held it would also show in the rows that first send a
  // whole request.
  options.thread_count = 1;
  // Both limits are one second, well below the five seconds after which raw_exchange gives up, so
  // the 408 arrives before the test stops listening.
  options.header_timeout_s = 1;
  options.read_timeout_s = 1;
  HttpServer server(app, options);
  Serving serving(server);
  const int port = serving.port();
  ASSERT_GT(port, 0);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string whole = "POST /api/v1/ok HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n";
  struct Row {
    std::string request;
    std::size_t answered;  // whole answers before the 408
  };
  // The last two rows put a complete request in front: it must get its 200 first, and the stalled
  // one behind it on the same connection still gets its own 408.
  const Row rows[] = {
      {"POST /api/v1/ok HTTP/1.1\r\n" + host, 0},  // the head never ends
      {"POST /api/v1/ok HTTP/1.1\r\n" + host + "Content-Length: 10\r\n\r\nab",
       0},                                                 // the body stops
      {whole + "POST /api/v1/ok HTTP/1.1\r\n" + host, 1},  // after one request
      {whole + "POST /api/v1/ok HTTP/1.1\r\n" + host + "Content-Length: 10\r\n\r\nab", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.request);
    bool closed = false;
    const std::string answer = raw_exchange(port, row.request, &closed);
    EXPECT_EQ(occurrences(answer, "HTTP/1.1 200 OK\r\n"), row.answered) << answer;
    EXPECT_EQ(occurrences(answer, "HTTP/1.1 408 Request Timeout\r\n"), 1u) << answer;
    EXPECT_TRUE(closed);
  }

  // A head that keeps arriving, a line at a time, is cut at its deadline
  // too: progress does not extend the time a whole head may take. The head
  // would last four seconds; the answer comes while it is still being sent.
  const int fd = connect_loopback(port);
  ASSERT_GE(fd, 0);
  // Makes recv below wait at most 200 ms, which also sets the pace: 20 lines with 200 ms between
  // them make the four seconds.
  timeval wait{0, 200 * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  std::string answer;
  bool closed = false;
  std::string line = "POST /api/v1/ok HTTP/1.1\r\n" + host;
  for (int sent = 0; sent < 20 && !closed; ++sent) {
    // MSG_NOSIGNAL turns a write to a connection the server has closed into an error; otherwise
    // SIGPIPE would end the test process. A failed send just leaves the loop, and the answer read
    // so far is judged.
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
      break;
    // Each further piece is a complete header line, but the blank line that would end the head is
    // not sent.
    line = "X-Trickle: " + std::to_string(sent) + "\r\n";
    char buffer[4096];
    const ssize_t count =
        ::recv(fd, buffer, sizeof(buffer), 0);  // waits out the pause between lines
    if (count > 0) answer.append(buffer, static_cast<std::size_t>(count));
    // A timeout gives -1 and the trickle goes on; 0 means the server has closed and ends the loop.
    closed = count == 0;
  }
  ::close(fd);
  EXPECT_EQ(occurrences(answer, "HTTP/1.1 408 Request Timeout\r\n"), 1u) << answer;
}

}  // namespace
}  // namespace vellumor::http
