#include "infrastructure/llm_json/json_repairer.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

// How the repair reads its input. One cursor moves forward only; the output is
// written as the cursor goes. Containers live on an explicit stack whose top
// records what the container expects next (a key, a colon, a value, a comma or
// its end). Whatever does not fit the expectation is mended on the spot:
//
//   missing ","       a key or value where a comma was due is taken as if
//                     the comma were there;
//   missing value     "," or the end of an object right after a key writes null;
//   stray closer      "}" while an array is open closes the array first when an
//                     object is open below it, and is dropped otherwise;
//   truncation        at the end of the text every open string and container
//                     is closed;
//   quotes            a string opened by ' “ ‘ ＂ ＇ closes at a quote of the
//                     same family; a quote inside a value only closes the value
//                     when what follows can follow a string (see
//                     value_string_ends_at), so quotes inside Chinese prose
//                     stay content.
//
// The only look-ahead is over the white space right after a quote, which the
// cursor then reads once more: every byte is visited at most twice.
namespace vellumor::llm_json {
namespace {

constexpr char kNoJsonError[] = "文本中没有可识别的 JSON 值";
constexpr char kTooDeepError[] = "JSON 嵌套层级过深";
constexpr char kReplacementChar[] = "\xEF\xBF\xBD";

enum class QuoteKind { kNone, kAsciiDouble, kAsciiSingle, kTypoDouble, kTypoSingle };

struct QuoteAt {
  QuoteKind kind = QuoteKind::kNone;
  std::size_t length = 0;
};

unsigned char byte_at(std::string_view in, std::size_t pos) {
  return static_cast<unsigned char>(in[pos]);
}

bool has_three(std::string_view in, std::size_t pos, unsigned char b0, unsigned char b1,
               unsigned char b2) {
  return pos + 2 < in.size() && byte_at(in, pos) == b0 && byte_at(in, pos + 1) == b1 &&
         byte_at(in, pos + 2) == b2;
}

QuoteAt quote_at(std::string_view in, std::size_t pos) {
  const unsigned char c = byte_at(in, pos);
  if (c == '"') return {QuoteKind::kAsciiDouble, 1};
  if (c == '\'') return {QuoteKind::kAsciiSingle, 1};
  if (pos + 2 >= in.size()) return {};
  const unsigned char c1 = byte_at(in, pos + 1);
  const unsigned char c2 = byte_at(in, pos + 2);
  if (c == 0xE2 && c1 == 0x80) {
    if (c2 >= 0x9C && c2 <= 0x9F) return {QuoteKind::kTypoDouble, 3};  // “ ” „ ‟
    if (c2 >= 0x98 && c2 <= 0x9B) return {QuoteKind::kTypoSingle, 3};  // ‘ ’ ‚ ‛
  }
  if (c == 0xEF && c1 == 0xBC) {
    if (c2 == 0x82) return {QuoteKind::kTypoDouble, 3};  // ＂
    if (c2 == 0x87) return {QuoteKind::kTypoSingle, 3};  // ＇
  }
  return {};
}

// Whether a quote of kind `candidate` may close a string opened by `opener`.
bool closes(QuoteKind opener, QuoteKind candidate) {
  switch (opener) {
    case QuoteKind::kAsciiDouble:
      return candidate == QuoteKind::kAsciiDouble;
    case QuoteKind::kAsciiSingle:
      return candidate == QuoteKind::kAsciiSingle;
    case QuoteKind::kTypoDouble:
      return candidate == QuoteKind::kTypoDouble || candidate == QuoteKind::kAsciiDouble;
    case QuoteKind::kTypoSingle:
      return candidate == QuoteKind::kTypoSingle || candidate == QuoteKind::kAsciiSingle;
    case QuoteKind::kNone:
      break;
  }
  return false;
}

bool is_fullwidth_colon(std::string_view in, std::size_t pos) {
  return has_three(in, pos, 0xEF, 0xBC, 0x9A);
}

bool is_fullwidth_comma(std::string_view in, std::size_t pos) {
  return has_three(in, pos, 0xEF, 0xBC, 0x8C);
}

bool is_ascii_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }

bool is_ascii_alnum(unsigned char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Length of the well-formed UTF-8 sequence at `pos`, or 0 for an invalid byte.
std::size_t utf8_length(std::string_view in, std::size_t pos) {
  const unsigned char c = byte_at(in, pos);
  if (c < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (pos + length > in.size()) return 0;
  const unsigned char second = byte_at(in, pos + 1);
  if (second < low || second > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    const unsigned char next = byte_at(in, pos + k);
    if (next < 0x80 || next > 0xBF) return 0;
  }
  return length;
}

bool ascii_iequals(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t k = 0; k < text.size(); ++k) {
    char c = text[k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[k]) return false;
  }
  return true;
}

// The JSON text of a bare word that names a literal, or empty.
std::string_view literal_of(std::string_view token) {
  if (ascii_iequals(token, "true")) return "true";
  if (ascii_iequals(token, "false")) return "false";
  static constexpr std::array<std::string_view, 8> kNullWords = {
      "null", "none", "undefined", "nan", "infinity", "-infinity", "+infinity", "-nan"};
  for (std::string_view word : kNullWords) {
    if (ascii_iequals(token, word)) return "null";
  }
  return {};
}

// Writes `token` as a strict JSON number when the whole token reads as a
// lenient one ("+1", ".5", "1.", "007", "1e" at a cut-off); false otherwise.
bool append_number(std::string_view token, std::string& out) {
  std::size_t i = 0;
  bool negative = false;
  if (i < token.size() && (token[i] == '+' || token[i] == '-')) {
    negative = token[i] == '-';
    ++i;
  }
  const std::size_t int_start = i;
  while (i < token.size() && is_ascii_digit(token[i])) ++i;
  std::string_view int_digits = token.substr(int_start, i - int_start);
  std::string_view frac_digits;
  if (i < token.size() && token[i] == '.') {
    const std::size_t frac_start = ++i;
    while (i < token.size() && is_ascii_digit(token[i])) ++i;
    frac_digits = token.substr(frac_start, i - frac_start);
  }
  if (int_digits.empty() && frac_digits.empty()) return false;
  std::string_view exp_sign;
  std::string_view exp_digits;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < token.size() && (token[j] == '+' || token[j] == '-')) {
      exp_sign = token.substr(j, 1);
      ++j;
    }
    const std::size_t exp_start = j;
    while (j < token.size() && is_ascii_digit(token[j])) ++j;
    exp_digits = token.substr(exp_start, j - exp_start);
    // An exponent without digits is only forgiven at the end of the token,
    // where a cut-off answer leaves it.
    if (exp_digits.empty() && j != token.size()) return false;
    i = j;
  }
  if (i != token.size()) return false;

  std::string number;
  if (negative) number += '-';
  std::size_t first_nonzero = int_digits.find_first_not_of('0');
  if (first_nonzero == std::string_view::npos) {
    number += '0';
  } else {
    number.append(int_digits.substr(first_nonzero));
  }
  if (!frac_digits.empty()) {
    number += '.';
    number.append(frac_digits);
  }
  if (!exp_digits.empty()) {
    number += 'e';
    number.append(exp_sign);
    number.append(exp_digits);
  }
  // Strict readers refuse numbers beyond the range of a double ("1e400", a
  // 400-digit integer); such a number carries nothing usable, so it is null.
  if (!std::isfinite(std::strtod(number.c_str(), nullptr))) number = "null";
  out.append(number);
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of "\uXXXX" starting at `pos` (the backslash), or -1.
int escaped_unit_at(std::string_view in, std::size_t pos) {
  if (pos + 6 > in.size() || in[pos] != '\\' || in[pos + 1] != 'u') return -1;
  int value = 0;
  for (std::size_t k = pos + 2; k < pos + 6; ++k) {
    const int digit = hex_value(in[k]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

class Repairer {
 public:
  explicit Repairer(std::string_view in) : in_(in) { out_.reserve(in.size() + 16); }

  JsonRepairResult run() {
    skip_insignificant();
    if (at_end()) return fail(kNoJsonError);
    if (!begin_implicit_object()) {
      const std::size_t start = in_.find_first_of("{[", pos_);
      if (start == std::string_view::npos) return lone_scalar();
      pos_ = start;
      begin_value();
    }
    while (!failed_ && !frames_.empty()) step();
    if (failed_) return fail(error_);
    return JsonRepairResult{std::move(out_), {}};
  }

 private:
  enum class Expect { kKey, kColon, kValue, kCommaOrEnd };

  struct Frame {
    char closer;  // '}' for an object, ']' for an array
    Expect expect;
    bool has_items;
  };

  bool at_end() const { return pos_ >= in_.size(); }

  JsonRepairResult fail(std::string error) {
    return JsonRepairResult{std::nullopt, std::move(error)};
  }

  bool in_object() const { return frames_.back().closer == '}'; }

  // One move of the cursor inside the innermost open container.
  void step() {
    skip_insignificant();
    if (at_end()) {
      while (!frames_.empty()) close_frame();
      return;
    }
    const char c = in_[pos_];
    if (c == '}' || c == ']') return handle_closer(c);
    if (c == ',') return handle_comma(1);
    if (is_fullwidth_comma(in_, pos_)) return handle_comma(3);
    if (c == ':' || is_fullwidth_colon(in_, pos_)) {
      Frame& top = frames_.back();
      if (top.closer == '}' && top.expect == Expect::kColon) top.expect = Expect::kValue;
      pos_ += c == ':' ? 1 : 3;
      return;
    }
    bool consumed = false;
    if (in_object() &&
        (frames_.back().expect == Expect::kKey || frames_.back().expect == Expect::kCommaOrEnd)) {
      consumed = begin_key();
    } else {
      consumed = begin_value();
    }
    if (!consumed) skip_char();
  }

  void skip_char() {
    const std::size_t length = utf8_length(in_, pos_);
    pos_ += length == 0 ? 1 : length;
  }

  // White space (ASCII, no-break, ideographic, byte-order mark) and comments.
  void skip_insignificant() {
    while (!at_end()) {
      const unsigned char c = byte_at(in_, pos_);
      if (is_ascii_space(c)) {
        ++pos_;
      } else if (c == 0xC2 && pos_ + 1 < in_.size() && byte_at(in_, pos_ + 1) == 0xA0) {
        pos_ += 2;
      } else if (has_three(in_, pos_, 0xE3, 0x80, 0x80) || has_three(in_, pos_, 0xEF, 0xBB, 0xBF)) {
        pos_ += 3;
      } else if (c == '/' && pos_ + 1 < in_.size() && in_[pos_ + 1] == '/') {
        const std::size_t line_end = in_.find('\n', pos_ + 2);
        pos_ = line_end == std::string_view::npos ? in_.size() : line_end + 1;
      } else if (c == '/' && pos_ + 1 < in_.size() && in_[pos_ + 1] == '*') {
        const std::size_t close = in_.find("*/", pos_ + 2);
        pos_ = close == std::string_view::npos ? in_.size() : close + 2;
      } else {
        return;
      }
    }
  }

  bool comment_starts_at(std::size_t pos) const {
    return in_[pos] == '/' && pos + 1 < in_.size() && (in_[pos + 1] == '/' || in_[pos + 1] == '*');
  }

  // Text starting with `"key":` is an object whose "{" the model left out.
  bool begin_implicit_object() {
    const QuoteAt quote = quote_at(in_, pos_);
    if (quote.kind == QuoteKind::kNone) return false;
    const std::size_t saved = pos_;
    read_string(quote, /*is_key=*/true);
    skip_insignificant();
    if (!at_end() && (in_[pos_] == ':' || is_fullwidth_colon(in_, pos_))) {
      pos_ += in_[pos_] == ':' ? 1 : 3;
      out_.insert(0, 1, '{');
      out_ += ':';
      frames_.push_back(Frame{'}', Expect::kValue, true});
      ++open_objects_;
      return true;
    }
    pos_ = saved;
    out_.clear();
    return false;
  }

  // Text without "{" or "[": a quoted string, a number or a literal, alone.
  JsonRepairResult lone_scalar() {
    const QuoteAt quote = quote_at(in_, pos_);
    if (quote.kind != QuoteKind::kNone) {
      read_string(quote, /*is_key=*/false);
      return JsonRepairResult{std::move(out_), {}};
    }
    const std::string_view token = in_.substr(pos_, simple_token_end() - pos_);
    const std::string_view literal = literal_of(token);
    if (!literal.empty()) return JsonRepairResult{std::string(literal), {}};
    if (append_number(token, out_)) return JsonRepairResult{std::move(out_), {}};
    return fail(kNoJsonError);
  }

  void separate_member() {
    Frame& top = frames_.back();
    if (top.has_items) out_ += ',';
    top.has_items = true;
  }

  void value_done() {
    if (!frames_.empty()) frames_.back().expect = Expect::kCommaOrEnd;
  }

  void close_frame() {
    const Frame top = frames_.back();
    if (top.closer == '}' && (top.expect == Expect::kColon || top.expect == Expect::kValue)) {
      out_ += "null";
    }
    out_ += top.closer;
    frames_.pop_back();
    --(top.closer == '}' ? open_objects_ : open_arrays_);
    value_done();
  }

  void handle_closer(char closer) {
    ++pos_;
    if (frames_.back().closer != closer && (closer == '}' ? open_objects_ : open_arrays_) == 0) {
      return;  // nothing open of this kind: a stray closer
    }
    while (true) {
      const char closed = frames_.back().closer;
      close_frame();
      if (closed == closer) return;
    }
  }

  void handle_comma(std::size_t length) {
    pos_ += length;
    Frame& top = frames_.back();
    if (top.closer == '}') {
      if (top.expect == Expect::kColon || top.expect == Expect::kValue) out_ += "null";
      top.expect = Expect::kKey;
    } else {
      top.expect = Expect::kValue;
    }
  }

  bool is_word_byte(std::size_t pos) const {
    const unsigned char c = byte_at(in_, pos);
    if (c < 0x80) return is_ascii_alnum(c) || c == '_' || c == '$';
    return !is_fullwidth_colon(in_, pos) && !is_fullwidth_comma(in_, pos);
  }

  bool begin_key() {
    const QuoteAt quote = quote_at(in_, pos_);
    if (quote.kind == QuoteKind::kNone && !is_word_byte(pos_)) return false;
    separate_member();
    if (quote.kind != QuoteKind::kNone) {
      read_string(quote, /*is_key=*/true);
    } else {
      std::size_t end = pos_;
      while (end < in_.size()) {
        const char c = in_[end];
        if (c == ':' || c == ',' || c == '}' || c == ']' || c == '{' || c == '[' || c == '\n' ||
            comment_starts_at(end) || is_fullwidth_colon(in_, end) ||
            quote_at(in_, end).kind != QuoteKind::kNone) {
          break;
        }
        ++end;
      }
      append_bare_string(pos_, end);
      pos_ = end;
    }
    out_ += ':';
    frames_.back().expect = Expect::kColon;
    return true;
  }

  bool begin_value() {
    const char c = in_[pos_];
    const bool in_array = !frames_.empty() && frames_.back().closer == ']';
    if (c == '{' || c == '[') {
      if (frames_.size() >= kMaxRepairDepth) {
        failed_ = true;
        error_ = kTooDeepError;
        return true;
      }
      if (in_array) separate_member();
      out_ += c;
      ++pos_;
      if (c == '{') {
        frames_.push_back(Frame{'}', Expect::kKey, false});
        ++open_objects_;
      } else {
        frames_.push_back(Frame{']', Expect::kValue, false});
        ++open_arrays_;
      }
      return true;
    }
    const QuoteAt quote = quote_at(in_, pos_);
    if (quote.kind != QuoteKind::kNone) {
      if (in_array) separate_member();
      read_string(quote, /*is_key=*/false);
      value_done();
      return true;
    }
    const unsigned char byte = byte_at(in_, pos_);
    if (!is_word_byte(pos_) && byte != '-' && byte != '+' && byte != '.') return false;
    if (in_array) separate_member();
    read_bare_value();
    value_done();
    return true;
  }

  // End of a run that holds no white space, structure, double quote or comment.
  std::size_t simple_token_end() const {
    std::size_t end = pos_;
    while (end < in_.size()) {
      const unsigned char c = byte_at(in_, end);
      if (is_ascii_space(c) || c == ',' || c == '}' || c == ']' || c == '{' || c == '[' ||
          c == '"' || comment_starts_at(end)) {
        break;
      }
      ++end;
    }
    return end;
  }

  // A literal, a number, or else a word run up to the next separator, taken as
  // text: `{"name": 张三, "age": 3}`.
  void read_bare_value() {
    std::size_t end = simple_token_end();
    const std::string_view token = in_.substr(pos_, end - pos_);
    const std::string_view literal = literal_of(token);
    if (!literal.empty()) {
      out_.append(literal);
      pos_ = end;
      return;
    }
    if (append_number(token, out_)) {
      pos_ = end;
      return;
    }
    while (end < in_.size()) {
      const char c = in_[end];
      if (c == ',' || c == '}' || c == ']' || c == '{' || c == '[' || c == '\n' || c == '\r' ||
          comment_starts_at(end)) {
        break;
      }
      const QuoteAt quote = quote_at(in_, end);
      if (quote.kind == QuoteKind::kAsciiDouble || quote.kind == QuoteKind::kTypoDouble) break;
      ++end;
    }
    append_bare_string(pos_, end);
    pos_ = end;
  }

  // Writes in_[begin, end) without trailing blanks as a JSON string.
  void append_bare_string(std::size_t begin, std::size_t end) {
    while (end > begin && is_ascii_space(byte_at(in_, end - 1))) --end;
    out_ += '"';
    std::size_t pos = begin;
    while (pos < end) pos = append_content_char(pos, end);
    out_ += '"';
  }

  // Writes the character at `pos` (before `end`) as string content; returns
  // the position after it.
  std::size_t append_content_char(std::size_t pos, std::size_t end) {
    const unsigned char c = byte_at(in_, pos);
    if (c == '"' || c == '\\') {
      out_ += '\\';
      out_ += static_cast<char>(c);
      return pos + 1;
    }
    if (c < 0x20) {
      append_control(c);
      return pos + 1;
    }
    const std::size_t length = utf8_length(in_.substr(0, end), pos);
    if (length == 0) {
      out_ += kReplacementChar;
      return pos + 1;
    }
    out_.append(in_.substr(pos, length));
    return pos + length;
  }

  void append_control(unsigned char c) {
    switch (c) {
      case '\b':
        out_ += "\\b";
        return;
      case '\f':
        out_ += "\\f";
        return;
      case '\n':
        out_ += "\\n";
        return;
      case '\r':
        out_ += "\\r";
        return;
      case '\t':
        out_ += "\\t";
        return;
      default:
        break;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out_ += "\\u00";
    out_ += kHex[c >> 4];
    out_ += kHex[c & 0xF];
  }

  // Whether a closing-family quote of a value ends the value, judged by what
  // follows it (`after` is the position right after the quote): the end of
  // the text, a separator or closer, a line break, or another string after a
  // blank (a missing comma).
  bool value_string_ends_at(std::size_t after) const {
    bool saw_newline = false;
    std::size_t pos = after;
    while (pos < in_.size() && is_ascii_space(byte_at(in_, pos))) {
      saw_newline = saw_newline || in_[pos] == '\n';
      ++pos;
    }
    if (pos >= in_.size() || saw_newline) return true;
    const char c = in_[pos];
    if (c == ',' || c == '}' || c == ']' || c == ':') return true;
    return c == '"' && pos > after;
  }

  // Reads a string opened by `quote` at the cursor and writes it as a JSON
  // string. A key closes at its first closing-family quote; a value as
  // value_string_ends_at decides. The end of the text closes it.
  void read_string(QuoteAt quote, bool is_key) {
    pos_ += quote.length;
    out_ += '"';
    while (!at_end()) {
      const QuoteAt candidate = quote_at(in_, pos_);
      if (candidate.kind != QuoteKind::kNone) {
        const std::size_t after = pos_ + candidate.length;
        if (closes(quote.kind, candidate.kind) && (is_key || value_string_ends_at(after))) {
          pos_ = after;
          out_ += '"';
          return;
        }
        append_quote_content(candidate);
        continue;
      }
      if (in_[pos_] == '\\') {
        read_escape();
        continue;
      }
      pos_ = append_content_char(pos_, in_.size());
    }
    out_ += '"';
  }

  void append_quote_content(QuoteAt quote) {
    if (quote.kind == QuoteKind::kAsciiDouble) {
      out_ += "\\\"";
    } else {
      out_.append(in_.substr(pos_, quote.length));
    }
    pos_ += quote.length;
  }

  // A backslash inside a string. Valid JSON escapes are kept; \' becomes ';
  // an escaped quote of any kind is content; any other backslash is literal.
  void read_escape() {
    ++pos_;
    if (at_end()) return;  // cut off inside the escape
    const char e = in_[pos_];
    switch (e) {
      case '"':
        out_ += "\\\"";
        ++pos_;
        return;
      case '\\':
        out_ += "\\\\";
        ++pos_;
        return;
      case '/':
        out_ += '/';
        ++pos_;
        return;
      case '\'':
        out_ += '\'';
        ++pos_;
        return;
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        out_ += '\\';
        out_ += e;
        ++pos_;
        return;
      case 'u':
        read_unicode_escape();
        return;
      default:
        break;
    }
    out_ += "\\\\";
    const QuoteAt quote = quote_at(in_, pos_);
    if (quote.kind != QuoteKind::kNone) append_quote_content(quote);
  }

  // The cursor is on the "u" of "\u". Surrogates must come in pairs.
  void read_unicode_escape() {
    const std::size_t backslash = pos_ - 1;
    const int unit = escaped_unit_at(in_, backslash);
    if (unit < 0) {
      out_ += "\\\\u";
      ++pos_;
      return;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const int low = escaped_unit_at(in_, backslash + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out_.append(in_.substr(backslash, 12));
        pos_ = backslash + 12;
        return;
      }
      out_ += "\\ufffd";
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out_ += "\\ufffd";
    } else {
      out_.append(in_.substr(backslash, 6));
    }
    pos_ = backslash + 6;
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  std::string out_;
  std::vector<Frame> frames_;
  std::size_t open_objects_ = 0;
  std::size_t open_arrays_ = 0;
  bool failed_ = false;
  std::string error_;
};

}  // namespace

JsonRepairResult repair_almost_json(std::string_view text) { return Repairer(text).run(); }

}  // namespace vellumor::llm_json
