#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "infrastructure/prompts/template/template_filters.h"
#include "infrastructure/prompts/template/template_lexer.h"

// The parsed form of a template: statements holding expressions. Built once by
// the parser and then only read, so one tree serves concurrent renders.
namespace vellumor::infrastructure::prompts::tmpl {

enum class ExprKind : std::uint8_t {
  kLiteral,      // `literal`
  kList,         // operands: the elements
  kName,         // `name`
  kAttribute,    // operands[0].`name`
  kItem,         // operands[0][operands[1]]
  kCall,         // operands[0](operands[1..], keywords)
  kFilter,       // operands[0] | `filter`(operands[1..], keywords)
  kTest,         // operands[0] is [not] `test`
  kNot,          // not operands[0]
  kNegate,       // -operands[0]
  kPositive,     // +operands[0]
  kAnd,          // operands[0] and operands[1]
  kOr,           // operands[0] or operands[1]
  kCompare,      // operands[0] op[0] operands[1] op[1] ...
  kAdd,          // operands[0] + operands[1]
  kConcat,       // operands[0] ~ operands[1] ~ ...
  kConditional,  // operands[0] if operands[1] [else operands[2]]
};

enum class CompareOp : std::uint8_t {
  kEqual,
  kNotEqual,
  kLess,
  kGreater,
  kLessEqual,
  kGreaterEqual,
  kIn,
  kNotIn
};

enum class TestId : std::uint8_t { kDefined, kNone };

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct Expr {
  ExprKind kind = ExprKind::kLiteral;
  int line = 0;
  int depth = 1;  // height of this subtree; bounded so evaluation cannot exhaust the stack
  nlohmann::ordered_json literal;
  std::string name;
  std::vector<ExprPtr> operands;
  std::vector<std::pair<std::string, ExprPtr>> keywords;
  std::vector<CompareOp> compare_ops;
  FilterId filter = FilterId::kString;
  TestId test = TestId::kDefined;
  bool negated = false;
};

enum class StmtKind : std::uint8_t { kData, kOutput, kIf, kFor, kSet };

struct Stmt;
using Body = std::vector<Stmt>;

struct Branch {
  ExprPtr condition;
  Body body;
};

struct Stmt {
  StmtKind kind = StmtKind::kData;
  int line = 0;
  std::string text;                  // kData
  ExprPtr expr;                      // kOutput, kSet value, kFor iterable
  std::vector<std::string> targets;  // kFor, kSet
  bool unpack = false;               // targets were written as a tuple
  std::vector<Branch> branches;      // kIf: if, then each elif
  Body body;                         // kFor
  Body else_body;                    // kIf, kFor
};

// Parses the tokens of one template. Throws TemplateError on a syntax error,
// a construct outside the supported syntax, or nesting past `max_depth`.
Body parse_template(const std::vector<Token>& tokens, int max_depth);

}  // namespace vellumor::infrastructure::prompts::tmpl
