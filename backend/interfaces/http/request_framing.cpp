/*
 * Finds where an HTTP/1.x request begins and ends in raw bytes and refuses forms that two readers
 * could frame differently. Once blank lines are skipped and head_end has found the end of the
 * head, parse_request_head checks it and chooses the kind of body. For a chunked body,
 * ChunkedBody::feed then decodes the bytes as they arrive, keeping its step and counters in the
 * object between calls. Both parsers take their lines from next_line and report a refusal as an
 * HTTP status.
 */
#include "interfaces/http/request_framing.h"

#include <algorithm>
#include <array>

#include "interfaces/http/headers.h"

namespace vellumor::http {

namespace {

constexpr std::array<std::string_view, 7> kKnownMethods = {"GET",   "HEAD",   "POST",   "PUT",
                                                           "PATCH", "DELETE", "OPTIONS"};
constexpr std::size_t kChunkLineMaxBytes = 4096;
constexpr std::size_t kTrailerMaxBytes = 16 * 1024;

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 turns "A" (0x41) into "a" (0x61); the neighbours "@" and "[" become 0x60 and
  // 0x7b, just outside the range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return is_token_char(c); });
}

// Field values: visible bytes, blanks and tabs, and bytes above ASCII; no
// other control byte (NUL, a bare CR) may appear.
bool is_field_value(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, a byte above ASCII is negative and would fail the 0x20 test without
    // this cast.
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7f);
  });
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The next line of `text` from `pos` without its ending ("\r\n" or "\n");
// false when a CR stands anywhere but before the LF.
bool next_line(std::string_view text, std::size_t& pos, std::string_view& line) {
  const std::size_t lf = text.find('\n', pos);
  if (lf == std::string_view::npos) return false;
  std::size_t end = lf;
  // The test against `pos` keeps the look back inside this line when the line is empty.
  if (end > pos && text[end - 1] == '\r') --end;
  line = text.substr(pos, end - pos);
  pos = lf + 1;
  return line.find('\r') == std::string_view::npos;
}

// Every item of a comma-separated field value, trimmed.
std::vector<std::string_view> list_items(std::string_view value) {
  std::vector<std::string_view> items;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = value.find(',', start);
    // Empty items are kept: "5,,5" gives "5", "" and "5", which lets the length check refuse it.
    // Without a comma the count is huge and substr cuts it to the end.
    items.push_back(trim_blanks(value.substr(start, comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return items;
}

bool has_token(std::string_view value, std::string_view token) {
  const auto items = list_items(value);
  return std::any_of(items.begin(), items.end(),
                     [&](std::string_view item) { return equals_ignore_case(item, token); });
}

}  // namespace

// Skip these bytes before parsing, since an empty first line is refused as a request line.
// "\r\n\nGET" gives 3; a lone CR at the end is not counted, as its LF may still come.
std::size_t leading_blank_lines(std::string_view bytes) {
  std::size_t pos = 0;
  while (true) {
    if (bytes.substr(pos, 2) == "\r\n") {
      pos += 2;
    } else if (bytes.substr(pos, 1) == "\n") {
      pos += 1;
    } else {
      return pos;
    }
  }
}

bool has_bare_line_end(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    // A CR as the last byte is not reported, because its LF may be in the next read.
    if (bytes[at] == '\r' && at + 1 < bytes.size() && bytes[at + 1] != '\n') return true;
    if (bytes[at] == '\n' && (at == 0 || bytes[at - 1] != '\r')) return true;
  }
  return false;
}

// The result counts the closing blank line: "A\r\n\r\n" gives 5. npos means the head is not
// complete yet.
std::size_t head_end(std::string_view bytes) {
  std::size_t from = 0;
  while (true) {
    const std::size_t lf = bytes.find('\n', from);
    if (lf == std::string_view::npos) return std::string_view::npos;
    if (lf + 1 < bytes.size() && bytes[lf + 1] == '\n') return lf + 2;
    if (lf + 2 < bytes.size() && bytes[lf + 1] == '\r' && bytes[lf + 2] == '\n') return lf + 3;
    from = lf + 1;
  }
}

std::variant<RequestHead, FramingError> parse_request_head(std::string_view head,
                                                           const FramingLimits& limits) {
  const FramingError bad{400};
  std::size_t pos = 0;
  std::string_view line;
  if (!next_line(head, pos, line)) return bad;

  // request-line = method SP request-target SP HTTP-version
  const std::size_t first_space = line.find(' ');
  // Searching from both ends leaves extra blanks inside the target: "GET /a b HTTP/1.1" gives "/a
  // b", which the byte check below refuses.
  const std::size_t last_space = line.rfind(' ');
  if (first_space == std::string_view::npos || first_space == last_space) return bad;
  RequestHead request;
  request.method = std::string(line.substr(0, first_space));
  const std::string_view target = line.substr(first_space + 1, last_space - first_space - 1);
  request.version = std::string(line.substr(last_space + 1));
  if (std::find(kKnownMethods.begin(), kKnownMethods.end(), request.method) == kKnownMethods.end())
    return bad;
  if (request.version != "HTTP/1.1" && request.version != "HTTP/1.0") return bad;
  if (target.size() > limits.target_max_bytes) return FramingError{414};
  const bool target_is_clean = std::all_of(target.begin(), target.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte != 0x7f;
  });
  // A leading slash is required, so "*" and absolute URLs are refused too.
  if (target.empty() || target.front() != '/' || !target_is_clean) return bad;
  request.target = std::string(target);
  // Tested after the target, so an overlong target is answered 414 even when it also makes the
  // head too large.
  if (head.size() > limits.head_max_bytes) return FramingError{431};

  // Items of repeated fields gather in one list, so "5, 5" in one field and two fields of "5" are
  // judged alike.
  std::vector<std::string_view> lengths;
  std::vector<std::string_view> codings;
  std::size_t hosts = 0;
  while (next_line(head, pos, line)) {
    // `pos` now stands behind the blank line and must equal the head's size below, so the caller
    // passes the head without any body bytes.
    if (line.empty()) break;
    // A line that begins with a blank continues the one before (obs-fold);
    // a proxy may join it differently, so it is refused.
    if (line.front() == ' ' || line.front() == '\t') return bad;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return bad;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim_blanks(line.substr(colon + 1));
    // The name is not trimmed, so a blank before the colon, as in "Host : x", is refused here.
    if (!is_token(name) || !is_field_value(value)) return bad;
    if (equals_ignore_case(name, "content-length")) {
      for (std::string_view item : list_items(value)) lengths.push_back(item);
    } else if (equals_ignore_case(name, "transfer-encoding")) {
      for (std::string_view item : list_items(value)) codings.push_back(item);
    } else if (equals_ignore_case(name, "host")) {
      ++hosts;
    } else if (equals_ignore_case(name, "connection")) {
      if (has_token(value, "close")) request.keep_alive = false;
      if (request.version == "HTTP/1.0" && has_token(value, "keep-alive"))
        request.keep_alive = true;
    } else if (equals_ignore_case(name, "expect")) {
      request.expects_continue = equals_ignore_case(value, "100-continue");
    }
    request.headers.emplace_back(std::string(name), std::string(value));
  }
  if (pos != head.size()) return bad;  // a broken line ended the loop early
  if (request.version == "HTTP/1.0") {
    const bool asked =
        std::any_of(request.headers.begin(), request.headers.end(), [](const auto& field) {
          return equals_ignore_case(field.first, "connection") &&
                 has_token(field.second, "keep-alive");
        });
    // For HTTP/1.0 this replaces whatever the loop set: the connection is kept only when a
    // Connection field lists keep-alive.
    request.keep_alive = asked;
  }
  if (hosts > 1 || (hosts == 0 && request.version == "HTTP/1.1")) return bad;

  if (!codings.empty()) {
    // Only "chunked", once; with a length as well the end is ambiguous.
    if (!lengths.empty() || request.version == "HTTP/1.0") return bad;
    if (codings.size() != 1 || !equals_ignore_case(codings.front(), "chunked")) return bad;
    request.body = RequestHead::Body::kChunked;
    return request;
  }
  if (!lengths.empty()) {
    for (std::string_view item : lengths) {
      if (item.empty() ||
          !std::all_of(item.begin(), item.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return bad;
      }
      // Repeated lengths are compared as text, so "5, 5" passes but "5, 05" does not.
      if (item != lengths.front()) return bad;
    }
    std::string_view digits = lengths.front();
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    // With leading zeros gone, 18 digits stay below 10^18, which fits 64 bits, so the sum below
    // cannot overflow.
    if (digits.size() > 18) return FramingError{413};
    std::uint64_t length = 0;
    for (char c : digits) length = length * 10 + static_cast<std::uint64_t>(c - '0');
    if (length > limits.body_max_bytes) return FramingError{413};
    request.content_length = length;
    request.body = length > 0 ? RequestHead::Body::kLength : RequestHead::Body::kNone;
  }
  return request;
}

ChunkedBody::Progress ChunkedBody::fail(int status) {
  error_status_ = status;
  return Progress::kError;
}

// `used` tells the caller how many bytes to drop. An unfinished line is not counted, so those
// bytes must be passed again together with the new ones; decoded data is appended to `body`.
ChunkedBody::Progress ChunkedBody::feed(std::string_view bytes, std::size_t& used,
                                        std::string& body) {
  used = 0;
  while (true) {
    const std::string_view rest = bytes.substr(used);
    switch (step_) {
      case Step::kDone:
        // Bytes beyond `used` are left untouched, as they come after this body.
        return Progress::kDone;
      case Step::kSize:
      case Step::kDataEnd:
      case Step::kTrailer: {
        std::size_t pos = 0;
        std::string_view line;
        if (rest.find('\n') == std::string_view::npos) {
          const std::size_t limit = step_ == Step::kTrailer ? kTrailerMaxBytes : kChunkLineMaxBytes;
          return rest.size() > limit ? fail(400) : Progress::kMore;
        }
        if (!next_line(rest, pos, line)) return fail(400);
        used += pos;
        if (step_ == Step::kDataEnd) {
          // A chunk's data must be followed directly by a line end; a longer run of data than its
          // size announced fails here.
          if (!line.empty()) return fail(400);
          step_ = Step::kSize;
        } else if (step_ == Step::kTrailer) {
          // `pos` includes the line ending, so many short trailer lines count in full towards the
          // limit.
          trailer_bytes_ += pos;
          if (trailer_bytes_ > kTrailerMaxBytes) return fail(431);
          if (line.empty()) {
            step_ = Step::kDone;
          } else {
            const std::size_t colon = line.find(':');
            if (colon == std::string_view::npos || !is_token(line.substr(0, colon)) ||
                !is_field_value(line.substr(colon + 1))) {
              return fail(400);
            }
          }
        } else {
          // chunk-size [ chunk-ext ]: hex digits, then ";" extensions.
          const std::size_t size_end = std::min(line.find(';'), line.size());
          const std::string_view digits = trim_blanks(line.substr(0, size_end));
          // 15 hex digits are 60 bits, so neither the size nor its sum with the body's length can
          // wrap.
          if (digits.empty() || digits.size() > 15 || !is_field_value(line)) return fail(400);
          std::uint64_t size = 0;
          for (char c : digits) {
            const char lower = static_cast<char>(c | 0x20);
            if (c >= '0' && c <= '9') {
              // "1a" gives 1 * 16 + 10 = 26.
              size = size * 16 + static_cast<std::uint64_t>(c - '0');
            } else if (lower >= 'a' && lower <= 'f') {
              size = size * 16 + static_cast<std::uint64_t>(lower - 'a' + 10);
            } else {
              return fail(400);
            }
          }
          // Refused as soon as the size is announced, before any of that chunk's data is stored.
          if (body.size() + size > max_bytes_) return fail(413);
          left_ = size;
          // A zero size ends the data, but the body is done only after the trailer's empty line:
          // "0\r\n\r\n".
          step_ = size == 0 ? Step::kTrailer : Step::kData;
        }
        break;
      }
      case Step::kData: {
        if (rest.empty()) return Progress::kMore;
        // Compared in 64 bits, so a large `left_` is not cut down before the smaller value is
        // chosen.
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(left_, rest.size()));
        body.append(rest.data(), take);
        used += take;
        left_ -= take;
        if (left_ == 0) step_ = Step::kDataEnd;
        break;
      }
    }
  }
}

}  // namespace vellumor::http
