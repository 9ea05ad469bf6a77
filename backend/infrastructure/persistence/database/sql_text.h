#pragma once

#include <string>
#include <string_view>

// Reading statement texts without parsing them: enough to route a statement
// and to decide whether it opens a transaction.
namespace vellumor::persistence {

// The statement without "--" line comments (the line break stays) and
// "/* */" block comments (an unclosed "/*" stays). Comments are removed inside
// string literals too: the result only serves the tests below.
std::string strip_sql_comments(std::string_view sql);

// The first word of the statement after comments and blanks, upper-cased, cut
// at the first character that is not an ASCII letter ("SELECT(" gives SELECT).
std::string leading_keyword(std::string_view sql);

// True when the statement may change the database and so belongs to the single
// writer: WITH statements that contain INSERT, UPDATE, DELETE or REPLACE as a
// word, and every statement whose first word is not one of END, BEGIN, COMMIT,
// PRAGMA, SELECT, EXPLAIN, RELEASE, ROLLBACK, SAVEPOINT. Empty text is not.
bool sql_is_mutating(std::string_view sql);

// True for INSERT, UPDATE, DELETE and REPLACE: the statements before which a
// connection opens its implicit transaction.
bool is_dml_statement(std::string_view sql);

// `text` with the LIKE wildcards and the escape character escaped by "\", for
// patterns used with `LIKE ? ESCAPE '\'`.
std::string escape_like(std::string_view text);

// `name` quoted as an SQL identifier ("a""b"). Only for names that come from a
// fixed list or from the database's own catalogue.
std::string quote_identifier(std::string_view name);

}  // namespace vellumor::persistence
