/*
 * Parses JSON in a single forward pass that builds library values in place, and falls back on the
 * library's parser when the pass gives up. A cursor shared by all the reading methods moves from
 * the start of the text to its end; read_value picks the method by the first byte, and objects and
 * arrays call it again for their contents. A false result travels straight up, leaving the target
 * half filled, so the callers at the bottom drop it. try_parse_ordered is the one entry without
 * the fallback.
 */
#include "common/json/json_reader.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "common/json/json_string_scan.h"
#include "common/text/code_points.h"

namespace vellumor::json_read {

namespace {

// Deeper nesting is left to the library, whose parser does not recurse.
constexpr int kDefaultMaxDepth = 512;

// One pass over the text; every method returns false, without throwing, at
// the first thing it does not take, and the caller then defers to the
// library.
template <typename JsonType>
class Reader {
 public:
  // Only pointers into the text are kept, so its buffer must outlive the reader. Bytes are read as
  // unsigned char, which keeps those from 0x80 up from comparing as negative.
  Reader(std::string_view text, int max_depth)
      : at_(reinterpret_cast<const unsigned char*>(text.data())),
        end_(at_ + text.size()),
        max_depth_(max_depth) {}

  bool read_document(JsonType& out) {
    skip_blanks();
    if (!read_value(out, 0)) return false;
    skip_blanks();
    // Anything left after the value and its blanks, as in "1 2", refuses the whole text.
    return at_ == end_;
  }

 private:
  using String = typename JsonType::string_t;

  void skip_blanks() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
  }

  bool take_word(std::string_view word) {
    // The length is compared first, so memcmp cannot read past the end of the text.
    if (static_cast<std::size_t>(end_ - at_) < word.size() ||
        std::memcmp(at_, word.data(), word.size()) != 0) {
      return false;
    }
    at_ += word.size();
    return true;
  }

  bool read_value(JsonType& out, int depth) {
    if (at_ == end_) return false;
    switch (*at_) {
      case '{':
        // Only containers add a level: "[1]" reaches depth 1 and a bare number stays at 0.
        return read_object(out, depth + 1);
      case '[':
        return read_array(out, depth + 1);
      case '"': {
        ++at_;
        // The empty string is stored first, so read_string appends straight into the value and
        // nothing is copied afterwards.
        out = String();
        return read_string(out.template get_ref<String&>());
      }
      case 't':
        out = true;
        // Only the word's own letters are compared. In "truex" the x is left over, and the caller
        // refuses it because it expects a comma, a closing bracket or the end.
        return take_word("true");
      case 'f':
        out = false;
        return take_word("false");
      case 'n':
        out = nullptr;
        return take_word("null");
      default:
        return read_number(out);
    }
  }

  bool read_object(JsonType& out, int depth) {
    if (depth > max_depth_) return false;
    ++at_;
    out = JsonType::object();
    auto& members = out.template get_ref<typename JsonType::object_t&>();
    skip_blanks();
    if (at_ != end_ && *at_ == '}') {
      ++at_;
      return true;
    }
    // One buffer serves all keys of this object, hence the clear before each read.
    String key;
    for (;;) {
      if (at_ == end_ || *at_ != '"') return false;
      ++at_;
      key.clear();
      if (!read_string(key)) return false;
      skip_blanks();
      if (at_ == end_ || *at_ != ':') return false;
      ++at_;
      skip_blanks();
      // A repeated key keeps its first place and takes the later value.
      auto found = members.find(key);
      // The reference is used only until this member's value is read. A later emplace may move the
      // members of an ordered object, so it must not be held across rounds. With a repeated key,
      // as in {"a":1,"b":2,"a":3}, the slot is the existing one and read_value overwrites the 1
      // with 3.
      JsonType& slot =
          found != members.end() ? found->second : members.emplace(key, JsonType()).first->second;
      if (!read_value(slot, depth)) return false;
      skip_blanks();
      if (at_ == end_) return false;
      if (*at_ == '}') {
        ++at_;
        return true;
      }
      if (*at_ != ',') return false;
      ++at_;
      // The next round insists on a quote, so a comma right before the closing brace is refused.
      skip_blanks();
    }
  }

  bool read_array(JsonType& out, int depth) {
    if (depth > max_depth_) return false;
    ++at_;
    out = JsonType::array();
    auto& items = out.template get_ref<typename JsonType::array_t&>();
    skip_blanks();
    if (at_ != end_ && *at_ == ']') {
      ++at_;
      return true;
    }
    for (;;) {
      items.emplace_back();
      // The item is read in its place in the array. Nested reads grow only that item's own
      // contents, so the reference holds until the next emplace_back.
      if (!read_value(items.back(), depth)) return false;
      skip_blanks();
      if (at_ == end_) return false;
      if (*at_ == ']') {
        ++at_;
        return true;
      }
      if (*at_ != ',') return false;
      ++at_;
      // After a comma a value must follow: in "[1,]" the bracket reaches read_number, which finds
      // no digit and fails.
      skip_blanks();
    }
  }

  // After the opening quote; appends the decoded text to `out`.
  bool read_string(String& out) {
    const unsigned char* run = at_;
    for (;;) {
      const unsigned char* stop = json_text::plain_text_end(run, end_);
      // Reaching the end of the text means the closing quote never came.
      if (stop == end_) return false;
      out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(stop - run));
      if (*stop == '"') {
        at_ = stop + 1;
        return true;
      }
      if (*stop != '\\' || end_ - stop < 2) return false;  // a control character or invalid UTF-8
      at_ = stop + 2;
      switch (stop[1]) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u':
          if (!read_escaped_code_point(out)) return false;
          break;
        default:
          return false;
      }
      run = at_;
    }
  }

  // Four hex digits at at_, or -1.
  int read_hex4() {
    if (end_ - at_ < 4) return -1;
    int value = 0;
    for (int k = 0; k < 4; ++k) {
      const unsigned char ch = at_[k];
      int digit;
      if (ch >= '0' && ch <= '9') {
        digit = ch - '0';
      } else if (ch >= 'a' && ch <= 'f') {
        digit = ch - 'a' + 10;
      } else if (ch >= 'A' && ch <= 'F') {
        digit = ch - 'A' + 10;
      } else {
        return -1;
      }
      // Each digit shifts the earlier ones up by four bits: 00e9 ends as 14 * 16 + 9 = 233.
      value = value * 16 + digit;
    }
    at_ += 4;
    return value;
  }

  // After "\u": one code point, a surrogate pair only as a whole.
  bool read_escaped_code_point(String& out) {
    int code_point = read_hex4();
    if (code_point < 0) return false;
    // A low surrogate is valid only as the second half of a pair, so one that comes first is
    // refused.
    if (code_point >= 0xDC00 && code_point <= 0xDFFF) return false;
    if (code_point >= 0xD800 && code_point <= 0xDBFF) {
      if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u') return false;
      at_ += 2;
      const int low = read_hex4();
      // The -1 for bad hex digits also falls below 0xDC00, so this one test covers both failures.
      if (low < 0xDC00 || low > 0xDFFF) return false;
      code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
    }
    text::append_utf8(out, static_cast<char32_t>(code_point));
    return true;
  }

  bool take_digits() {
    const unsigned char* first = at_;
    while (at_ != end_ && *at_ >= '0' && *at_ <= '9') ++at_;
    return at_ != first;
  }

  // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?, converted as the
  // library converts: an integer if it fits its type, else strtod.
  bool read_number(JsonType& out) {
    const unsigned char* first = at_;
    const bool negative = *at_ == '-';
    if (negative) ++at_;
    if (at_ == end_) return false;
    // A leading zero stands alone: in "01" the 1 stays unread, and the caller refuses it.
    if (*at_ == '0') {
      ++at_;
    } else if (!take_digits()) {
      return false;
    }
    bool integral = true;
    if (at_ != end_ && *at_ == '.') {
      integral = false;
      ++at_;
      if (!take_digits()) return false;
    }
    if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
      integral = false;
      ++at_;
      if (at_ != end_ && (*at_ == '+' || *at_ == '-')) ++at_;
      if (!take_digits()) return false;
    }
    const char* begin = reinterpret_cast<const char*>(first);
    const char* end = reinterpret_cast<const char*>(at_);
    if (integral) {
      // The sign chooses the type, so -0 becomes a signed 0. When from_chars reports a number too
      // large for its type, control falls through to strtod: 18446744073709551616, which is 2^64,
      // becomes a float.
      if (negative) {
        typename JsonType::number_integer_t number{};
        if (std::from_chars(begin, end, number).ec == std::errc()) {
          out = number;
          return true;
        }
      } else {
        typename JsonType::number_unsigned_t number{};
        if (std::from_chars(begin, end, number).ec == std::errc()) {
          out = number;
          return true;
        }
      }
    }
    // strtod with the locale's decimal point, as the library's lexer does.
    std::string token(begin, end);
    // In a locale with a decimal comma, strtod would stop at the point and read 1.5 as 1.
    if (const char point = *std::localeconv()->decimal_point; point != '.') {
      for (char& ch : token) {
        if (ch == '.') ch = point;
      }
    }
    const double number = std::strtod(token.c_str(), nullptr);
    if (!std::isfinite(number)) return false;  // the library's "number overflow" error
    out = number;
    return true;
  }

  // Must stay declared before end_, whose initializer reads it: members are initialized in
  // declaration order.
  const unsigned char* at_;
  const unsigned char* const end_;
  const int max_depth_;
};

template <typename JsonType>
JsonType parse_text(std::string_view text) {
  JsonType value;
  // The library starts again from the first byte, so refused text is scanned twice while accepted
  // text is scanned once.
  if (Reader<JsonType>(text, kDefaultMaxDepth).read_document(value)) return value;
  return JsonType::parse(text);
}

}  // namespace

nlohmann::json parse(std::string_view text) { return parse_text<nlohmann::json>(text); }
nlohmann::ordered_json parse_ordered(std::string_view text) {
  return parse_text<nlohmann::ordered_json>(text);
}

// Refusal says only that this reader did not take the text; a number beyond double range gives
// nullopt just as broken syntax does.
std::optional<nlohmann::ordered_json> try_parse_ordered(std::string_view text, int max_depth) {
  nlohmann::ordered_json value;
  if (!Reader<nlohmann::ordered_json>(text, max_depth).read_document(value)) return std::nullopt;
  return value;
}

}  // namespace vellumor::json_read
