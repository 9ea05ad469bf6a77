#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "interfaces/http/route_pattern.h"

namespace vellumor::http {

// Request methods as a bit set. HEAD requests match GET routes.
enum Method : std::uint8_t {
  kGet = 1 << 0,
  kPost = 1 << 1,
  kPut = 1 << 2,
  kPatch = 1 << 3,
  kDelete = 1 << 4,
  kOptions = 1 << 5,
};
using MethodSet = std::uint8_t;

// The bit of a method name ("GET", "HEAD" -> kGet), or 0 for another.
MethodSet method_bit(std::string_view method);
// The methods of a set as an Allow field value: "GET, HEAD, POST".
std::string allow_text(MethodSet methods);

// Finds the route for a path, segment by segment, in a tree built from the
// patterns. When several patterns match a path, the one registered first
// wins, whatever its shape: "/novels/{id}" registered before "/novels/stats"
// takes "/novels/stats" too.
//
// Built once, then read-only: concurrent `match` calls are safe.
class RouteTable {
 public:
  RouteTable();
  ~RouteTable();
  RouteTable(const RouteTable&) = delete;
  RouteTable& operator=(const RouteTable&) = delete;

  // Registers a pattern; returns its index, counting from 0 in order.
  std::size_t add(const RoutePattern& pattern, MethodSet methods);

  struct Match {
    std::optional<std::size_t> full;     // first route matching path and method
    std::optional<std::size_t> partial;  // first route matching the path only
    MethodSet allowed = 0;               // methods of every route matching the path
  };
  // `raw_path` as the client sent it: split at "/" first, then each segment
  // percent-decoded, so an escaped "/" stays inside its segment.
  // REQUIRES: `raw_path` starts with "/" (other paths match nothing).
  Match match(std::string_view method, std::string_view raw_path) const;

  // The decoded parameter values of a route for a path that it matches, in
  // pattern order: name and text (a path parameter's text joins its segments).
  std::vector<std::pair<std::string, std::string>> params(std::size_t index,
                                                          std::string_view raw_path) const;

  const RoutePattern& pattern(std::size_t index) const { return routes_[index].pattern; }
  MethodSet methods(std::size_t index) const { return routes_[index].methods; }
  std::size_t size() const { return routes_.size(); }

 private:
  struct Node;
  struct Entry {
    RoutePattern pattern;
    MethodSet methods;
  };

  void collect(const Node& node, const std::vector<std::string>& segments, std::size_t depth,
               MethodSet method, Match& best) const;
  void consider(const std::vector<std::size_t>& candidates, MethodSet method, Match& best) const;

  std::unique_ptr<Node> root_;
  std::vector<Entry> routes_;
};

}  // namespace vellumor::http
