/*
 * Turns the token list into statement and expression trees by recursive descent, in one forward
 * pass. Statements are read by parse_body, which hands `if`, `for` and `set` to their own methods,
 * and these call it again for the bodies inside. Expressions descend through one method per
 * precedence level, from the inline conditional down to literals, and each level builds on what
 * the level below returned. The methods share the cursor pos_ and the counter depth_, so a method
 * must leave the cursor right behind what it consumed. Unsupported constructs and too deep input
 * end the parse with a TemplateError.
 */
#include <algorithm>
#include <initializer_list>

#include "infrastructure/prompts/template/template_ast.h"
#include "infrastructure/prompts/template/template_error.h"

namespace vellumor::infrastructure::prompts::tmpl {

namespace {

// Holds the token list by reference, so the list must outlive the parser. The list must not be
// empty and must end with a kEnd token: the cursor stops on the last token, and a body without
// stop words returns only at kEnd.
class Parser {
 public:
  Parser(const std::vector<Token>& tokens, int max_depth)
      : tokens_(tokens), max_depth_(max_depth) {}

  Body parse() {
    std::string stop;
    // No stop words are given here, so a stray `{% endif %}` or `{% else %}` at top level ends as
    // an unsupported tag.
    Body body = parse_body({}, stop);
    return body;
  }

 private:
  // Counts one level of nesting for as long as it lives.
  class Nest {
   public:
    // One counter serves statements and expressions together, so deep loops leave less room for
    // the expressions inside them. For `{{ ((x)) }}` at top level it reaches 7: one for the body,
    // two for the print expression and two for each pair of parentheses, from parse_conditional
    // and parse_unary. A count equal to max_depth_ still passes.
    explicit Nest(Parser& parser) : parser_(parser) {
      if (++parser_.depth_ > parser_.max_depth_) parser_.fail("template nests too deeply");
    }
    ~Nest() { --parser_.depth_; }
    // A copy would lower depth_ twice for a single raise.
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;

   private:
    Parser& parser_;
  };

  const Token& current() const { return tokens_[pos_]; }
  // Clamped to the last token, so looking past the end yields that token instead of reading out of
  // bounds.
  const Token& peek(std::size_t ahead = 1) const {
    return tokens_[std::min(pos_ + ahead, tokens_.size() - 1)];
  }
  void advance() {
    if (pos_ + 1 < tokens_.size()) ++pos_;
  }

  // The reported line is that of the token under the cursor, so a check made before advancing
  // names the line of the offending token.
  [[noreturn]] void fail(const std::string& what) const {
    throw TemplateError("line " + std::to_string(current().line) + ": " + what);
  }

  // Keywords have no token type of their own. Words such as `in`, `or` and `else` arrive as kName
  // and are told apart by their text, at the places where the grammar expects them.
  bool is_name(std::string_view word) const {
    return current().type == TokenType::kName && current().value == word;
  }
  bool is_op(std::string_view op) const {
    return current().type == TokenType::kOperator && current().value == op;
  }
  // Moves the cursor only on a match, so callers can try one alternative after another without
  // having to step back.
  bool skip_name(std::string_view word) {
    if (!is_name(word)) return false;
    advance();
    return true;
  }
  bool skip_op(std::string_view op) {
    if (!is_op(op)) return false;
    advance();
    return true;
  }
  void expect_op(std::string_view op) {
    if (!skip_op(op)) fail("expected '" + std::string(op) + "'");
  }
  void expect(TokenType type, const char* what) {
    if (current().type != type) fail(std::string("expected ") + what);
    advance();
  }
  std::string expect_name() {
    if (current().type != TokenType::kName) fail("expected a name");
    std::string name = current().value;
    advance();
    return name;
  }

  // The line comes from the token under the cursor at this moment. Callers that want the line of
  // the operator or opening bracket must call this before they advance.
  ExprPtr make(ExprKind kind) {
    auto expr = std::make_unique<Expr>();
    expr->kind = kind;
    expr->line = current().line;
    return expr;
  }

  // Records the height of a finished node. Chains such as `a or b or c` and
  // `a.b.c` grow the tree without nesting the parser, so the height is
  // checked here rather than by Nest.
  ExprPtr finish(ExprPtr node) {
    // Only the stored depth of direct children is read, so children must be finished before their
    // parent. Names and literals skip this call and keep the depth an Expr starts with.
    int height = 0;
    for (const auto& operand : node->operands) height = std::max(height, operand->depth);
    for (const auto& [keyword, argument] : node->keywords)
      height = std::max(height, argument->depth);
    node->depth = height + 1;
    if (node->depth > max_depth_) fail("expression nests too deeply");
    return node;
  }

  // ---- statements -------------------------------------------------------

  // Parses until a block tag whose keyword is in `stops` (left in `stop`, the
  // keyword consumed) or, with no stops, to the end of the template.
  Body parse_body(std::initializer_list<std::string_view> stops, std::string& stop) {
    Nest nest(*this);
    Body body;
    for (;;) {
      const Token& token = current();
      switch (token.type) {
        case TokenType::kEnd:
          // Stop words mean that an outer tag is still open, so the end of input is an error here.
          // An unclosed `if` reports that 'elif', 'else', 'endif' were expected.
          if (stops.size() != 0) {
            std::string expected;
            for (std::string_view candidate : stops)
              expected += (expected.empty() ? "'" : ", '") + std::string(candidate) + "'";
            fail("unexpected end of template, expected " + expected);
          }
          return body;
        case TokenType::kData: {
          Stmt stmt;
          stmt.kind = StmtKind::kData;
          stmt.line = token.line;
          stmt.text = token.value;
          body.push_back(std::move(stmt));
          advance();
          break;
        }
        case TokenType::kVariableBegin: {
          Stmt stmt;
          stmt.kind = StmtKind::kOutput;
          stmt.line = token.line;
          advance();
          stmt.expr = parse_expression();
          expect(TokenType::kVariableEnd, "end of print statement");
          body.push_back(std::move(stmt));
          break;
        }
        case TokenType::kBlockBegin: {
          advance();
          if (current().type != TokenType::kName) fail("tag name expected");
          const std::string keyword = current().value;
          // Stop words are tried before the statement keywords. The cursor is left right behind
          // the word, and the end of the tag is not consumed, because only the caller knows what
          // may follow: a condition after `elif`, nothing after `endif`.
          for (std::string_view candidate : stops) {
            if (keyword == candidate) {
              advance();
              stop = keyword;
              return body;
            }
          }
          advance();
          if (keyword == "if") {
            body.push_back(parse_if());
          } else if (keyword == "for") {
            body.push_back(parse_for());
          } else if (keyword == "set") {
            body.push_back(parse_set());
          } else {
            fail("unsupported tag '" + keyword + "'");
          }
          break;
        }
        default:
          fail("unexpected token");
      }
    }
  }

  // Entered behind the `if` keyword. Each round reads one condition and its body, and `elif`
  // starts another round, so the branches keep source order. After `else` only `endif` can close
  // the body, so a second `else` or a late `elif` is refused.
  Stmt parse_if() {
    Stmt stmt;
    stmt.kind = StmtKind::kIf;
    stmt.line = current().line;
    std::string stop;
    for (;;) {
      Branch branch;
      // Because this starts at parse_or, an inline `a if b else c` is accepted as a condition only
      // inside parentheses.
      branch.condition = parse_or();
      expect(TokenType::kBlockEnd, "end of if tag");
      branch.body = parse_body({"elif", "else", "endif"}, stop);
      stmt.branches.push_back(std::move(branch));
      if (stop != "elif") break;
    }
    if (stop == "else") {
      expect(TokenType::kBlockEnd, "end of else tag");
      stmt.else_body = parse_body({"endif"}, stop);
    }
    expect(TokenType::kBlockEnd, "end of endif tag");
    return stmt;
  }

  // Reads `a`, `a, b` or `(a, b)`. The comma decides about unpacking, not the parentheses: `for a,
  // in rows` sets unpack with a single target, while `for (a) in rows` does not.
  void parse_targets(Stmt& stmt, std::string_view until) {
    const bool parenthesized = skip_op("(");
    for (;;) {
      std::string name = expect_name();
      // parse_primary reads these words as literals, so a variable with such a name could never be
      // read back.
      if (name == "true" || name == "false" || name == "True" || name == "False" ||
          name == "none" || name == "None") {
        fail("cannot assign to '" + name + "'");
      }
      stmt.targets.push_back(std::move(name));
      if (!skip_op(",")) break;
      stmt.unpack = true;
      // Permits a trailing comma. Without this test, expect_name would take the `in` of `for a, in
      // rows` as a second target.
      if ((parenthesized && is_op(")")) || is_name(until) || is_op(until)) break;
    }
    if (parenthesized) {
      expect_op(")");
      if (stmt.targets.size() > 1) stmt.unpack = true;
    }
  }

  Stmt parse_for() {
    Stmt stmt;
    stmt.kind = StmtKind::kFor;
    stmt.line = current().line;
    parse_targets(stmt, "in");
    for (const auto& target : stmt.targets) {
      if (target == "loop") fail("cannot assign to the special loop variable");
    }
    if (!skip_name("in")) fail("expected 'in'");
    // parse_or stops in front of `if`, which lets the next check see a loop filter.
    // parse_conditional would swallow it as an inline conditional without `else`.
    stmt.expr = parse_or();
    if (is_name("if")) fail("loop filters are not supported");
    if (is_name("recursive")) fail("recursive loops are not supported");
    expect(TokenType::kBlockEnd, "end of for tag");
    std::string stop;
    stmt.body = parse_body({"endfor", "else"}, stop);
    if (stop == "else") {
      expect(TokenType::kBlockEnd, "end of else tag");
      stmt.else_body = parse_body({"endfor"}, stop);
    }
    expect(TokenType::kBlockEnd, "end of endfor tag");
    return stmt;
  }

  Stmt parse_set() {
    Stmt stmt;
    stmt.kind = StmtKind::kSet;
    stmt.line = current().line;
    parse_targets(stmt, "=");
    // `{% set x %}` without `=` opens a block assignment in the template language, so it is caught
    // before the plain message about a missing `=`.
    if (current().type == TokenType::kBlockEnd) fail("block assignments are not supported");
    expect_op("=");
    stmt.expr = parse_expression();
    expect(TokenType::kBlockEnd, "end of set tag");
    return stmt;
  }

  // ---- expressions ------------------------------------------------------

  ExprPtr parse_expression() {
    // For print and set, where a bare comma would form a tuple. Lists and call arguments use the
    // comma as a separator and therefore call parse_conditional directly.
    ExprPtr expr = parse_conditional();
    if (is_op(",")) fail("tuples are not supported");
    return expr;
  }

  ExprPtr parse_conditional() {
    Nest nest(*this);
    ExprPtr expr = parse_or();
    // `a if c else b` stores the operands in the order a, c, b. Without `else` there are only two,
    // so whoever evaluates the node must check the count. The recursion after `else` groups a
    // following conditional to the right.
    while (is_name("if")) {
      auto node = make(ExprKind::kConditional);
      advance();
      ExprPtr condition = parse_or();
      node->operands.push_back(std::move(expr));
      node->operands.push_back(std::move(condition));
      if (skip_name("else")) node->operands.push_back(parse_conditional());
      expr = finish(std::move(node));
    }
    return expr;
  }

  ExprPtr binary(ExprKind kind, ExprPtr left, ExprPtr right) {
    // Both operands are already parsed by now, so the node gets the line of the token that follows
    // them.
    auto node = make(kind);
    node->operands.push_back(std::move(left));
    node->operands.push_back(std::move(right));
    return finish(std::move(node));
  }

  ExprPtr parse_or() {
    // Groups to the left: `a or b or c` becomes (a or b) or c. Operands come from parse_and, so
    // `and` binds tighter.
    ExprPtr expr = parse_and();
    while (skip_name("or")) expr = binary(ExprKind::kOr, std::move(expr), parse_and());
    return expr;
  }

  ExprPtr parse_and() {
    ExprPtr expr = parse_not();
    while (skip_name("and")) expr = binary(ExprKind::kAnd, std::move(expr), parse_not());
    return expr;
  }

  ExprPtr parse_not() {
    // `not` binds looser than comparisons, so `not a == b` negates the whole comparison.
    if (is_name("not")) {
      Nest nest(*this);
      auto node = make(ExprKind::kNot);
      advance();
      node->operands.push_back(parse_not());
      return finish(std::move(node));
    }
    return parse_compare();
  }

  ExprPtr parse_compare() {
    // A chain stays one node: `1 < x <= 5` gives the operands 1, x, 5 and the operators <, <=.
    // There is one more operand than operators, and operator i stands between operands i and i +
    // 1.
    ExprPtr first = parse_add();
    std::vector<CompareOp> ops;
    std::vector<ExprPtr> rest;
    for (;;) {
      CompareOp op;
      if (skip_op("==")) {
        op = CompareOp::kEqual;
      } else if (skip_op("!=")) {
        op = CompareOp::kNotEqual;
      } else if (skip_op("<")) {
        op = CompareOp::kLess;
      } else if (skip_op(">")) {
        op = CompareOp::kGreater;
      } else if (skip_op("<=")) {
        op = CompareOp::kLessEqual;
      } else if (skip_op(">=")) {
        op = CompareOp::kGreaterEqual;
      } else if (skip_name("in")) {
        op = CompareOp::kIn;
      } else if (is_name("not") && peek().type == TokenType::kName && peek().value == "in") {
        // This operator takes two tokens. The `in` was confirmed by peek() beforehand, so a `not`
        // followed by something else is left untouched for the caller.
        advance();
        advance();
        op = CompareOp::kNotIn;
      } else {
        break;
      }
      ops.push_back(op);
      rest.push_back(parse_add());
    }
    if (ops.empty()) return first;
    auto node = make(ExprKind::kCompare);
    node->operands.push_back(std::move(first));
    for (auto& operand : rest) node->operands.push_back(std::move(operand));
    node->compare_ops = std::move(ops);
    return finish(std::move(node));
  }

  ExprPtr parse_add() {
    // Since operands come from parse_concat, `~` binds tighter than `+`: `a + b ~ c` adds a to the
    // joined b and c.
    ExprPtr expr = parse_concat();
    for (;;) {
      if (skip_op("+")) {
        expr = binary(ExprKind::kAdd, std::move(expr), parse_concat());
      } else if (is_op("-")) {
        fail("subtraction is not supported");
      } else {
        return expr;
      }
    }
  }

  ExprPtr parse_concat() {
    ExprPtr first = parse_unsupported_math();
    if (!is_op("~")) return first;
    // The whole run goes into one flat node, so `a ~ b ~ c` has three operands and adds one level
    // of height, not two.
    auto node = make(ExprKind::kConcat);
    node->operands.push_back(std::move(first));
    while (skip_op("~")) node->operands.push_back(parse_unsupported_math());
    return finish(std::move(node));
  }

  ExprPtr parse_unsupported_math() {
    ExprPtr expr = parse_unary(/*with_filter=*/true);
    // The operand is read first, which puts the cursor on the operator. Tokens are compared whole,
    // so `//` does not match `/`.
    for (std::string_view op : {"*", "/", "//", "%", "**"}) {
      if (is_op(op)) fail("operator '" + std::string(op) + "' is not supported");
    }
    return expr;
  }

  ExprPtr parse_unary(bool with_filter) {
    Nest nest(*this);
    ExprPtr expr;
    if (is_op("-") || is_op("+")) {
      auto node = make(is_op("-") ? ExprKind::kNegate : ExprKind::kPositive);
      advance();
      // Filters are held back from the signed operand, so in `-x|f` the filter receives the
      // negated value. Postfix parts are not held back, so `-x.y` negates the attribute.
      node->operands.push_back(parse_unary(/*with_filter=*/false));
      expr = finish(std::move(node));
    } else {
      expr = parse_primary();
    }
    expr = parse_postfix(std::move(expr));
    if (with_filter) expr = parse_filters(std::move(expr));
    return expr;
  }

  ExprPtr literal(Json value) {
    auto node = make(ExprKind::kLiteral);
    node->literal = std::move(value);
    return node;
  }

  ExprPtr parse_primary() {
    const Token& token = current();
    switch (token.type) {
      case TokenType::kName: {
        const std::string& word = token.value;
        if (word == "true" || word == "True") {
          advance();
          return literal(true);
        }
        if (word == "false" || word == "False") {
          advance();
          return literal(false);
        }
        if (word == "none" || word == "None") {
          advance();
          return literal(nullptr);
        }
        auto node = make(ExprKind::kName);
        node->name = word;
        advance();
        return node;
      }
      case TokenType::kString: {
        std::string text = token.value;
        advance();
        // Adjacent string literals join, as in the template syntax.
        while (current().type == TokenType::kString) {
          text += current().value;
          advance();
        }
        return literal(std::move(text));
      }
      case TokenType::kInteger: {
        const std::int64_t value = token.integer;
        advance();
        return literal(value);
      }
      case TokenType::kFloat: {
        const double value = token.number;
        advance();
        return literal(value);
      }
      case TokenType::kOperator:
        if (token.value == "(") {
          advance();
          if (is_op(")")) fail("tuples are not supported");
          // Parentheses leave no node behind. They only restart at the lowest precedence level.
          ExprPtr inner = parse_conditional();
          if (is_op(",")) fail("tuples are not supported");
          expect_op(")");
          return inner;
        }
        if (token.value == "[") return parse_list();
        if (token.value == "{") fail("dict literals are not supported");
        break;
      default:
        break;
    }
    fail("unexpected '" + token.value + "'");
  }

  ExprPtr parse_list() {
    auto node = make(ExprKind::kList);
    advance();
    while (!is_op("]")) {
      // A comma is due before each element but the first. The test after it lets `[1, 2,]` end on
      // a trailing comma, while `[1 2]` fails.
      if (!node->operands.empty()) expect_op(",");
      if (is_op("]")) break;
      node->operands.push_back(parse_conditional());
    }
    expect_op("]");
    // A list of literals is itself a literal: build it once.
    bool all_literal = true;
    for (const auto& element : node->operands)
      all_literal = all_literal && element->kind == ExprKind::kLiteral;
    // An empty list folds too. Inner lists were folded before their parent, so `[[1], [2]]` ends
    // up as a single literal.
    if (all_literal) {
      Json elements = Json::array();
      for (auto& element : node->operands) elements.push_back(std::move(element->literal));
      auto folded = literal(std::move(elements));
      // literal() took the line of the token after `]`, so the line of the opening bracket is put
      // back.
      folded->line = node->line;
      return folded;
    }
    return finish(std::move(node));
  }

  ExprPtr parse_postfix(ExprPtr expr) {
    for (;;) {
      // Each round makes the result so far operand 0 of a new node, so `a.b[0]` becomes an item
      // lookup on the attribute b of a.
      if (is_op(".")) {
        advance();
        if (current().type == TokenType::kName) {
          auto node = make(ExprKind::kAttribute);
          node->name = current().value;
          advance();
          node->operands.push_back(std::move(expr));
          expr = finish(std::move(node));
        } else if (current().type == TokenType::kInteger) {
          // `a.0` builds the same kind of node as `a[0]`, with the whole number as key.
          auto key = literal(current().integer);
          advance();
          expr = binary(ExprKind::kItem, std::move(expr), std::move(key));
        } else {
          fail("expected a name after '.'");
        }
      } else if (is_op("[")) {
        Nest nest(*this);
        advance();
        if (is_op(":")) fail("slices are not supported");
        ExprPtr key = parse_conditional();
        if (is_op(":")) fail("slices are not supported");
        if (is_op(",")) fail("tuples are not supported");
        expect_op("]");
        expr = binary(ExprKind::kItem, std::move(expr), std::move(key));
      } else if (is_op("(")) {
        auto node = make(ExprKind::kCall);
        node->operands.push_back(std::move(expr));
        parse_call_arguments(*node);
        expr = finish(std::move(node));
      } else {
        return expr;
      }
    }
  }

  void parse_call_arguments(Expr& node) {
    Nest nest(*this);
    expect_op("(");
    bool first = true;
    while (!is_op(")")) {
      if (!first) {
        expect_op(",");
        if (is_op(")")) break;
      }
      first = false;
      if (is_op("*") || is_op("**")) fail("argument unpacking is not supported");
      // A name is a keyword only if `=` follows directly. `==` is a different operator token, so
      // `f(a == b)` passes a positional argument.
      if (current().type == TokenType::kName && peek().type == TokenType::kOperator &&
          peek().value == "=") {
        std::string keyword = current().value;
        advance();
        advance();
        node.keywords.emplace_back(std::move(keyword), parse_conditional());
      } else {
        // Operand 0 already holds the callee or the filtered value, and positional arguments
        // follow it in source order. Keyword arguments are kept apart in keywords.
        if (!node.keywords.empty()) fail("positional argument after keyword argument");
        node.operands.push_back(parse_conditional());
      }
    }
    expect_op(")");
  }

  ExprPtr parse_filters(ExprPtr expr) {
    // Works on one operand, not on the whole sum: `a + b|f` filters only b. Each round wraps the
    // previous result, so `x|f|g` applies f first and then g.
    for (;;) {
      if (skip_op("|")) {
        std::string name = expect_name();
        while (skip_op(".")) {
          name += '.';
          name += expect_name();
        }
        // Filter names are resolved while parsing, so an unknown filter fails the template even in
        // a branch that would never be rendered.
        auto filter = find_filter(name);
        if (!filter) fail("no filter named '" + name + "'");
        auto node = make(ExprKind::kFilter);
        node->filter = *filter;
        node->name = name;
        node->operands.push_back(std::move(expr));
        if (is_op("(")) parse_call_arguments(*node);
        expr = finish(std::move(node));
      } else if (skip_name("is")) {
        auto node = make(ExprKind::kTest);
        node->negated = skip_name("not");
        const std::string name = expect_name();
        if (name == "defined") {
          node->test = TestId::kDefined;
        } else if (name == "none") {
          node->test = TestId::kNone;
        } else {
          fail("no test named '" + name + "'");
        }
        node->operands.push_back(std::move(expr));
        if (is_op("(")) {
          // A token that could begin an argument without parentheses is read as one and then
          // refused below. `else`, `or` and `and` are exempt because they continue the expression
          // around the test, as in `x is defined and y`.
          parse_call_arguments(*node);
        } else if ((current().type == TokenType::kName || current().type == TokenType::kString ||
                    current().type == TokenType::kInteger || current().type == TokenType::kFloat ||
                    is_op("(") || is_op("[") || is_op("{")) &&
                   !is_name("else") && !is_name("or") && !is_name("and")) {
          node->operands.push_back(parse_primary());
        }
        if (node->operands.size() > 1 || !node->keywords.empty())
          fail("test '" + name + "' takes no arguments");
        expr = finish(std::move(node));
      } else if (is_op("(")) {
        // parse_postfix has already taken calls that follow a primary directly, so this one
        // applies to the result of a filter or test.
        auto node = make(ExprKind::kCall);
        node->operands.push_back(std::move(expr));
        parse_call_arguments(*node);
        expr = finish(std::move(node));
      } else {
        return expr;
      }
    }
  }

  const std::vector<Token>& tokens_;
  std::size_t pos_ = 0;
  int max_depth_;
  int depth_ = 0;
};

}  // namespace

// max_depth applies twice: to the nesting that is open while parsing, and to the height of each
// finished expression tree.
Body parse_template(const std::vector<Token>& tokens, int max_depth) {
  return Parser(tokens, max_depth).parse();
}

}  // namespace vellumor::infrastructure::prompts::tmpl
