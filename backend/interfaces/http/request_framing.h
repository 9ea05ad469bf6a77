#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// Where one HTTP/1.1 request ends, by the strict reading of the message
// rules: anything a front proxy and this server could read differently
// (two lengths, a length with a coding, folded or broken header lines) is
// refused rather than guessed at.
//
//   std::size_t end = head_end(buffer);          // npos while incomplete
//   auto head = parse_request_head(buffer.substr(0, end), limits);
//   if (auto* error = std::get_if<FramingError>(&head)) answer(error->status);
namespace vellumor::http {

struct FramingLimits {
  std::size_t target_max_bytes = 8192;       // longer targets get 414
  std::size_t head_max_bytes = 64 * 1024;    // longer heads get 431
  std::uint64_t body_max_bytes = 64u << 20;  // longer bodies get 413
};

struct RequestHead {
  enum class Body { kNone, kLength, kChunked };

  std::string method;                                        // as sent (a known method, upper case)
  std::string target;                                        // origin form, as sent
  std::string version;                                       // "HTTP/1.1" or "HTTP/1.0"
  std::vector<std::pair<std::string, std::string>> headers;  // values trimmed
  Body body = Body::kNone;
  std::uint64_t content_length = 0;
  bool keep_alive = true;
  bool expects_continue = false;
};

struct FramingError {
  int status = 400;
};

// The offset just past the blank line that ends the head ("\r\n\r\n" or a
// bare "\n\n"), or npos while it has not arrived. Blank lines before the
// request line must have been skipped.
std::size_t head_end(std::string_view bytes);

// True when a line of `bytes` ends in a CR alone or an LF alone (a CR before
// anything but an LF, an LF after anything but a CR): a head that is still
// arriving is refused as soon as such a line end comes, rather than waited
// for until its deadline.
bool has_bare_line_end(std::string_view bytes);

// The number of blank lines' bytes ("\r\n" or "\n") at the start of `bytes`,
// which a client may send between requests.
std::size_t leading_blank_lines(std::string_view bytes);

// Reads a complete head (through its blank line).
std::variant<RequestHead, FramingError> parse_request_head(std::string_view head,
                                                           const FramingLimits& limits);

// Decodes a chunked body as its bytes arrive:
//   ChunkedBody chunked(limits.body_max_bytes);
//   std::size_t used = 0;
//   switch (chunked.feed(bytes, used, body)) { ... }   // `used` bytes consumed
class ChunkedBody {
 public:
  enum class Progress { kMore, kDone, kError };

  explicit ChunkedBody(std::uint64_t max_bytes) : max_bytes_(max_bytes) {}

  // Consumes what it can of `bytes`, appending data to `body`; `used` is set
  // to the bytes consumed. After kError, `error_status()` says why.
  Progress feed(std::string_view bytes, std::size_t& used, std::string& body);
  int error_status() const { return error_status_; }

 private:
  enum class Step { kSize, kData, kDataEnd, kTrailer, kDone };

  Progress fail(int status);

  std::uint64_t max_bytes_;
  std::uint64_t left_ = 0;
  std::size_t trailer_bytes_ = 0;
  Step step_ = Step::kSize;
  int error_status_ = 400;
};

}  // namespace vellumor::http
