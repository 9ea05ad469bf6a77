/*
 * Splits template text into tokens in one forward pass. Text between tags becomes data tokens;
 * comments vanish, raw blocks become data, and variable and block tags become a begin token, the
 * tokens inside and an end token. The Lexer's methods share a read position and a line number, and
 * code that moves the position over line breaks must also count them, since token lines and error
 * messages rely on it. A minus sign at a tag's edge strips the blanks next to it. The list closes
 * with an end token, and malformed tags or literals throw TemplateError.
 */
#include "infrastructure/prompts/template/template_lexer.h"

#include <unicode/uchar.h>

#include <charconv>

#include "common/text/code_points.h"
#include "infrastructure/prompts/template/placeholder_syntax.h"
#include "infrastructure/prompts/template/template_error.h"

namespace vellumor::infrastructure::prompts::tmpl {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "\r\n" and "\r" become "\n".
std::string normalize_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Counts "\r\n" once, at its "\n", and a lone "\r" as a break too, so raw text gives the same
// count as its normalized form.
int count_lines(std::string_view text) {
  int lines = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) {
      ++lines;
    }
  }
  return lines;
}

// Scans forward since a blank may take several bytes, and keeps `end` just past the last character
// that is not blank: "a b  " ends at 3. Continuation bytes are stepped over with their lead byte,
// so a character is not tested from its middle.
std::string_view rstrip_blanks(std::string_view text) {
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t blank = syntax::blank_length(text, pos);
    if (blank > 0) {
      pos += blank;
    } else {
      ++pos;
      while (pos < text.size() && text::is_continuation_byte(static_cast<unsigned char>(text[pos])))
        ++pos;
      end = pos;
    }
  }
  return text.substr(0, end);
}

// Holds a view of the source, which must outlive it, and serves one run, since run() moves the
// token list out. Between steps pos_ is the first unread byte and line_ is its line.
class Lexer {
 public:
  explicit Lexer(std::string_view source) : src_(source) {}

  std::vector<Token> run() {
    while (pos_ < src_.size()) {
      const std::size_t tag = find_tag(pos_);
      if (tag == std::string_view::npos) {
        emit_data(src_.substr(pos_));
        pos_ = src_.size();
        break;
      }
      lex_tag(tag);
    }
    tokens_.push_back(Token{TokenType::kEnd, {}, 0, 0, line_});
    return std::move(tokens_);
  }

 private:
  std::size_t find_tag(std::size_t from) const {
    for (std::size_t at = src_.find('{', from); at != std::string_view::npos;
         at = src_.find('{', at + 1)) {
      if (at + 1 < src_.size() &&
          (src_[at + 1] == '{' || src_[at + 1] == '%' || src_[at + 1] == '#')) {
        return at;
      }
    }
    return std::string_view::npos;
  }

  [[noreturn]] void fail(const std::string& what) const {
    throw TemplateError("line " + std::to_string(line_) + ": " + what);
  }

  void emit_data(std::string_view raw) {
    if (raw.empty()) return;
    tokens_.push_back(Token{TokenType::kData, normalize_newlines(raw), 0, 0, line_});
    line_ += count_lines(raw);
  }

  void skip_trailing_blanks() {
    const std::size_t end = syntax::skip_blanks(src_, pos_);
    line_ += count_lines(src_.substr(pos_, end - pos_));
    pos_ = end;
  }

  // Handles the text before the tag along with the tag, as both depend on the sign after the
  // opening: "a  {{- b" gives the data "a". A plus is stepped over and strips nothing.
  void lex_tag(std::size_t tag) {
    const char kind = src_[tag + 1];
    std::size_t body = tag + 2;
    const bool strip_before = body < src_.size() && src_[body] == '-';
    if (body < src_.size() && (src_[body] == '-' || src_[body] == '+')) ++body;
    std::string_view data = src_.substr(pos_, tag - pos_);
    if (strip_before) {
      // emit_data counts breaks in the kept text only, so those in the stripped part are added
      // here.
      line_ += count_lines(data) - count_lines(rstrip_blanks(data));
      data = rstrip_blanks(data);
    }
    // try_raw changes nothing when it returns false, so the tag can still be read as an ordinary
    // block; when it returns true it has already emitted the data.
    if (kind == '%' && try_raw(data, body)) return;
    emit_data(data);
    pos_ = body;
    if (kind == '#') {
      lex_comment();
    } else {
      lex_expression_tag(kind == '{');
    }
  }

  // `{% raw %}...{% endraw %}`; returns false when the tag at `body` is not raw.
  bool try_raw(std::string_view data, std::size_t body) {
    std::size_t at = syntax::skip_blanks(src_, body);
    if (src_.compare(at, 3, "raw") != 0) return false;
    at = syntax::skip_blanks(src_, at + 3);
    bool strip_after = false;
    if (src_.compare(at, 3, "-%}") == 0) {
      strip_after = true;
      at += 3;
    } else if (src_.compare(at, 2, "%}") == 0) {
      at += 2;
    } else {
      return false;
    }
    emit_data(data);
    line_ += count_lines(src_.substr(body, at - body));
    pos_ = at;
    if (strip_after) skip_trailing_blanks();

    // Looks at each "{%" in turn; one that does not form a full endraw tag is content, so tags
    // inside the block come out as plain text.
    for (std::size_t open = src_.find("{%", pos_); open != std::string_view::npos;
         open = src_.find("{%", open + 1)) {
      std::size_t cursor = open + 2;
      const bool strip_content = cursor < src_.size() && src_[cursor] == '-';
      if (cursor < src_.size() && (src_[cursor] == '-' || src_[cursor] == '+')) ++cursor;
      cursor = syntax::skip_blanks(src_, cursor);
      if (src_.compare(cursor, 6, "endraw") != 0) continue;
      cursor = syntax::skip_blanks(src_, cursor + 6);
      bool strip_following = false;
      if (src_.compare(cursor, 3, "+%}") == 0) {
        cursor += 3;
      } else if (src_.compare(cursor, 3, "-%}") == 0) {
        cursor += 3;
        strip_following = true;
      } else if (src_.compare(cursor, 2, "%}") == 0) {
        cursor += 2;
      } else {
        continue;
      }
      std::string_view content = src_.substr(pos_, open - pos_);
      // Counted before stripping, so later line numbers still include the breaks that are dropped.
      const int content_lines = count_lines(content);
      if (strip_content) content = rstrip_blanks(content);
      if (!content.empty())
        tokens_.push_back(Token{TokenType::kData, normalize_newlines(content), 0, 0, line_});
      line_ += content_lines + count_lines(src_.substr(open, cursor - open));
      pos_ = cursor;
      if (strip_following) skip_trailing_blanks();
      return true;
    }
    fail("missing end of raw directive");
  }

  void lex_comment() {
    const std::size_t end = src_.find("#}", pos_);
    if (end == std::string_view::npos) fail("missing end of comment tag");
    // In `{#-#}` the one minus was already read as the opening sign, leaving `end` equal to pos_;
    // the first test keeps it from counting as a closing sign too.
    const bool strip_after = end > pos_ && src_[end - 1] == '-';
    line_ += count_lines(src_.substr(pos_, end - pos_));
    pos_ = end + 2;
    if (strip_after) skip_trailing_blanks();
  }

  void lex_expression_tag(bool is_variable) {
    tokens_.push_back(
        Token{is_variable ? TokenType::kVariableBegin : TokenType::kBlockBegin, {}, 0, 0, line_});
    int balance = 0;
    for (;;) {
      skip_trailing_blanks();
      if (pos_ >= src_.size()) fail("unexpected end of template inside a tag");
      // A tag can end only outside brackets. In `{{ {'a': {}} }}` the first "}}" closes two open
      // braces from balance 2 and is lexed as operators; the second, at balance 0, ends the tag.
      if (balance == 0 && try_tag_end(is_variable)) return;
      const char c = src_[pos_];
      if (is_digit(c)) {
        lex_number();
      } else if (c == '\'' || c == '"') {
        lex_string(c);
      } else if (!lex_name()) {
        lex_operator(balance);
      }
    }
  }

  bool try_tag_end(bool is_variable) {
    const std::string_view close = is_variable ? "}}" : "%}";
    bool strip_after = false;
    std::size_t length = 0;
    // Must be tried before operators are lexed, or the minus in "-}}" would become an operator
    // token.
    if (src_[pos_] == '-' && src_.compare(pos_ + 1, 2, close) == 0) {
      strip_after = true;
      length = 3;
    } else if (!is_variable && src_.compare(pos_, 3, "+%}") == 0) {
      length = 3;
    } else if (src_.compare(pos_, 2, close) == 0) {
      length = 2;
    } else {
      return false;
    }
    tokens_.push_back(
        Token{is_variable ? TokenType::kVariableEnd : TokenType::kBlockEnd, {}, 0, 0, line_});
    pos_ += length;
    if (strip_after) skip_trailing_blanks();
    return true;
  }

  // Digits with single underscores between them; returns the end.
  std::size_t scan_digits(std::size_t at) const {
    if (at >= src_.size() || !is_digit(src_[at])) return at;
    std::size_t end = at + 1;
    while (end < src_.size()) {
      if (is_digit(src_[end])) {
        ++end;
      } else if (src_[end] == '_' && end + 1 < src_.size() && is_digit(src_[end + 1])) {
        // Takes an underscore only along with the digit after it, so "1_000" is read whole while
        // "1__0" stops after the 1.
        end += 2;
      } else {
        break;
      }
    }
    return end;
  }

  static std::string without_underscores(std::string_view text) {
    std::string out;
    for (char c : text) {
      if (c != '_') out += c;
    }
    return out;
  }

  void lex_number() {
    const std::size_t start = pos_;
    const std::size_t int_end = scan_digits(start);
    std::size_t end = int_end;
    // `a.0.1` indexes twice: no fraction right after a dot.
    const bool after_dot = start > 0 && src_[start - 1] == '.';
    bool is_float = false;
    if (!after_dot) {
      // A fraction needs a digit after the dot; in "1.x" the dot is left for lex_operator.
      if (end < src_.size() && src_[end] == '.' && scan_digits(end + 1) > end + 1) {
        end = scan_digits(end + 1);
        is_float = true;
      }
      if (end < src_.size() && (src_[end] == 'e' || src_[end] == 'E')) {
        std::size_t exponent = end + 1;
        if (exponent < src_.size() && (src_[exponent] == '+' || src_[exponent] == '-')) ++exponent;
        const std::size_t exponent_end = scan_digits(exponent);
        // An exponent without digits is left alone: "2e" gives the integer 2 and then the name
        // `e`.
        if (exponent_end > exponent) {
          end = exponent_end;
          is_float = true;
        }
      }
    }
    Token token{TokenType::kInteger, {}, 0, 0, line_};
    if (is_float) {
      const std::string digits = without_underscores(src_.substr(start, end - start));
      token.type = TokenType::kFloat;
      auto [ptr, error] =
          std::from_chars(digits.data(), digits.data() + digits.size(), token.number);
      if (error != std::errc() && error != std::errc::result_out_of_range)
        fail("bad number literal");
      pos_ = end;
    } else {
      // A whole number is "0" (zeros only) or starts with 1-9.
      end = int_end;
      // Zeros take no other digit with them: "007" gives 0 and then 7 as a second token. In "0_7"
      // the loop runs over the underscore, and the step back leaves it for the next token.
      if (src_[start] == '0') {
        end = start + 1;
        while (end < int_end && (src_[end] == '0' || src_[end] == '_')) ++end;
        if (end > start + 1 && src_[end - 1] == '_') --end;
      }
      const std::string digits = without_underscores(src_.substr(start, end - start));
      auto [ptr, error] =
          std::from_chars(digits.data(), digits.data() + digits.size(), token.integer);
      if (error != std::errc()) fail("whole number too large");
      pos_ = end;
    }
    tokens_.push_back(std::move(token));
  }

  void lex_string(char quote) {
    std::string value;
    std::size_t at = pos_ + 1;
    for (;;) {
      if (at >= src_.size()) fail("unterminated string literal");
      const char c = src_[at];
      if (c == quote) break;
      if (c != '\\') {
        value += c;
        ++at;
        continue;
      }
      if (at + 1 >= src_.size()) fail("unterminated string literal");
      at = lex_escape(at + 1, value);
    }
    // The breaks are added before the token is made, so a string over several lines carries the
    // line it ends on.
    line_ += count_lines(src_.substr(pos_, at - pos_));
    tokens_.push_back(Token{TokenType::kString, normalize_newlines(value), 0, 0, line_});
    pos_ = at + 1;
  }

  // Decodes the escape whose letter is at `at`; returns the position after it.
  std::size_t lex_escape(std::size_t at, std::string& value) {
    const char c = src_[at];
    switch (c) {
      case '\\':
        value += '\\';
        return at + 1;
      case '\'':
        value += '\'';
        return at + 1;
      case '"':
        value += '"';
        return at + 1;
      case 'a':
        value += '\a';
        return at + 1;
      case 'b':
        value += '\b';
        return at + 1;
      case 'f':
        value += '\f';
        return at + 1;
      case 'n':
        value += '\n';
        return at + 1;
      case 'r':
        value += '\r';
        return at + 1;
      case 't':
        value += '\t';
        return at + 1;
      case 'v':
        value += '\v';
        return at + 1;
      case '\n':
        return at + 1;
      case '\r':
        // Both bytes of "\r\n" are skipped; otherwise the "\n" would be read as part of the
        // string.
        return at + 1 < src_.size() && src_[at + 1] == '\n' ? at + 2 : at + 1;
      case 'x':
        return lex_hex_escape(at + 1, 2, value);
      case 'u':
        return lex_hex_escape(at + 1, 4, value);
      case 'U':
        return lex_hex_escape(at + 1, 8, value);
      default:
        break;
    }
    // Takes up to three octal digits: "\101" gives 1*64 + 0*8 + 1 = 65, the letter A, and a fourth
    // digit is ordinary text.
    if (c >= '0' && c <= '7') {
      char32_t code = 0;
      std::size_t end = at;
      while (end < src_.size() && end < at + 3 && src_[end] >= '0' && src_[end] <= '7') {
        code = code * 8 + static_cast<char32_t>(src_[end] - '0');
        ++end;
      }
      text::append_utf8(value, code);
      return end;
    }
    // Unknown escapes keep their backslash.
    value += '\\';
    // Returns the position of the letter itself, so lex_string adds it as an ordinary character
    // and "\q" stays a backslash and a q.
    return at;
  }

  // Needs exactly `digits` hex characters: "\x41" gives 4*16 + 1 = 65, while "\x4" followed by the
  // closing quote fails.
  std::size_t lex_hex_escape(std::size_t at, std::size_t digits, std::string& value) {
    if (at + digits > src_.size()) fail("truncated escape in string literal");
    char32_t code = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      const char c = src_[at + i];
      int digit = -1;
      if (c >= '0' && c <= '9') digit = c - '0';
      if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      if (digit < 0) fail("bad escape in string literal");
      code = code * 16 + static_cast<char32_t>(digit);
    }
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) fail("bad escape in string literal");
    text::append_utf8(value, code);
    return at + digits;
  }

  // Returns false without moving pos_ when no name starts here, and the caller then tries an
  // operator. Words like `if` and `not` come out as plain names, as no separate token is made for
  // keywords.
  bool lex_name() {
    char32_t code_point = 0;
    std::size_t length = text::decode_at(src_, pos_, code_point);
    if (length == 0) return false;
    const bool ascii_start =
        code_point < 0x80 && syntax::is_identifier_start(static_cast<char>(code_point));
    if (!ascii_start && (code_point < 0x80 ||
                         !u_hasBinaryProperty(static_cast<UChar32>(code_point), UCHAR_XID_START))) {
      return false;
    }
    std::size_t end = pos_ + length;
    while (end < src_.size()) {
      length = text::decode_at(src_, end, code_point);
      if (length == 0) break;
      const bool ok = code_point < 0x80 ? syntax::is_identifier_char(static_cast<char>(code_point))
                                        : u_hasBinaryProperty(static_cast<UChar32>(code_point),
                                                              UCHAR_XID_CONTINUE) != 0;
      if (!ok) break;
      end += length;
    }
    tokens_.push_back(
        Token{TokenType::kName, std::string(src_.substr(pos_, end - pos_)), 0, 0, line_});
    pos_ = end;
    return true;
  }

  void lex_operator(int& balance) {
    static constexpr std::string_view kTwoChar[] = {"//", "**", "==", "!=", ">=", "<="};
    // Longer operators go first, or "==" would come out as two "=" tokens. A lone "!" is not in
    // the single set below and fails.
    for (std::string_view op : kTwoChar) {
      if (src_.compare(pos_, 2, op) == 0) {
        tokens_.push_back(Token{TokenType::kOperator, std::string(op), 0, 0, line_});
        pos_ += 2;
        return;
      }
    }
    const char c = src_[pos_];
    if (std::string_view("+-/*%~[](){}><=.:|,;").find(c) == std::string_view::npos) {
      fail(std::string("unexpected character '") + c + "'");
    }
    // One counter covers all three bracket kinds: it gives the depth lex_expression_tag needs to
    // tell a closing "}}" from nested braces, and does not check that kinds match.
    if (c == '(' || c == '[' || c == '{') ++balance;
    if (c == ')' || c == ']' || c == '}') {
      if (balance == 0) fail(std::string("unexpected '") + c + "'");
      --balance;
    }
    tokens_.push_back(Token{TokenType::kOperator, std::string(1, c), 0, 0, line_});
    ++pos_;
  }

  std::string_view src_;
  std::size_t pos_ = 0;
  int line_ = 1;
  std::vector<Token> tokens_;
};

}  // namespace

std::vector<Token> tokenize(std::string_view source) { return Lexer(source).run(); }

}  // namespace vellumor::infrastructure::prompts::tmpl
