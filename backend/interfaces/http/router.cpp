#include "interfaces/http/router.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/json/json_reader.h"
#include "common/schema/messages.h"
#include "common/schema/schema_node.h"
#include "common/schema/validation.h"
#include "common/text/code_points.h"
#include "common/text/whole_message.h"
#include "interfaces/http/http_error.h"

namespace vellumor::http {

namespace {

using schema::Json;

// Deeper JSON than this is refused before parsing: a body of nothing but
// "[" would otherwise recurse the parser off the stack.
constexpr std::size_t kMaxJsonDepth = 512;

// First offset outside every JSON string of `text` (opening quotes count as
// outside) for which `found(idx)` holds, or npos.
template <typename Found>
std::size_t find_outside_strings(std::string_view text, Found found) {
  bool in_string = false;
  bool escaped = false;
  for (std::size_t idx = 0; idx < text.size(); ++idx) {
    const char c = text[idx];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (found(idx)) {
      return idx;
    }
  }
  return std::string_view::npos;
}

// Byte offset where `text` nests deeper than kMaxJsonDepth, or npos.
std::size_t too_deep_at(std::string_view text) {
  std::size_t depth = 0;
  return find_outside_strings(text, [&](std::size_t idx) {
    const char c = text[idx];
    if (c == '[' || c == '{') return ++depth > kMaxJsonDepth;
    if ((c == ']' || c == '}') && depth > 0) --depth;
    return false;
  });
}

// Byte offset of `token` where it stands outside every string of `text`
// (the number the parser could not hold), or the end of the text.
std::size_t token_outside_strings(std::string_view text, std::string_view token) {
  if (token.empty()) return text.size();
  const std::size_t at = find_outside_strings(
      text, [&](std::size_t idx) { return text.substr(idx, token.size()) == token; });
  return at == std::string_view::npos ? text.size() : at;
}

// The text between the first and the last single quote of a parser message.
std::string_view quoted_token(std::string_view message) {
  const auto open = message.find('\'');
  const auto close = message.rfind('\'');
  if (open == std::string_view::npos || close <= open) return {};
  return message.substr(open + 1, close - open - 1);
}

[[noreturn]] void throw_json_invalid(std::string_view body, std::size_t byte_offset) {
  const std::size_t clamped = std::min(byte_offset, body.size());
  const std::size_t position = text::code_point_length(body.substr(0, clamped));
  throw RequestValidationError({schema::Issue{
      {"body", std::to_string(position)}, schema::messages::kJsonInvalid, "json_invalid"}});
}

// The body as JSON. Throws RequestValidationError ("json_invalid" at the
// position of the fault) for text that is not JSON or nests too deep.
Json parse_json_body(const std::string& body) {
  if (auto plain = json_read::try_parse_ordered(body, static_cast<int>(kMaxJsonDepth))) {
    // Valid and shallow enough: the depth scan below would find nothing.
    return std::move(*plain);
  }
  if (const std::size_t deep = too_deep_at(body); deep != std::string_view::npos)
    throw_json_invalid(body, deep);
  try {
    return Json::parse(body);
  } catch (const nlohmann::json::parse_error& error) {
    throw_json_invalid(body, error.byte > 0 ? error.byte - 1 : 0);
  } catch (const nlohmann::json::out_of_range& error) {
    // A number too large for a double ("1e999") is the client's JSON
    // mistake like any other, not a server failure.
    throw_json_invalid(
        body, token_outside_strings(body, quoted_token(vellumor::text::error_text(error))));
  }
}

// JSON bodies are read when the request says they are JSON, or says nothing;
// any other media type (a form, plain text) is validated as a text value, so
// a page cannot smuggle JSON in as "text/plain".
bool is_json_media_type(std::string_view content_type) {
  std::string media(content_type.substr(0, content_type.find(';')));
  media.erase(0, media.find_first_not_of(" \t"));
  media.erase(media.find_last_not_of(" \t") + 1);
  std::transform(media.begin(), media.end(), media.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (media.empty() || media == "application/json") return true;
  return media.rfind("application/", 0) == 0 && media.size() > 5 &&
         media.compare(media.size() - 5, 5, "+json") == 0;
}

std::string location_with_query(std::string path, const Request& request) {
  if (!request.query_string.empty()) path += "?" + request.query_string;
  return path;
}

const std::string& sent_path(const Request& request) {
  return request.raw_path.empty() ? request.path : request.raw_path;
}

bool takes_fallback_method(const std::string& method) {
  return (method_bit(method) & (kGet | kPost | kPut | kPatch | kDelete)) != 0;
}

// The path with its trailing "/" removed, or one added; none for the root.
std::optional<std::string> toggled_slash(std::string path) {
  if (path.empty() || path == "/") return std::nullopt;
  if (path.back() == '/') {
    path.erase(path.find_last_not_of('/') + 1);
  } else {
    path += '/';
  }
  return path;
}

[[noreturn]] void throw_not_allowed(MethodSet allowed) {
  throw HttpError(405, kMethodNotTaken).with_header("Allow", allow_text(allowed));
}

schema::Schema default_param_schema(ParamType type) {
  return type == ParamType::kInt ? schema::integer() : schema::string();
}

const schema::Schema* find_schema(const std::vector<std::pair<std::string, schema::Schema>>& list,
                                  const std::string& name) {
  for (const auto& [key, value] : list) {
    if (key == name) return &value;
  }
  return nullptr;
}

}  // namespace

struct Router::Compiled {
  std::size_t index = 0;
  bool runs_long = false;
  Handler handler;
  std::vector<std::pair<std::string, schema::Schema>> path_params;  // pattern order
  std::vector<std::pair<std::string, schema::Schema>> query;
  std::unique_ptr<schema::Schema> body;
};

Route::Route(MethodSet methods, std::string path, Handler handler)
    : methods_(methods), path_(std::move(path)), handler_(std::move(handler)) {}

Route& Route::path_param(std::string name, schema::Schema schema) {
  path_params_.emplace_back(std::move(name), std::move(schema));
  return *this;
}

Route& Route::query(std::string name, schema::Schema schema) {
  query_.emplace_back(std::move(name), std::move(schema));
  return *this;
}

Route& Route::body(schema::Schema schema) {
  body_ = std::make_unique<schema::Schema>(std::move(schema));
  return *this;
}

Route& Route::runs_long() {
  long_ = true;
  return *this;
}

RouteGroup::RouteGroup(std::string prefix) : prefix_(std::move(prefix)) {}
RouteGroup::RouteGroup(RouteGroup&&) noexcept = default;
RouteGroup& RouteGroup::operator=(RouteGroup&&) noexcept = default;
RouteGroup::~RouteGroup() = default;

Route& RouteGroup::route(MethodSet methods, std::string path, Handler handler) {
  routes_.push_back(std::make_unique<Route>(methods, std::move(path), std::move(handler)));
  return *routes_.back();
}

RouteGroup& RouteGroup::path_param(std::string name, schema::Schema schema) {
  path_params_.emplace_back(std::move(name), std::move(schema));
  return *this;
}

Router::Router() : service_prefixes_{"api/", "stats/", "assets/", "_"} {}
Router::~Router() = default;

void Router::mount(std::string_view prefix, const RouteGroup& group) {
  for (const auto& spec : group.routes_) {
    const RoutePattern pattern =
        RoutePattern::parse(std::string(prefix) + group.prefix_ + spec->path_);
    auto compiled = std::make_unique<Compiled>();
    compiled->handler = spec->handler_;
    compiled->runs_long = spec->long_;
    for (const auto& param : spec->path_params_) {
      const std::string& name = param.first;
      const bool known =
          std::any_of(pattern.segments.begin(), pattern.segments.end(),
                      [&](const PatternSegment& s) { return s.is_param && s.text == name; });
      if (!known) {
        throw std::invalid_argument("route " + pattern.text + " has no path parameter " + name);
      }
    }
    for (const PatternSegment& segment : pattern.segments) {
      if (!segment.is_param) continue;
      const schema::Schema* declared = find_schema(spec->path_params_, segment.text);
      if (declared == nullptr) declared = find_schema(group.path_params_, segment.text);
      compiled->path_params.emplace_back(
          segment.text, declared != nullptr ? *declared : default_param_schema(segment.type));
    }
    compiled->query = spec->query_;
    if (spec->body_) compiled->body = std::make_unique<schema::Schema>(*spec->body_);
    compiled->index = table_.add(pattern, spec->methods_);
    compiled_.push_back(std::move(compiled));
  }
}

void Router::set_fallback(Handler fallback) { fallback_ = std::move(fallback); }

std::size_t Router::route_count() const { return table_.size(); }

Response Router::dispatch(Request& request) const {
  const std::string& raw_path = sent_path(request);
  const RouteTable::Match match = table_.match(request.method, raw_path);
  if (match.full) return call(*compiled_[*match.full], request);
  if (match.partial) throw_not_allowed(match.allowed);
  if (auto answer = toggled_slash_answer(request)) return std::move(*answer);

  if (fallback_ && takes_fallback_method(request.method)) {
    if (!is_service_path(raw_path)) return fallback_(request);
    if (raw_path.back() != '/')
      return Response::redirect(location_with_query(raw_path + "/", request), 307);
    return Response::json(nlohmann::ordered_json{{"error", kNoSuchAddress}}, 404);
  }
  throw HttpError(404, kNoSuchAddress);
}

bool Router::runs_long(const Request& request) const {
  const RouteTable::Match match = table_.match(request.method, sent_path(request));
  return match.full && compiled_[*match.full]->runs_long;
}

bool Router::leaves_to_fallback(const Request& request) const {
  const std::string& raw_path = sent_path(request);
  if (!takes_fallback_method(request.method) || is_service_path(raw_path)) return false;
  const RouteTable::Match match = table_.match(request.method, raw_path);
  if (match.full || match.partial) return false;
  const std::optional<std::string> other = toggled_slash(raw_path);
  if (!other) return true;
  const RouteTable::Match toggled = table_.match(request.method, *other);
  return !toggled.full && !toggled.partial;
}

bool Router::is_service_path(std::string_view raw_path) const {
  if (raw_path.empty() || raw_path.front() != '/') return false;
  const std::string_view relative = raw_path.substr(1);
  return std::any_of(service_prefixes_.begin(), service_prefixes_.end(),
                     [&](const std::string& prefix) { return relative.rfind(prefix, 0) == 0; });
}

// The path with its trailing "/" added (or removed) names a route: a redirect
// when that route takes the method, else the methods it takes.
std::optional<Response> Router::toggled_slash_answer(const Request& request) const {
  const std::optional<std::string> other = toggled_slash(sent_path(request));
  if (!other) return std::nullopt;
  const RouteTable::Match match = table_.match(request.method, *other);
  if (match.full) return Response::redirect(location_with_query(*other, request), 307);
  if (match.partial) throw_not_allowed(match.allowed);
  return std::nullopt;
}

Response Router::call(const Compiled& route, Request& request) const {
  std::vector<schema::Issue> issues;
  auto take = [&](schema::Outcome outcome, Json& into, const std::string& name) {
    if (outcome.ok()) {
      into[name] = std::move(outcome.value);
    } else {
      issues.insert(issues.end(), outcome.issues.begin(), outcome.issues.end());
    }
  };

  // A body that is not JSON ends the request before anything else is checked;
  // so does a malformed one sent to a route that takes none, whatever media
  // type it claims, before the route acts on a request its client got wrong.
  Json body_input;
  bool has_body = false;
  if (!request.body.empty()) {
    const std::string content_type = request.headers.get("content-type");
    if (route.body) {
      has_body = true;
      body_input =
          is_json_media_type(content_type) ? parse_json_body(request.body) : Json(request.body);
    } else if (request.body.find_first_not_of(" \t\r\n") != std::string::npos) {
      parse_json_body(request.body);
    }
  }

  Json path_values = Json::object();
  const auto raw_params = table_.params(route.index, sent_path(request));
  for (const auto& [name, param_schema] : route.path_params) {
    Json raw;
    for (const auto& [key, value] : raw_params) {
      if (key == name) raw = value;
    }
    take(schema::validate_member(param_schema, raw.is_null() ? nullptr : &raw, {{"path", name}}),
         path_values, name);
  }

  Json query_values = Json::object();
  for (const auto& [name, param_schema] : route.query) {
    const bool collects = param_schema.node().kind == schema::Kind::kList;
    Json raw = collects ? Json::array() : Json();
    bool given = false;
    for (const auto& [key, value] : request.query_pairs) {
      if (key != name) continue;
      given = true;
      if (collects) {
        raw.push_back(value);
      } else {
        raw = value;
      }
    }
    take(schema::validate_member(param_schema, given ? &raw : nullptr,
                                 {.loc = {"query", name}, .bounded = true}),
         query_values, name);
  }

  Json body_value;
  if (route.body) {
    schema::ValidateOptions options;
    options.loc = {"body"};
    options.is_request_body = true;
    options.bounded = true;
    schema::Outcome outcome =
        schema::take_member(*route.body, has_body ? &body_input : nullptr, options);
    if (outcome.ok()) {
      body_value = std::move(outcome.value);
    } else {
      issues.insert(issues.end(), outcome.issues.begin(), outcome.issues.end());
    }
  }

  if (!issues.empty()) throw RequestValidationError(std::move(issues));
  request.set_validated(std::move(path_values), std::move(query_values), std::move(body_value));
  return route.handler(request);
}

}  // namespace vellumor::http
