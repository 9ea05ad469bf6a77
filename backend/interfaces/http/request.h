#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "interfaces/http/headers.h"

namespace vellumor::http {

// One request as a route sees it. The server fills the raw fields; the router
// adds the validated parameters before it calls the route, so inside a route
//   req.path_int("chapter_number"), req.query_int("days"), req.json()
// are already typed and checked against the route's schemas.
//
// A request belongs to the thread that serves it.
class Request {
 public:
  using Json = nlohmann::ordered_json;

  Request();
  ~Request();
  Request(Request&&) noexcept;
  Request& operator=(Request&&) noexcept;

  // --- as received ------------------------------------------------------------
  std::string method;        // upper case: "GET", "POST", ...
  std::string path;          // percent-decoded, without the query
  std::string raw_path;      // as the client sent it (empty: same as `path`)
  std::string query_string;  // raw text after "?" (empty when none)
  std::vector<std::pair<std::string, std::string>> query_pairs;  // decoded, in order
  Headers headers;
  std::string body;         // raw bytes
  std::string remote_addr;  // client address as text ("127.0.0.1", "::1")
  int remote_port = -1;

  // The first raw value of a query parameter.
  std::optional<std::string> raw_query(std::string_view name) const;

  // --- validated by the router ------------------------------------------------
  // Objects holding every path / query parameter the route declares (absent
  // optional ones as their defaults), and the validated body (null when the
  // route declares no body).
  const Json& path_params() const;
  const Json& query() const;
  const Json& json() const;
  // The same, for a handler that takes values out of the body.
  Json& json();

  // A declared path parameter. Throws std::out_of_range when the route does
  // not declare it (a bug in the route).
  std::string path_text(std::string_view name) const;
  std::int64_t path_int(std::string_view name) const;

  // A declared query parameter; nullopt when it is null (optional and absent).
  std::optional<std::string> query_text(std::string_view name) const;
  std::optional<std::int64_t> query_int(std::string_view name) const;
  std::optional<double> query_number(std::string_view name) const;

  // Set by the router.
  void set_validated(Json path_params, Json query, Json body);

 private:
  struct Validated;
  static const Validated& unvalidated();
  const Validated& validated() const;
  Validated& validated();                 // made here on first write
  std::unique_ptr<Validated> validated_;  // null until the router sets it
};

}  // namespace vellumor::http
