#include "interfaces/http/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/memory/large_buffers.h"
#include "common/text/whole_message.h"
#include "common/threads/background_thread.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/logging/logging_setup.h"
#include "interfaces/http/error_envelope.h"
#include "interfaces/http/http_app.h"
#include "interfaces/http/query_text.h"
#include "interfaces/http/request_activity.h"
#include "interfaces/http/request_framing.h"
#include "interfaces/http/response_wire.h"

namespace vellumor::http {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunkBytes = 64 * 1024;
constexpr std::size_t kKeptInputBytes = 4 * 1024;
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr auto kDeadlineScan = std::chrono::milliseconds(50);
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr auto kInlineWait = std::chrono::milliseconds(2);
// What an answer may keep in memory for a client that is not taking it:
// beyond this the rest waits in a file that is already unlinked, so twenty
// clients that never read a long book hold its text on disk, not twenty
// copies of it in the process.
constexpr std::size_t kUnsentInMemory = 256 * 1024;

const std::shared_ptr<spdlog::logger>& server_log() {
  static const auto log = logging::get_logger("interfaces.http.server");
  return log;
}

// One access line per answer, in the access format of the log:
//   127.0.0.1:51234 - "GET /health HTTP/1.1" 200
// The target is logged as the client sent it (still escaped), so a decoded
// line break can never forge a log line.
struct AccessLine {
  std::string peer_addr;
  int peer_port = -1;
  std::string method;
  std::string target;
  std::string version;
  int status = 0;

  void write() const {
    static const auto access = logging::get_access_logger();
    // Most targets carry no token: they are written as they are, uncopied.
    const bool has_token = target.find("token=") != std::string::npos;
    const std::string cleaned = has_token ? without_token(target) : std::string();
    VLOG_INFO(access, "{}:{} - \"{} {} {}\" {}", peer_addr, peer_port, method,
              has_token ? std::string_view(cleaned) : std::string_view(target), version, status);
  }

  // A first page load carries the API token in its query ("?token=..."); the
  // log file must not keep it.
  static std::string without_token(std::string_view target) {
    std::string line(target);
    for (std::size_t at = line.find("token="); at != std::string::npos;
         at = line.find("token=", at + 1)) {
      if (at == 0 || (line[at - 1] != '?' && line[at - 1] != '&')) continue;
      const std::size_t begin = at + 6;
      const std::size_t end = line.find_first_of("&# ", begin);
      line.replace(begin, (end == std::string::npos ? line.size() : end) - begin, "***");
    }
    return line;
  }
};

struct Connection {
  enum class Phase {
    kWaiting,  // between requests
    kHead,     // the head is arriving
    kBody,     // the body is arriving
    kBusy,     // a worker has the request
    kFlush,    // the rest of an answer is going out
    kDrain,    // answered and closing: reading what the client still sends
  };

  int fd = -1;
  std::string peer_addr;
  int peer_port = -1;
  // Owned by the serving thread, except while a worker has the request:
  // from dispatch until the worker hands it back (itself, or through
  // `Answered`), only that worker touches the connection.
  std::atomic<bool> with_worker{false};
  Phase phase = Phase::kHead;
  Clock::time_point deadline;
  bool registered = false;  // in the epoll set; armed for one event at a time

  std::string in;  // received bytes not yet consumed
  RequestHead head;
  std::optional<ChunkedBody> chunked;
  std::string body;

  std::string out;  // answer bytes still to send
  std::size_t out_sent = 0;
  // Or, for a large answer the client did not take at once, those bytes in
  // an unlinked file (then `out` is empty).
  int out_file = -1;
  std::size_t out_file_size = 0;
  bool close_after = false;
  AccessLine access;
};

// An answer a worker has finished, as far as the socket took it at once.
struct Answered {
  std::shared_ptr<Connection> connection;
  std::string rest;
  std::size_t rest_from = 0;  // what of `rest` went out already
  bool close = false;
  AccessLine access;   // written once the rest has gone out
  int rest_file = -1;  // instead of `rest`: the rest in an unlinked file
  std::size_t rest_file_size = 0;
};

struct Job {
  std::shared_ptr<Connection> connection;
  Request request;
  AccessLine access;
  bool keep_alive = true;
  bool head_only = false;
  bool runs_long = false;  // its route is marked long work
};

// Requests waiting for a worker, and the workers that take them. Short
// requests and long work (routes marked runs_long) have a lane each, so
// however much long work runs, short requests find a worker of their own.
struct Lane {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Job> jobs;                // guarded by mu
  std::atomic<std::size_t> queued{0};  // jobs.size(), read without the lock
  bool quit = false;                   // guarded by mu

  void push(Job job) {
    {
      std::lock_guard lock(mu);
      jobs.push_back(std::move(job));
      ++queued;
    }
    cv.notify_one();
  }
};

// Sends event-stream bytes straight to the socket, one chunk per write.
class SocketEventSink : public EventSink {
 public:
  SocketEventSink(int fd, std::chrono::milliseconds stall, const std::atomic<bool>& stopping)
      : fd_(fd), stall_(stall), stopping_(stopping) {}

  bool write(std::string_view bytes) override {
    if (stopping_.load()) return false;
    return write_closing(bytes);
  }

  // The server waits for its stream producers before it closes their
  // connections, so the socket is still ours while it stops.
  bool write_closing(std::string_view bytes) override {
    if (failed_) return false;
    if (bytes.empty()) return true;  // an empty chunk would end the stream
    if (!send_all(fd_, chunk(bytes), stall_)) failed_ = true;
    return !failed_;
  }

  bool is_open() const override { return !failed_ && !stopping_.load() && peer_connected(fd_); }

 private:
  int fd_;
  std::chrono::milliseconds stall_;
  const std::atomic<bool>& stopping_;
  bool failed_ = false;
};

Request to_request(const Connection& connection) {
  const RequestHead& head = connection.head;
  Request request;
  request.method = head.method;
  const std::string_view target = head.target;
  const std::size_t question = target.find('?');
  request.raw_path = std::string(target.substr(0, question));
  request.path = percent_decode(request.raw_path, false);
  if (question != std::string_view::npos) {
    std::string_view query = target.substr(question + 1);
    query = query.substr(0, query.find('#'));
    request.query_string = std::string(query);
    request.query_pairs = parse_query_text(query);
  }
  for (const auto& [name, value] : head.headers) request.headers.add(name, value);
  request.remote_addr = connection.peer_addr;
  request.remote_port = connection.peer_port;
  return request;
}

std::string address_text(const sockaddr_storage& address, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof(text));
    port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof(text));
    port = ntohs(v6.sin6_port);
  }
  return text;
}

// `first` then `second` in a new unlinked file, read from its start; -1 when
// no such file can be had (the caller keeps the bytes in memory then).
int spill(std::string_view first, std::string_view second) {
  std::error_code error;
  const std::filesystem::path folder = std::filesystem::temp_directory_path(error);
  if (error) return -1;
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  for (std::string_view part : {first, second}) {
    while (!part.empty()) {
      const ssize_t written = ::write(fd, part.data(), part.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        ::close(fd);
        return -1;
      }
      part.remove_prefix(static_cast<std::size_t>(written));
    }
  }
  return fd;
}

// Every held connection is a descriptor: allow as many as the system lets
// this process have, so a crowd of idle clients cannot starve new ones.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

struct HttpServer::Impl {
  Impl(const HttpApp& app_ref, ServerOptions server_options)
      : app(app_ref), options(std::move(server_options)) {
    limits.body_max_bytes = options.payload_max_bytes;
    wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }
  ~Impl() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  const HttpApp& app;
  ServerOptions options;
  FramingLimits limits;
  int listen_fd = -1;
  int wake_fd = -1;
  int port = -1;

  std::atomic<bool> stopping{false};
  std::atomic<bool> running{false};
  std::mutex run_mu;            // orders `listen` against `stop`
  bool listen_entered = false;  // guarded by run_mu

  // Owned by the serving thread.
  int poll_fd = -1;
  std::unordered_map<int, std::shared_ptr<Connection>> connections;
  std::atomic<std::size_t> busy{0};  // requests with a worker
  Clock::time_point accept_paused_until{};
  bool listening_watched = false;

  // Workers.
  Lane short_lane;
  Lane long_lane;
  std::mutex answered_mu;
  std::vector<Answered> answered;  // guarded by answered_mu

  // Event streams, each on a thread of its own for its whole life.
  std::mutex streams_mu;
  std::condition_variable streams_done;
  std::size_t streams = 0;  // guarded by streams_mu

  bool bind_to(int wanted_port);
  bool serve();

  // --- serving thread -------------------------------------------------------
  void arm(Connection& connection, std::uint32_t events) const;
  void rearm(const std::shared_ptr<Connection>& connection) const;
  void close_connection(const std::shared_ptr<Connection>& connection);
  void accept_all();
  void on_readable(const std::shared_ptr<Connection>& connection);
  void on_writable(const std::shared_ptr<Connection>& connection);
  void advance(const std::shared_ptr<Connection>& connection);
  void dispatch(const std::shared_ptr<Connection>& connection);
  void refuse(const std::shared_ptr<Connection>& connection, int status);
  void start_flush(const std::shared_ptr<Connection>& connection, std::string bytes,
                   std::size_t sent, bool close_after, AccessLine access);
  void finish_answer(const std::shared_ptr<Connection>& connection, bool close);
  void take_answered();
  void expire(Clock::time_point now);
  void begin_stop();
  void close_idle();

  // --- workers --------------------------------------------------------------
  Lane& lane_of(const Job& job) { return job.runs_long ? long_lane : short_lane; }
  void work(Lane& lane);
  void run(Job& job, const Lane& lane);
  bool answer(Job& job);
  void stream(Job job, Response answer);
  bool take_next(Job& job, const Lane& lane);
  void post(Answered done);
  bool hand_back(const std::shared_ptr<Connection>& connection);
  void wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_fd, &one, sizeof(one));
  }
};

bool HttpServer::Impl::bind_to(int wanted_port) {
  raise_descriptor_limit();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(wanted_port);
  if (::getaddrinfo(options.host.c_str(), service.c_str(), &hints, &found) != 0) return false;
  for (addrinfo* candidate = found; candidate != nullptr; candidate = candidate->ai_next) {
    const int fd =
        ::socket(candidate->ai_family, candidate->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                 candidate->ai_protocol);
    if (fd < 0) continue;
    // Only SO_REUSEADDR: with SO_REUSEPORT a second process could bind the
    // same port and take a share of the connections.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    if (::bind(fd, candidate->ai_addr, candidate->ai_addrlen) == 0 &&
        ::listen(fd, options.listen_backlog) == 0) {
      sockaddr_storage bound{};
      socklen_t length = sizeof(bound);
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
      address_text(bound, port);
      listen_fd = fd;
      break;
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return listen_fd >= 0;
}

// Connections are armed for one event at a time: whoever handles it decides
// what to wait for next, and a connection with a worker gets no events.
void HttpServer::Impl::arm(Connection& connection, std::uint32_t events) const {
  epoll_event event{};
  event.events = events | EPOLLONESHOT;
  event.data.fd = connection.fd;
  ::epoll_ctl(poll_fd, connection.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, connection.fd,
              &event);
  connection.registered = true;
}

// After the serving thread has handled a connection: wait for what its phase
// needs next.
void HttpServer::Impl::rearm(const std::shared_ptr<Connection>& connection) const {
  Connection& conn = *connection;
  // Just dispatched: the worker owns it now and arms it itself.
  if (conn.with_worker.load()) return;
  if (conn.fd < 0 || conn.phase == Connection::Phase::kBusy) return;
  arm(conn, conn.phase == Connection::Phase::kFlush ? EPOLLOUT : EPOLLIN | EPOLLRDHUP);
}

void HttpServer::Impl::close_connection(const std::shared_ptr<Connection>& connection) {
  connections.erase(connection->fd);
  ::close(connection->fd);
  connection->fd = -1;
  if (connection->out_file >= 0) ::close(connection->out_file);
  connection->out_file = -1;
}

void HttpServer::Impl::accept_all() {
  while (true) {
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    const int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: stop asking for a moment instead of spinning.
        VLOG_WARN(server_log(), "无法接受新连接: {}", std::strerror(errno));
        ::epoll_ctl(poll_fd, EPOLL_CTL_DEL, listen_fd, nullptr);
        listening_watched = false;
        accept_paused_until = Clock::now() + kAcceptPause;
      }
      return;
    }
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    auto connection = std::make_shared<Connection>();
    connection->fd = fd;
    connection->peer_addr = address_text(peer, connection->peer_port);
    // Waiting for its first byte; one that never comes just ends the
    // connection once the head's time is up.
    connection->phase = Connection::Phase::kWaiting;
    connection->deadline = Clock::now() + std::chrono::seconds(options.header_timeout_s);
    connections.emplace(fd, connection);
    arm(*connection, EPOLLIN | EPOLLRDHUP);
  }
}

void HttpServer::Impl::on_readable(const std::shared_ptr<Connection>& connection) {
  char buffer[kReadChunkBytes];
  const ssize_t count = ::recv(connection->fd, buffer, sizeof(buffer), 0);
  if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (count <= 0) {
    close_connection(connection);
    return;
  }
  if (connection->phase == Connection::Phase::kDrain) return;  // discarded
  connection->in.append(buffer, static_cast<std::size_t>(count));
  if (connection->phase == Connection::Phase::kBody) {
    connection->deadline = Clock::now() + std::chrono::seconds(options.read_timeout_s);
  }
  advance(connection);
}

void HttpServer::Impl::advance(const std::shared_ptr<Connection>& connection) {
  Connection& conn = *connection;
  std::size_t used = 0;
  const auto consume = [&] {
    conn.in.erase(0, used);
    used = 0;
  };
  while (true) {
    const std::string_view buffered = std::string_view(conn.in).substr(used);
    if (conn.phase == Connection::Phase::kWaiting || conn.phase == Connection::Phase::kHead) {
      if (conn.phase == Connection::Phase::kWaiting) {
        used += leading_blank_lines(buffered);
        if (used == conn.in.size()) return consume();
        conn.phase = Connection::Phase::kHead;
        conn.head = RequestHead();
        conn.deadline = Clock::now() + std::chrono::seconds(options.header_timeout_s);
        continue;
      }
      const std::size_t end = head_end(buffered);
      if (end == std::string_view::npos) {
        if (has_bare_line_end(buffered)) return refuse(connection, 400);
        consume();
        if (conn.in.size() > limits.head_max_bytes) {
          refuse(connection, conn.in.find('\n') == std::string::npos ? 414 : 431);
        }
        return;
      }
      auto parsed = parse_request_head(buffered.substr(0, end), limits);
      if (const auto* error = std::get_if<FramingError>(&parsed))
        return refuse(connection, error->status);
      conn.head = std::move(std::get<RequestHead>(parsed));
      used += end;
      conn.body.clear();
      if (conn.head.body == RequestHead::Body::kNone) {
        consume();
        return dispatch(connection);
      }
      if (conn.head.expects_continue) {
        send_now(conn.fd, "HTTP/1.1 100 Continue\r\n\r\n", {});
      }
      if (conn.head.body == RequestHead::Body::kChunked) {
        conn.chunked.emplace(limits.body_max_bytes);
      } else {
        conn.body.reserve(
            static_cast<std::size_t>(std::min<std::uint64_t>(conn.head.content_length, 1u << 20)));
      }
      conn.phase = Connection::Phase::kBody;
      conn.deadline = Clock::now() + std::chrono::seconds(options.read_timeout_s);
      continue;
    }
    if (conn.phase != Connection::Phase::kBody) return consume();
    if (conn.head.body == RequestHead::Body::kLength) {
      const std::size_t wanted =
          static_cast<std::size_t>(conn.head.content_length - conn.body.size());
      const std::size_t take = std::min(wanted, buffered.size());
      conn.body.append(buffered.data(), take);
      used += take;
      consume();
      if (take == wanted) dispatch(connection);
      return;
    }
    std::size_t fed = 0;
    const auto progress = conn.chunked->feed(buffered, fed, conn.body);
    used += fed;
    consume();
    if (progress == ChunkedBody::Progress::kError)
      return refuse(connection, conn.chunked->error_status());
    if (progress == ChunkedBody::Progress::kDone) dispatch(connection);
    return;
  }
}

void HttpServer::Impl::dispatch(const std::shared_ptr<Connection>& connection) {
  Connection& conn = *connection;
  Job job;
  job.connection = connection;
  job.request = to_request(conn);
  job.request.body = std::move(conn.body);
  conn.body = std::string();
  conn.chunked.reset();
  // The receive buffer grew to the size of this request's body; a kept
  // connection waits with a small one (hundreds of them wait at once).
  if (conn.in.capacity() > kKeptInputBytes) conn.in.shrink_to_fit();
  job.access = AccessLine{conn.peer_addr,   conn.peer_port,    conn.head.method,
                          conn.head.target, conn.head.version, 0};
  job.keep_alive = conn.head.keep_alive;
  job.head_only = conn.head.method == "HEAD";
  job.runs_long = app.router().runs_long(job.request);
  conn.phase = Connection::Phase::kBusy;
  conn.with_worker.store(true);
  ++busy;
  lane_of(job).push(std::move(job));
}

void HttpServer::Impl::refuse(const std::shared_ptr<Connection>& connection, int status) {
  Connection& conn = *connection;
  const std::string reason(reason_phrase(status));
  const Response answer = http_error_response(status, reason.empty() ? "Error" : reason);
  AccessLine access{conn.peer_addr,   conn.peer_port,    conn.head.method,
                    conn.head.target, conn.head.version, status};
  conn.in.clear();
  start_flush(connection, response_head(answer, answer.body.size(), false) + answer.body, 0, true,
              std::move(access));
}

void HttpServer::Impl::start_flush(const std::shared_ptr<Connection>& connection, std::string bytes,
                                   std::size_t sent, bool close_after, AccessLine access) {
  Connection& conn = *connection;
  conn.out = std::move(bytes);
  conn.out_sent = sent;
  conn.close_after = close_after;
  conn.access = std::move(access);
  conn.phase = Connection::Phase::kFlush;
  conn.deadline = Clock::now() + std::chrono::seconds(options.write_timeout_s);
  on_writable(connection);
}

void HttpServer::Impl::on_writable(const std::shared_ptr<Connection>& connection) {
  Connection& conn = *connection;
  const bool from_file = conn.out_file >= 0;
  const std::size_t total = from_file ? conn.out_file_size : conn.out.size();
  long sent = 0;
  if (from_file) {
    // A block at a time through the one send path (no SIGPIPE, never
    // waiting); what the socket does not take is read again next time.
    char block[kReadChunkBytes];
    const ssize_t got =
        ::pread(conn.out_file, block, std::min(sizeof(block), total - conn.out_sent),
                static_cast<off_t>(conn.out_sent));
    sent = got > 0 ? send_now(conn.fd, std::string_view(block, static_cast<std::size_t>(got)), {})
                   : -1;
  } else {
    sent = send_now(conn.fd, std::string_view(conn.out).substr(conn.out_sent), {});
  }
  if (sent < 0) return close_connection(connection);
  if (sent > 0) {
    conn.out_sent += static_cast<std::size_t>(sent);
    conn.deadline = Clock::now() + std::chrono::seconds(options.write_timeout_s);
  }
  if (conn.out_sent < total) return;  // the caller arms it for writing
  if (from_file) {
    ::close(conn.out_file);
    conn.out_file = -1;
  }
  memory::give_back_large_buffer(std::move(conn.out));
  conn.out = std::string();
  conn.access.write();
  finish_answer(connection, conn.close_after);
}

void HttpServer::Impl::finish_answer(const std::shared_ptr<Connection>& connection, bool close) {
  Connection& conn = *connection;
  if (stopping.load()) return close_connection(connection);
  if (close) {
    // Closing with unread request bytes would reset the connection and
    // could take the answer with it: end our side, read theirs out first.
    ::shutdown(conn.fd, SHUT_WR);
    conn.phase = Connection::Phase::kDrain;
    conn.deadline = Clock::now() + kDrainTime;
    return;
  }
  conn.phase = Connection::Phase::kWaiting;
  conn.deadline = Clock::now() + std::chrono::seconds(options.keep_alive_timeout_s);
  advance(connection);  // a request the client sent ahead
}

void HttpServer::Impl::take_answered() {
  std::vector<Answered> done;
  {
    std::lock_guard lock(answered_mu);
    done.swap(answered);
  }
  for (Answered& item : done) {
    item.connection->with_worker.store(false);
    --busy;
    if (item.rest_file >= 0) {
      Connection& conn = *item.connection;
      conn.out_file = item.rest_file;
      conn.out_file_size = item.rest_file_size;
      start_flush(item.connection, std::string(), 0, item.close, std::move(item.access));
    } else if (item.rest.empty()) {
      finish_answer(item.connection, item.close);
    } else {
      start_flush(item.connection, std::move(item.rest), item.rest_from, item.close,
                  std::move(item.access));
    }
    rearm(item.connection);
  }
}

void HttpServer::Impl::expire(Clock::time_point now) {
  std::vector<std::shared_ptr<Connection>> late;
  for (const auto& [fd, connection] : connections) {
    if (!connection->with_worker.load() && connection->deadline <= now) late.push_back(connection);
  }
  for (const auto& connection : late) {
    const auto phase = connection->phase;
    // A connection that never sent a byte (a browser's spare one) just ends.
    const bool began = phase == Connection::Phase::kBody || !connection->in.empty();
    if (began && (phase == Connection::Phase::kHead || phase == Connection::Phase::kBody)) {
      refuse(connection, 408);
      rearm(connection);
    } else {
      close_connection(connection);
    }
  }
}

// No more connections; the ones without a request under way end now, so an
// idle kept connection (the desktop page keeps one) cannot hold the stop.
void HttpServer::Impl::begin_stop() {
  if (listen_fd >= 0) {
    ::epoll_ctl(poll_fd, EPOLL_CTL_DEL, listen_fd, nullptr);
    ::close(listen_fd);
    listen_fd = -1;
  }
  close_idle();
}

// While stopping, again on every turn: a worker may hand a kept connection
// back after the stop began.
void HttpServer::Impl::close_idle() {
  std::vector<std::shared_ptr<Connection>> idle;
  for (const auto& [fd, connection] : connections) {
    if (!connection->with_worker.load() && connection->phase != Connection::Phase::kFlush)
      idle.push_back(connection);
  }
  for (const auto& connection : idle) close_connection(connection);
}

bool HttpServer::Impl::serve() {
  poll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (poll_fd < 0) return false;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = wake_fd;
  ::epoll_ctl(poll_fd, EPOLL_CTL_ADD, wake_fd, &event);
  event.data.fd = listen_fd;
  ::epoll_ctl(poll_fd, EPOLL_CTL_ADD, listen_fd, &event);
  listening_watched = true;

  std::vector<std::thread> workers;
  for (std::size_t idx = 0; idx < std::max<std::size_t>(options.thread_count, 1); ++idx) {
    workers.emplace_back([this] { work(short_lane); });
  }
  for (std::size_t idx = 0; idx < std::max<std::size_t>(options.long_thread_count, 1); ++idx) {
    workers.emplace_back([this] { work(long_lane); });
  }
  running = true;

  bool stop_begun = false;
  auto next_scan = Clock::now();
  std::vector<epoll_event> events(256);
  while (true) {
    const int count = ::epoll_wait(poll_fd, events.data(), static_cast<int>(events.size()),
                                   static_cast<int>(kDeadlineScan.count()));
    for (int idx = 0; idx < count; ++idx) {
      const int fd = events[idx].data.fd;
      if (fd == wake_fd) {
        std::uint64_t value = 0;
        [[maybe_unused]] const auto got = ::read(wake_fd, &value, sizeof(value));
        continue;
      }
      if (fd == listen_fd) {
        accept_all();
        continue;
      }
      const auto found = connections.find(fd);
      if (found == connections.end()) continue;
      const std::shared_ptr<Connection> connection = found->second;
      // A worker arms the connection just before letting go of it.
      while (connection->with_worker.load()) std::this_thread::yield();
      if (connection->phase == Connection::Phase::kFlush) {
        if ((events[idx].events & (EPOLLERR | EPOLLHUP)) != 0) {
          close_connection(connection);
        } else {
          on_writable(connection);
        }
      } else {
        on_readable(connection);
      }
      rearm(connection);
    }
    take_answered();
    if (stopping.load()) {
      if (!stop_begun) begin_stop();
      stop_begun = true;
      close_idle();
    }
    if (stop_begun && busy == 0 && connections.empty()) break;
    const auto now = Clock::now();
    if (!listening_watched && !stop_begun && now >= accept_paused_until) {
      event.data.fd = listen_fd;
      ::epoll_ctl(poll_fd, EPOLL_CTL_ADD, listen_fd, &event);
      listening_watched = true;
    }
    if (now >= next_scan) {
      expire(now);
      next_scan = now + kDeadlineScan;
    }
  }

  for (Lane* lane : {&short_lane, &long_lane}) {
    {
      std::lock_guard lock(lane->mu);
      lane->quit = true;
    }
    lane->cv.notify_all();
  }
  for (auto& worker : workers) worker.join();
  {
    // Every stream has posted its end by now; the last may still be leaving.
    std::unique_lock lock(streams_mu);
    streams_done.wait(lock, [this] { return streams == 0; });
  }
  ::close(poll_fd);
  poll_fd = -1;
  running = false;
  return true;
}

void HttpServer::Impl::work(Lane& lane) {
  while (true) {
    Job job;
    {
      std::unique_lock lock(lane.mu);
      lane.cv.wait(lock, [&lane] { return lane.quit || !lane.jobs.empty(); });
      if (lane.jobs.empty()) return;
      job = std::move(lane.jobs.front());
      lane.jobs.pop_front();
      --lane.queued;
    }
    run(job, lane);
  }
}

// A kept connection whose answer went out whole waits for its next request
// straight away, without a turn through the serving thread. A connection
// holding bytes sent ahead, or a stop under way, goes back through it.
bool HttpServer::Impl::hand_back(const std::shared_ptr<Connection>& connection) {
  Connection& conn = *connection;
  if (!conn.in.empty() || stopping.load()) return false;
  conn.phase = Connection::Phase::kWaiting;
  conn.deadline = Clock::now() + std::chrono::seconds(options.keep_alive_timeout_s);
  arm(conn, EPOLLIN | EPOLLRDHUP);
  conn.with_worker.store(false);
  --busy;
  return true;
}

void HttpServer::Impl::post(Answered done) {
  {
    std::lock_guard lock(answered_mu);
    answered.push_back(std::move(done));
  }
  wake();
}

// A kept connection's next request stays with this worker, unless it is long
// work arriving at a short request's worker: that one joins the long lane
// (the connection stays with a worker, so the serving thread keeps out).
void HttpServer::Impl::run(Job& job, const Lane& lane) {
  while (answer(job) && take_next(job, lane)) {
    if (job.runs_long && &lane == &short_lane) {
      long_lane.push(std::move(job));
      return;
    }
  }
}

bool HttpServer::Impl::answer(Job& job) {
  Response answer;
  note_request_started();
  try {
    answer = app.handle(job.request);
  } catch (...) {
    answer = error_response(std::current_exception());
  }
  note_request_finished();
  job.request = Request();  // the body may be large; it is not needed any more
  job.access.status = answer.status;
  if (!answer.producer && options.after_request) options.after_request();
  const int fd = job.connection->fd;

  if (answer.producer && !job.head_only) {
    // A stream lasts as long as its reader stays: it gets a thread of its
    // own, so open streams never take the workers that answer requests.
    {
      std::lock_guard lock(streams_mu);
      ++streams;
    }
    auto work = std::make_shared<std::pair<Job, Response>>(std::move(job), std::move(answer));
    try {
      threads::start_background_thread([this, work] {
        stream(std::move(work->first), std::move(work->second));
      }).detach();
    } catch (const std::system_error& error) {
      VLOG_WARN(server_log(), "无法为事件流另开线程，在工作线程上继续: {}",
                vellumor::text::error_text(error));
      stream(std::move(work->first), std::move(work->second));
    }
    return false;
  }

  const bool keep_alive = job.keep_alive && !stopping.load();
  if (answer.file) {
    // An answer kept in a file (an export) goes out from it: the head now,
    // the file by the serving thread as fast as the client takes it, so a
    // client that never reads holds a descriptor, not the file's bytes.
    const std::string head = response_head(answer, answer.file->size(), keep_alive);
    const long sent = send_now(fd, head, {});
    const bool head_whole = sent >= 0 && static_cast<std::size_t>(sent) == head.size();
    const bool body_left = !job.head_only && answer.file->size() > 0;
    if (head_whole && !body_left) {
      job.access.write();
      if (keep_alive) return true;
    }
    Answered done{std::move(job.connection), {}, 0, !keep_alive, std::move(job.access)};
    if (!head_whole) {
      // The head of a new answer fits an empty socket buffer; a socket that
      // takes less than that is failing, and is given up.
      done.close = true;
      done.access.write();
    } else if (body_left) {
      done.rest_file = answer.file->release();
      done.rest_file_size = answer.file->size();
    }
    post(std::move(done));
    return false;
  }
  const std::string_view bytes = answer.body_bytes();
  const std::string_view body = job.head_only ? std::string_view() : bytes;
  // The worker's own buffer, used again by its next answer: what the socket
  // does not take now is copied out of it below.
  thread_local std::string head;
  write_response_head(answer, bytes.size(), keep_alive, head);
  const long sent = send_now(fd, head, body);
  if (sent >= 0 && static_cast<std::size_t>(sent) == head.size() + body.size()) {
    memory::give_back_large_buffer(std::move(answer.body));
    job.access.write();
    if (keep_alive) return true;
  }
  Answered done{std::move(job.connection), {}, 0, !keep_alive, std::move(job.access)};
  if (sent < 0) {
    done.close = true;
    done.access.write();
  } else if (static_cast<std::size_t>(sent) < head.size() + body.size()) {
    // The client is not taking the answer as fast as it is made: the serving
    // thread finishes it, so no worker waits on a slow reader.
    const auto offset = static_cast<std::size_t>(sent);
    const std::string_view head_rest =
        offset < head.size() ? std::string_view(head).substr(offset) : std::string_view();
    const std::string_view body_rest = body.substr(offset < head.size() ? 0 : offset - head.size());
    if (head_rest.size() + body_rest.size() > kUnsentInMemory) {
      done.rest_file = spill(head_rest, body_rest);
      done.rest_file_size = head_rest.size() + body_rest.size();
    }
    if (done.rest_file >= 0) {
      memory::give_back_large_buffer(std::move(answer.body));
    } else if (offset < head.size() || answer.shared_body) {
      // What was not sent is copied, a shared body's rest too: the serving
      // thread owns what it finishes.
      done.rest = head_rest;
      done.rest += body_rest;
    } else {
      // The answer's own buffer goes on: a copy of a megabyte answer would
      // fault in as many fresh pages.
      done.rest = std::move(answer.body);
      done.rest_from = offset - head.size();
    }
  }
  post(std::move(done));
  return false;
}

// Sends the stream until its producer ends, then closes the connection and
// counts the stream done: its last touch of the server.
void HttpServer::Impl::stream(Job job, Response answer) {
  const int fd = job.connection->fd;
  const std::chrono::milliseconds stall = std::chrono::seconds(options.write_timeout_s);
  if (send_all(fd, stream_head(answer), stall)) {
    SocketEventSink events(fd, stall, stopping);
    bool whole = true;
    try {
      answer.producer(events);
    } catch (const std::exception& error) {
      whole = false;
      VLOG_ERROR(server_log(), "事件流异常结束: {}", vellumor::text::error_text(error));
    } catch (...) {
      whole = false;
      VLOG_ERROR(server_log(), "事件流异常结束");
    }
    // Without the closing chunk the client knows the body was cut short.
    if (whole) send_all(fd, chunk({}), stall);
  }
  if (options.after_request) options.after_request();
  job.access.write();
  post(Answered{std::move(job.connection), {}, 0, true, {}});
  std::lock_guard lock(streams_mu);
  --streams;
  streams_done.notify_all();
}

// A client that sends its next request at once (a page loading its data, a
// burst of saves) has it answered by the same worker, without a turn through
// the serving thread. Only a whole request with its whole body arriving
// within a moment is taken here, and only while no other request waits for a
// worker; everything else (a partial or broken head, a chunked body, a stop)
// goes back to the serving thread, which reads and checks it as always.
bool HttpServer::Impl::take_next(Job& job, const Lane& lane) {
  Connection& conn = *job.connection;
  const auto give_up = Clock::now() + kInlineWait;
  while (true) {
    if (!conn.in.empty()) {
      const std::string_view buffered = conn.in;
      const std::size_t skip = leading_blank_lines(buffered);
      const std::size_t end = head_end(buffered.substr(skip));
      if (end != std::string_view::npos) {
        auto parsed = parse_request_head(buffered.substr(skip, end), limits);
        auto* head = std::get_if<RequestHead>(&parsed);
        const std::size_t body_start = skip + end;
        if (head == nullptr || head->body == RequestHead::Body::kChunked ||
            conn.in.size() - body_start < head->content_length) {
          break;
        }
        conn.head = std::move(*head);
        const auto length = static_cast<std::size_t>(conn.head.content_length);
        job.request = to_request(conn);
        job.request.body = conn.in.substr(body_start, length);
        conn.in.erase(0, body_start + length);
        job.access = AccessLine{conn.peer_addr,   conn.peer_port,    conn.head.method,
                                conn.head.target, conn.head.version, 0};
        job.keep_alive = conn.head.keep_alive;
        job.head_only = conn.head.method == "HEAD";
        job.runs_long = app.router().runs_long(job.request);
        return true;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now());
    if (stopping.load() || lane.queued.load() > 0 || left.count() <= 0 ||
        conn.in.size() > limits.head_max_bytes)
      break;
    pollfd readable{conn.fd, POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[kReadChunkBytes];
    const ssize_t count = ::recv(conn.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (count <= 0) break;  // the serving thread sees the end or the error itself
    conn.in.append(buffer, static_cast<std::size_t>(count));
  }
  if (!hand_back(job.connection)) post(Answered{std::move(job.connection), {}, 0, false, {}});
  return false;
}

HttpServer::HttpServer(const HttpApp& app, ServerOptions options)
    : impl_(std::make_unique<Impl>(app, std::move(options))) {}

HttpServer::~HttpServer() {
  if (impl_->running.load()) stop();
}

bool HttpServer::bind(int port) { return impl_->bind_to(port); }

int HttpServer::bind_any_port() { return impl_->bind_to(0) ? impl_->port : -1; }

int HttpServer::port() const { return impl_->port; }

bool HttpServer::listen() {
  {
    std::lock_guard lock(impl_->run_mu);
    if (impl_->stopping.load() || impl_->listen_fd < 0) return false;
    impl_->listen_entered = true;
  }
  return impl_->serve();
}

void HttpServer::stop() {
  {
    std::lock_guard lock(impl_->run_mu);
    impl_->stopping = true;
  }
  impl_->wake();
}

bool HttpServer::is_running() const { return impl_->running.load(); }

}  // namespace vellumor::http
