/*
 * Compiles prepared template text into a statement tree and renders that tree against JSON
 * variables. Compiling tokenizes and parses once; each render then walks the tree with a fresh
 * Renderer, which holds the output, scopes and iteration count, so one compiled template can be
 * rendered repeatedly. Statements append to a single output buffer, while expressions evaluate to
 * values that may borrow from the variables, the tree or a scope. Much of the care below is about
 * keeping those borrowed values alive and about stopping with TemplateError when a limit is
 * passed.
 */
#include "infrastructure/prompts/template/compiled_template.h"

#include <nlohmann/json.hpp>

#include "infrastructure/prompts/template/template_ast.h"
#include "infrastructure/prompts/template/template_error.h"
#include "infrastructure/prompts/template/template_lexer.h"

namespace vellumor::infrastructure::prompts {

namespace {

using tmpl::Body;
using tmpl::CompareOp;
using tmpl::Expr;
using tmpl::ExprKind;
using tmpl::Json;
using tmpl::Stmt;
using tmpl::StmtKind;
using tmpl::Value;

// Static, because the renderer keeps a reference to it when the caller's variables are not an
// object.
const Json& empty_mapping() {
  static const Json kEmpty = Json::object();
  return kEmpty;
}

// One render: the output, the scopes of `for` bodies and `set`, and the
// budget of loop iterations.
//
// Scopes: the template itself is one scope; every iteration of a `for` body
// is a fresh scope, so `set` inside a loop neither leaks out of it nor
// carries over to the next iteration. `if` bodies share their enclosing scope.
class Renderer {
 public:
  // Keeps references to both arguments, so they must outlive the renderer. The frame pushed here
  // is the template's own scope; bind relies on at least one frame being present.
  Renderer(const Json& variables, const TemplateLimits& limits)
      : variables_(variables.is_object() ? variables : empty_mapping()), limits_(limits) {
    frames_.emplace_back();
  }

  void run(const Body& body, std::size_t size_hint) {
    out_.reserve(size_hint);
    exec(body);
  }

  std::string take_output() { return std::move(out_); }

 private:
  using Frame = std::vector<std::pair<std::string, Value>>;

  [[noreturn]] static void fail_at(int line, const std::string& what) {
    throw TemplateError("line " + std::to_string(line) + ": " + what);
  }

  void check_output(int line) const {
    // Runs after an append, so the buffer can exceed the limit by one piece before rendering
    // stops. A size equal to the limit is accepted.
    if (out_.size() > limits_.max_output_bytes)
      fail_at(line, "rendered text passes the output limit");
  }

  // Values built while rendering stay under the output limit too, so a text
  // that keeps doubling a list or a string stops early.
  Value checked(Value value, int line) const {
    // Borrowed values were not built by this step, so only owned JSON is measured: strings by
    // their bytes, arrays and objects by an estimate that is given the budget. Numbers, booleans
    // and null pass unmeasured.
    if (value.ref != nullptr || value.kind != Value::Kind::kJson) return value;
    const Json& json = value.own;
    const std::size_t budget = limits_.max_output_bytes;
    if (json.is_string() ? json.get_ref<const std::string&>().size() > budget
                         : (json.is_array() || json.is_object()) &&
                               tmpl::approximate_size(json, budget) > budget) {
      fail_at(line, "a value built while rendering passes the output limit");
    }
    return value;
  }

  void exec(const Body& body) {
    for (const Stmt& stmt : body) {
      switch (stmt.kind) {
        case StmtKind::kData:
          out_ += stmt.text;
          check_output(stmt.line);
          break;
        case StmtKind::kOutput:
          tmpl::append_text(out_, eval(*stmt.expr));
          check_output(stmt.line);
          break;
        case StmtKind::kIf:
          exec_if(stmt);
          break;
        case StmtKind::kFor:
          exec_for(stmt);
          break;
        case StmtKind::kSet:
          assign(stmt, eval(*stmt.expr), /*detach_values=*/true);
          break;
      }
    }
  }

  void exec_if(const Stmt& stmt) {
    // Conditions after the first truthy one are not evaluated. No frame is pushed, so a `set`
    // inside a branch stays visible after the `if`.
    for (const auto& branch : stmt.branches) {
      if (tmpl::truthy(eval(*branch.condition))) {
        exec(branch.body);
        return;
      }
    }
    exec(stmt.else_body);
  }

  void exec_for(const Stmt& stmt) {
    // The iterable outlives the loop's scopes, so loop targets may borrow from it.
    const Value iterable = eval(*stmt.expr);
    const std::vector<Value> items = tmpl::iterate(iterable);
    // The else body runs only when there is nothing to iterate over, and in the enclosing scope,
    // because no loop frame has been pushed.
    if (items.empty()) {
      exec(stmt.else_body);
      return;
    }
    // One state serves the whole loop; the `loop` value in each frame points to it, so the index
    // must be updated before the body runs.
    tmpl::LoopState state{&items, 0};
    for (std::size_t index = 0; index < items.size(); ++index) {
      // The count covers the entire render and is not reset per loop: 100 outer passes with 50
      // inner ones each use 100 + 5000 = 5100 iterations.
      if (++iterations_ > limits_.max_loop_iterations)
        fail_at(stmt.line, "loops pass the iteration limit");
      state.index0 = index;
      frames_.emplace_back();
      Value loop;
      loop.kind = Value::Kind::kLoop;
      loop.loop = &state;
      frames_.back().emplace_back("loop", std::move(loop));
      // Bound after "loop" and in the same frame, so a target that is itself named "loop" replaces
      // it.
      assign(stmt, items[index], /*detach_values=*/false);
      exec(stmt.body);
      frames_.pop_back();
    }
  }

  // Searches the innermost frame only. A name from an outer frame is therefore shadowed until this
  // frame is popped, not overwritten, and a frame holds at most one entry per name.
  void bind(const std::string& name, Value value) {
    Frame& frame = frames_.back();
    for (auto& [existing, slot] : frame) {
      if (existing == name) {
        slot = std::move(value);
        return;
      }
    }
    frame.emplace_back(name, std::move(value));
  }

  // `detach_values`: a `set` may outlive what its value borrows from (the
  // variable it read can be set again), so it keeps its own copy; loop
  // targets borrow from the iterable, which outlives their scope.
  void assign(const Stmt& stmt, Value value, bool detach_values) {
    if (!stmt.unpack) {
      bind(stmt.targets[0], detach_values ? tmpl::detach(std::move(value)) : std::move(value));
      return;
    }
    std::vector<Value> parts = tmpl::iterate(value);
    // The counts must match exactly. With two targets, an item of three parts fails with "too many
    // values to unpack (expected 2)", and an item of one part with "not enough values to unpack
    // (expected 2, got 1)".
    if (parts.size() != stmt.targets.size()) {
      fail_at(
          stmt.line,
          parts.size() > stmt.targets.size()
              ? "too many values to unpack (expected " + std::to_string(stmt.targets.size()) + ")"
              : "not enough values to unpack (expected " + std::to_string(stmt.targets.size()) +
                    ", got " + std::to_string(parts.size()) + ")");
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
      // Parts may borrow from `value`, which dies here: always detach them.
      bind(stmt.targets[i], tmpl::detach(std::move(parts[i])));
    }
  }

  // Looks from the innermost scope outwards and only then in the caller's variables, so a `set` or
  // loop target hides a variable of the same name. An unknown name is not an error here: it gives
  // an undefined value that carries the name.
  Value lookup(const std::string& name) const {
    for (auto frame = frames_.rbegin(); frame != frames_.rend(); ++frame) {
      for (const auto& [existing, value] : *frame) {
        if (existing == name) return tmpl::refer_to(value);
      }
    }
    auto entry = variables_.find(name);
    if (entry != variables_.end()) return Value::borrow(*entry, /*stable=*/true);
    return Value::undefined(name);
  }

  Value eval(const Expr& expr) {
    switch (expr.kind) {
      case ExprKind::kLiteral:
        // Borrowed from the tree, which the compiled template owns for the whole render.
        return Value::borrow(expr.literal, /*stable=*/true);
      case ExprKind::kList: {
        Json list = Json::array();
        // Elements are converted to JSON values, so the new list owns its contents and can be
        // measured as a whole.
        for (const auto& element : expr.operands)
          list.push_back(tmpl::to_json_value(eval(*element)));
        return checked(Value::owned(std::move(list)), expr.line);
      }
      case ExprKind::kName:
        return lookup(expr.name);
      case ExprKind::kAttribute: {
        const Value object = eval(*expr.operands[0]);
        return tmpl::get_attribute(object, expr.name);
      }
      case ExprKind::kItem: {
        const Value object = eval(*expr.operands[0]);
        return tmpl::get_item(object, eval(*expr.operands[1]));
      }
      case ExprKind::kCall: {
        const Value callee = eval(*expr.operands[0]);
        std::vector<Value> arguments;
        for (std::size_t i = 1; i < expr.operands.size(); ++i)
          arguments.push_back(eval(*expr.operands[i]));
        // Operand 0 is the callee and the others are positional arguments. Keyword arguments are
        // not evaluated; the call is only told whether there were some.
        return tmpl::call(callee, arguments, !expr.keywords.empty());
      }
      case ExprKind::kFilter: {
        const Value input = eval(*expr.operands[0]);
        std::vector<Value> arguments;
        for (std::size_t i = 1; i < expr.operands.size(); ++i)
          arguments.push_back(eval(*expr.operands[i]));
        std::vector<std::pair<std::string, Value>> keywords;
        for (const auto& [keyword, argument] : expr.keywords)
          keywords.emplace_back(keyword, eval(*argument));
        // A filter can return far more text than it was given, so its result is measured before
        // anything else uses it.
        return checked(tmpl::apply_filter(expr.filter, input, arguments, keywords), expr.line);
      }
      case ExprKind::kTest: {
        const Value operand = eval(*expr.operands[0]);
        // Each test id other than kDefined is treated as the null test, so a new id needs its own
        // branch here.
        bool result = expr.test == tmpl::TestId::kDefined
                          ? operand.kind != Value::Kind::kUndefined
                          : operand.is_json() && operand.json().is_null();
        return Value::owned(expr.negated ? !result : result);
      }
      case ExprKind::kNot:
        return Value::owned(!tmpl::truthy(eval(*expr.operands[0])));
      case ExprKind::kNegate:
        return tmpl::negate(eval(*expr.operands[0]), /*keep_sign=*/false);
      case ExprKind::kPositive:
        return tmpl::negate(eval(*expr.operands[0]), /*keep_sign=*/true);
      case ExprKind::kAnd: {
        // `and` and `or` return one of their operands, not a boolean, and skip the right side when
        // the left decides: `name or "guest"` yields "guest" when name is falsy.
        Value left = eval(*expr.operands[0]);
        if (!tmpl::truthy(left)) return left;
        return eval(*expr.operands[1]);
      }
      case ExprKind::kOr: {
        Value left = eval(*expr.operands[0]);
        if (tmpl::truthy(left)) return left;
        return eval(*expr.operands[1]);
      }
      case ExprKind::kCompare:
        return Value::owned(compare(expr));
      case ExprKind::kAdd: {
        const Value left = eval(*expr.operands[0]);
        const Value right = eval(*expr.operands[1]);
        return checked(tmpl::add(left, right), expr.line);
      }
      case ExprKind::kConcat: {
        std::string text;
        for (const auto& operand : expr.operands) {
          tmpl::append_text(text, eval(*operand));
          // Checked after each operand, so a long chain stops before evaluating the rest.
          if (text.size() > limits_.max_output_bytes)
            fail_at(expr.line, "a text passes the output limit");
        }
        return Value::owned(Json(std::move(text)));
      }
      case ExprKind::kConditional:
        // Operand 0 is the value, operand 1 the condition and operand 2 the optional else value;
        // only the chosen one is evaluated. Without an else, a false condition gives an undefined
        // value.
        if (tmpl::truthy(eval(*expr.operands[1]))) return eval(*expr.operands[0]);
        if (expr.operands.size() > 2) return eval(*expr.operands[2]);
        return Value::nameless_undefined();
    }
    fail_at(expr.line, "unknown expression");
  }

  // Evaluates a chain such as `1 < x < 5` pair by pair. With x = 7, 1 < 7 holds, 7 becomes the
  // left side, and 7 < 5 ends the chain with false. Each operand is evaluated at most once, and
  // those after a failed pair not at all.
  bool compare(const Expr& expr) {
    Value left = eval(*expr.operands[0]);
    for (std::size_t i = 0; i < expr.compare_ops.size(); ++i) {
      Value right = eval(*expr.operands[i + 1]);
      bool holds = false;
      switch (expr.compare_ops[i]) {
        case CompareOp::kEqual:
          holds = tmpl::equal(left, right);
          break;
        case CompareOp::kNotEqual:
          holds = !tmpl::equal(left, right);
          break;
        case CompareOp::kLess:
          holds = tmpl::less(left, right);
          break;
        case CompareOp::kGreater:
          // The ordering operators are built from `less` and `equal` alone; "greater" is `less`
          // with its sides swapped.
          holds = tmpl::less(right, left);
          break;
        case CompareOp::kLessEqual:
          holds = tmpl::less(left, right) || tmpl::equal(left, right);
          break;
        case CompareOp::kGreaterEqual:
          holds = tmpl::less(right, left) || tmpl::equal(left, right);
          break;
        case CompareOp::kIn:
          // The container is the right operand, so the arguments are reversed.
          holds = tmpl::contains(right, left);
          break;
        case CompareOp::kNotIn:
          holds = !tmpl::contains(right, left);
          break;
      }
      if (!holds) return false;
      left = std::move(right);
    }
    return true;
  }

  const Json& variables_;
  const TemplateLimits& limits_;
  // Innermost scope last; the first frame stays for the whole render.
  std::vector<Frame> frames_;
  std::string out_;
  std::size_t iterations_ = 0;
};

}  // namespace

CompiledTemplate::CompiledTemplate() = default;
// Defined here, where Body is a complete type, as deleting the owned tree requires.
CompiledTemplate::~CompiledTemplate() = default;

std::shared_ptr<const CompiledTemplate> CompiledTemplate::compile(std::string_view prepared,
                                                                  const TemplateLimits& limits) {
  std::shared_ptr<CompiledTemplate> compiled(new CompiledTemplate());
  // The nesting limit is applied while parsing; a render reads only the output and iteration
  // limits.
  compiled->body_ = std::make_unique<Body>(
      tmpl::parse_template(tmpl::tokenize(prepared), limits.max_nesting_depth));
  // One and a half times the source length, so 1000 bytes reserve 1500. It only saves
  // reallocations and does not cap the output.
  compiled->size_hint_ = prepared.size() + prepared.size() / 2;
  return compiled;
}

std::string CompiledTemplate::render(const nlohmann::ordered_json& variables,
                                     const TemplateLimits& limits) const {
  // A new renderer per call keeps all changing state out of the compiled template, which is why
  // this method can be const.
  Renderer renderer(variables, limits);
  renderer.run(*body_, size_hint_);
  return renderer.take_output();
}

}  // namespace vellumor::infrastructure::prompts
