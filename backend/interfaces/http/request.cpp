/*
 * Holds the validated parameters behind a pointer that is filled on first write; until then const
 * readers share one empty set. The typed getters look a name up in those objects, so they work
 * only after set_validated has run.
 */
#include "interfaces/http/request.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace vellumor::http {

// Defined here so that the header needs only the forward declarations of the JSON library.
struct Request::Validated {
  Json path_params = Json::object();
  Json query = Json::object();
  Json body;
};

namespace {

// Throws instead of giving null, because null already means an optional parameter that was left
// out. The reference points into `object`.
const Request::Json& member(const Request::Json& object, std::string_view name, const char* what) {
  const auto it = object.find(std::string(name));
  if (it == object.end()) {
    throw std::out_of_range(std::string(what) + " parameter not declared: " + std::string(name));
  }
  return *it;
}

}  // namespace

// These stand here because unique_ptr can destroy Validated only where the type is complete.
Request::Request() = default;
Request::~Request() = default;
Request::Request(Request&&) noexcept = default;
Request& Request::operator=(Request&&) noexcept = default;

std::optional<std::string> Request::raw_query(std::string_view name) const {
  for (const auto& [key, value] : query_pairs) {
    // The match is exact in letter case, and the first pair wins: "token=a&token=b" gives "a".
    if (key == name) return value;
  }
  return std::nullopt;
}

// What a request reads before the router has validated it: no parameters
// and no body. The parts are made on first use, so a request that never
// reaches a route (and the empty one a worker resets to) allocates nothing
// for them.
const Request::Validated& Request::unvalidated() {
  // Made once and never deleted, so it can still be read while other statics are being destroyed.
  static const auto* empty = new Validated();
  return *empty;
}

const Request::Validated& Request::validated() const {
  return validated_ ? *validated_ : unvalidated();
}

const Request::Json& Request::path_params() const { return validated().path_params; }
const Request::Json& Request::query() const { return validated().query; }
const Request::Json& Request::json() const { return validated().body; }

Request::Validated& Request::validated() {
  if (!validated_) validated_ = std::make_unique<Validated>();
  return *validated_;
}

// On a non-const request this overload is chosen even for plain reading, and then it creates the
// parts.
Request::Json& Request::json() { return validated().body; }

std::string Request::path_text(std::string_view name) const {
  const Json& value = member(validated().path_params, name, "path");
  // A string comes back without JSON quotes; another type as its JSON text, so the number 12 gives
  // "12".
  return value.is_string() ? value.get<std::string>() : value.dump();
}

std::int64_t Request::path_int(std::string_view name) const {
  // A value that is not a number makes get throw the JSON library's type_error, not out_of_range.
  return member(validated().path_params, name, "path").get<std::int64_t>();
}

std::optional<std::string> Request::query_text(std::string_view name) const {
  const Json& value = member(validated().query, name, "query");
  if (value.is_null()) return std::nullopt;
  return value.is_string() ? value.get<std::string>() : value.dump();
}

std::optional<std::int64_t> Request::query_int(std::string_view name) const {
  const Json& value = member(validated().query, name, "query");
  if (value.is_null()) return std::nullopt;
  return value.get<std::int64_t>();
}

std::optional<double> Request::query_number(std::string_view name) const {
  const Json& value = member(validated().query, name, "query");
  if (value.is_null()) return std::nullopt;
  return value.get<double>();
}

void Request::set_validated(Json path_params, Json query, Json body) {
  Validated& parts = validated();
  parts.path_params = std::move(path_params);
  parts.query = std::move(query);
  parts.body = std::move(body);
}

}  // namespace vellumor::http
