#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Splits a prepared template text into data and tag tokens. Comments are
// dropped, `{% raw %}` blocks become data, `-` marks on tags strip the blanks
// on that side, and line breaks in data and string literals become "\n".
namespace vellumor::infrastructure::prompts::tmpl {

enum class TokenType : std::uint8_t {
  kData,
  kVariableBegin,
  kVariableEnd,
  kBlockBegin,
  kBlockEnd,
  kName,
  kString,
  kInteger,
  kFloat,
  kOperator,
  kEnd,
};

struct Token {
  TokenType type = TokenType::kEnd;
  std::string value;  // data text, name, decoded string literal or operator
  std::int64_t integer = 0;
  double number = 0;
  int line = 1;
};

// Throws TemplateError on an unclosed tag, comment or raw block and on a
// character that starts no token.
std::vector<Token> tokenize(std::string_view source);

}  // namespace vellumor::infrastructure::prompts::tmpl
