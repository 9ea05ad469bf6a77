/*
 * Tells from the text of an SQL statement whether it writes, without parsing it, and prepares text
 * for use inside SQL. The tests first read the leading word in place; when a comment could alter
 * that word, or the statement starts with WITH, they fall back to a copy with comments removed,
 * trimmed and upper-cased. A word that is not known to be a read counts as a write. The functions
 * share no state, so they can be called in any order and from any thread.
 */
#include "infrastructure/persistence/database/sql_text.h"

#include <array>
#include <cctype>
#include <optional>

namespace vellumor::persistence {
namespace {

bool is_ascii_letter(char ch) { return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'); }

// Bytes from 0x80 up belong to UTF-8 characters and count as part of a word, so a keyword next to
// an accented letter is not taken for a word of its own. The cast is needed because char may be
// signed.
bool is_word_char(char ch) {
  return is_ascii_letter(ch) || (ch >= '0' && ch <= '9') || ch == '_' ||
         static_cast<unsigned char>(ch) >= 0x80;
}

std::string upper_trimmed(std::string_view sql) {
  std::string stripped = strip_sql_comments(sql);
  std::size_t begin = 0;
  std::size_t end = stripped.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(stripped[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(stripped[end - 1]))) --end;
  std::string result = stripped.substr(begin, end - begin);
  for (char& ch : result) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return result;
}

// Expects `text` in capitals. In "UPDATED_AT" the hit on UPDATE is followed by D and is rejected,
// and the search goes on one character later.
bool contains_word(std::string_view text, std::string_view word) {
  std::size_t pos = text.find(word);
  while (pos != std::string_view::npos) {
    const bool starts = pos == 0 || !is_word_char(text[pos - 1]);
    const std::size_t after = pos + word.size();
    const bool ends = after >= text.size() || !is_word_char(text[after]);
    if (starts && ends) return true;
    pos = text.find(word, pos + 1);
  }
  return false;
}

}  // namespace

std::string strip_sql_comments(std::string_view sql) {
  std::string out;
  out.reserve(sql.size());
  std::size_t i = 0;
  while (i < sql.size()) {
    if (sql.compare(i, 2, "--") == 0) {
      const std::size_t eol = sql.find('\n', i);
      if (eol == std::string_view::npos) break;
      i = eol;  // the line break stays
      continue;
    }
    if (sql.compare(i, 2, "/*") == 0) {
      const std::size_t close = sql.find("*/", i + 2);
      if (close != std::string_view::npos) {
        i = close + 2;
        continue;
      }
    }
    out.push_back(sql[i]);
    ++i;
  }
  return out;
}

std::string leading_keyword(std::string_view sql) {
  const std::string text = upper_trimmed(sql);
  std::size_t end = 0;
  while (end < text.size() && is_ascii_letter(text[end])) ++end;
  return text.substr(0, end);
}

namespace {

// The letters the text starts with after blanks, as written (empty when a
// comment or anything else comes first).
std::string_view leading_letters(std::string_view sql) {
  std::size_t begin = 0;
  while (begin < sql.size() && std::isspace(static_cast<unsigned char>(sql[begin]))) ++begin;
  std::size_t end = begin;
  while (end < sql.size() && is_ascii_letter(sql[end])) ++end;
  return sql.substr(begin, end - begin);
}

// leading_keyword() without copying the text, when nothing can change the
// word: no comment before it or right after it (a comment inside a word joins
// its halves once removed). nullopt otherwise, and for text that starts with
// no word: the full reading decides those.
std::optional<std::string_view> plain_first_word(std::string_view sql) {
  const std::string_view word = leading_letters(sql);
  if (word.empty()) return std::nullopt;
  const std::string_view rest =
      sql.substr(static_cast<std::size_t>(word.data() + word.size() - sql.data()));
  if (rest.starts_with("--") || rest.starts_with("/*")) return std::nullopt;
  return word;
}

// `word` equals `upper` (capitals) but for the case of ASCII letters.
bool equals_upper(std::string_view word, std::string_view upper) {
  if (word.size() != upper.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(word[i])) != upper[i]) return false;
  }
  return true;
}

// A first word missing here counts as a write, so CREATE or VACUUM goes to the writer without
// being listed.
constexpr std::array<std::string_view, 9> kReadOnly = {
    "END", "BEGIN", "COMMIT", "PRAGMA", "SELECT", "EXPLAIN", "RELEASE", "ROLLBACK", "SAVEPOINT"};
constexpr std::array<std::string_view, 4> kDml = {"INSERT", "UPDATE", "DELETE", "REPLACE"};

bool is_one_of(std::string_view word, const auto& words) {
  for (std::string_view candidate : words) {
    if (equals_upper(word, candidate)) return true;
  }
  return false;
}

}  // namespace

bool sql_is_mutating(std::string_view sql) {
  // The hot reads, decided by the word as written.
  if (const std::string_view word = leading_letters(sql);
      equals_upper(word, "SELECT") || equals_upper(word, "PRAGMA")) {
    return false;
  }
  // WITH is held back because its real verb comes after the common table expressions and needs a
  // search of the whole text.
  if (const auto first = plain_first_word(sql); first && !equals_upper(*first, "WITH")) {
    return !is_one_of(*first, kReadOnly);
  }
  // Reached for WITH, for a comment before or directly behind the first word, and for text that
  // starts with no letter. "-- note\nDELETE FROM t" is read here as DELETE and answers true.
  const std::string text = upper_trimmed(sql);
  if (text.empty()) return false;
  std::size_t end = 0;
  while (end < text.size() && is_ascii_letter(text[end])) ++end;
  const std::string_view first(text.data(), end);
  if (first == "WITH") {
    for (std::string_view word : kDml) {
      if (contains_word(text, word)) return true;
    }
    return false;
  }
  return !is_one_of(first, kReadOnly);
}

bool is_dml_statement(std::string_view sql) {
  // A WITH statement answers false here even when it contains INSERT, although sql_is_mutating()
  // answers true for it.
  if (const auto first = plain_first_word(sql)) return is_one_of(*first, kDml);
  return is_one_of(leading_keyword(sql), kDml);
}

std::string escape_like(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // The backslash is escaped as well, or one in the text would change the meaning of the
    // character behind it: 5%_a becomes 5\%\_a.
    if (ch == '%' || ch == '_' || ch == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  return out;
}

std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char ch : name) {
    // A quote inside the name is doubled so that it cannot end the identifier early.
    if (ch == '"') out.push_back('"');
    out.push_back(ch);
  }
  out.push_back('"');
  return out;
}

}  // namespace vellumor::persistence
