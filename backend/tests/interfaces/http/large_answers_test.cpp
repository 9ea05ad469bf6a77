// Answers far larger than a socket takes at once, to a client that starts
// reading late: every byte arrives in order, and the connection serves the
// next request. Answers written as they are made arrive whole, or visibly
// cut when their maker fails.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "interfaces/http/http_app.h"
#include "interfaces/http/http_server.h"
#include "support/loopback_socket.h"
#include "support/serving.h"

namespace vellumor::http {
namespace {

// 12 MB whose every position is checkable: a shift or a lost block shows.
std::string large_text() {
  std::string text;
  text.reserve(12u << 20);
  for (int line = 0; text.size() < (12u << 20); ++line)
    text += "第" + std::to_string(line) + "行，夜色沉沉。\n";
  return text;
}

// Reads one answer with Content-Length from `fd`; `pending` holds bytes read
// past the previous answer. Empty when the connection ends first.
std::string read_answer(int fd, std::string& pending) {
  char buffer[1 << 16];
  auto fill = [&] {
    const ssize_t count = ::read(fd, buffer, sizeof(buffer));
    if (count <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(count));
    return true;
  };
  std::size_t head_end;
  while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return {};
  }
  const std::size_t length_at = pending.find("Content-Length: ");
  if (length_at == std::string::npos || length_at > head_end) return {};
  const std::size_t length = std::stoul(pending.substr(length_at + 16));
  const std::size_t body_start = head_end + 4;
  while (pending.size() < body_start + length) {
    if (!fill()) return {};
  }
  std::string body = pending.substr(body_start, length);
  pending.erase(0, body_start + length);
  return body;
}

TEST(LargeAnswersTest, AnAnswerTheSocketCannotTakeAtOnceArrivesWhole) {
  const std::string text = large_text();
  HttpApp app;
  RouteGroup api("/api/v1");
  api.get("/large", [&](Request&) { return Response::text(text); });
  app.router().mount("", api);
  HttpServer server(app);
  Serving serving(server);
  const int port = serving.port();
  ASSERT_GT(port, 0);

  const int fd = connect_loopback(port, 64 * 1024);
  ASSERT_GE(fd, 0);
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  const std::string request =
      "GET /api/v1/large HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  std::string pending;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    // The worker's first write fills the socket; the rest waits for the reader.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string body = read_answer(fd, pending);
    ASSERT_EQ(body.size(), text.size());
    EXPECT_TRUE(body == text);
  }
  ::close(fd);
}

TEST(LargeAnswersTest, AnAnswerWrittenAsItIsMadeArrivesWholeOrVisiblyCut) {
  const std::string text = large_text();
  HttpApp app;
  RouteGroup api("/api/v1");
  // The text in pieces of 64 KB; the failing route stops half way.
  const auto pieces = [&text](bool fail) {
    return [&text, fail](EventSink& sink) {
      for (std::size_t at = 0; at < text.size(); at += 64 * 1024) {
        if (fail && at >= text.size() / 2) throw std::runtime_error("store failed");
        if (!sink.write(std::string_view(text).substr(at, 64 * 1024))) return;
      }
    };
  };
  api.get("/made", [&](Request&) { return Response::json_stream(pieces(false)); });
  api.get("/broken", [&](Request&) { return Response::json_stream(pieces(true)); });
  app.router().mount("", api);
  HttpServer server(app);
  Serving serving(server);
  ASSERT_GT(serving.port(), 0);

  httplib::Client client("127.0.0.1", serving.port());
  client.set_read_timeout(30, 0);
  const auto made = client.Get("/api/v1/made");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->status, 200);
  EXPECT_EQ(made->get_header_value("Content-Type"), "application/json");
  EXPECT_TRUE(made->body == text);

  const auto broken = client.Get("/api/v1/broken");
  EXPECT_FALSE(broken) << "a cut answer must not read as a whole one";
}

}  // namespace
}  // namespace vellumor::http
