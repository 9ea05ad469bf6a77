/*
 * Matches request paths against a tree with one level for each segment, and reads parameter values
 * out of a matched path. add() walks the tree along a pattern, makes the nodes it lacks, and
 * leaves the route's index where the pattern ends or its path parameter begins. For match(),
 * collect() visits every branch that fits while consider() keeps the lowest indexes and gathers
 * the methods. An index is a position in routes_, so entries must never be reordered or removed.
 */
#include "interfaces/http/route_table.h"

#include <algorithm>
#include <unordered_map>

#include "interfaces/http/query_text.h"

namespace vellumor::http {

namespace {

// The `is_transparent` tag, with std::equal_to<>, lets the map be searched by a string_view
// without building a string; both hash alike for the same characters.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

// The segments of a path that starts with "/", each decoded, split as
// split_path() splits them but without a list of its own: every request's
// path is split two or three times.
std::vector<std::string> decoded_segments(std::string_view raw_path) {
  std::vector<std::string> segments;
  segments.reserve(static_cast<std::size_t>(std::count(raw_path.begin(), raw_path.end(), '/')));
  std::size_t start = 1;
  while (true) {
    const std::size_t slash = raw_path.find('/', start);
    const std::string_view segment = slash == std::string_view::npos
                                         ? raw_path.substr(start)
                                         : raw_path.substr(start, slash - start);
    // Decoding comes after the split, so "/a%2Fb/c" gives "a/b" and "c", not three segments.
    segments.push_back(percent_decode(segment, false));
    if (slash == std::string_view::npos) return segments;
    start = slash + 1;
  }
}

}  // namespace

// Text and integer parameters share the one `param` child, because the tree does not check types:
// "/x/{id}" and "/x/{n:int}" end at the same node.
struct RouteTable::Node {
  std::unordered_map<std::string, std::unique_ptr<Node>, TextHash, std::equal_to<>> literals;
  std::unique_ptr<Node> param;          // any non-empty segment
  std::vector<std::size_t> ends;        // routes whose pattern ends here
  std::vector<std::size_t> path_tails;  // routes whose path parameter starts here
};

MethodSet method_bit(std::string_view method) {
  if (method == "GET" || method == "HEAD") return kGet;
  if (method == "POST") return kPost;
  if (method == "PUT") return kPut;
  if (method == "PATCH") return kPatch;
  if (method == "DELETE") return kDelete;
  if (method == "OPTIONS") return kOptions;
  // With no bit set, an unknown method can still give a partial match but never a full one.
  return 0;
}

std::string allow_text(MethodSet methods) {
  static constexpr std::pair<MethodSet, const char*> kNames[] = {
      {kGet, "GET, HEAD"}, {kPost, "POST"},     {kPut, "PUT"},
      {kPatch, "PATCH"},   {kDelete, "DELETE"}, {kOptions, "OPTIONS"}};
  std::string text;
  for (const auto& [bit, name] : kNames) {
    if ((methods & bit) == 0) continue;
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

// The constructor and destructor are defined here because std::unique_ptr needs the complete Node
// to delete it, and the header only declares that type.
RouteTable::RouteTable() : root_(std::make_unique<Node>()) {}
RouteTable::~RouteTable() = default;

std::size_t RouteTable::add(const RoutePattern& pattern, MethodSet methods) {
  const std::size_t index = routes_.size();
  routes_.push_back(Entry{pattern, methods});
  Node* node = root_.get();
  for (const PatternSegment& segment : pattern.segments) {
    if (segment.is_param && segment.type == ParamType::kPath) {
      node->path_tails.push_back(index);
      // RoutePattern::parse() allows a path parameter only in last place, so no segment is left
      // unwalked.
      return index;
    }
    // `next` refers to the owning pointer inside the tree, which may be new and null, so the line
    // below fills the tree itself.
    std::unique_ptr<Node>& next = segment.is_param ? node->param : node->literals[segment.text];
    if (!next) next = std::make_unique<Node>();
    node = next.get();
  }
  node->ends.push_back(index);
  return index;
}

void RouteTable::consider(const std::vector<std::size_t>& candidates, MethodSet method,
                          Match& best) const {
  for (std::size_t index : candidates) {
    // Branches are not visited in order of registration, hence the comparison. With "/n/{id}" as 0
    // and "/n/stats" as 1, the path "/n/stats" reaches 1 first through the literal, then 0
    // replaces it.
    if (!best.partial || index < *best.partial) best.partial = index;
    best.allowed |= routes_[index].methods;
    if ((routes_[index].methods & method) != 0 && (!best.full || index < *best.full)) {
      best.full = index;
    }
  }
}

void RouteTable::collect(const Node& node, const std::vector<std::string>& segments,
                         std::size_t depth, MethodSet method, Match& best) const {
  // A path parameter takes the rest of the path, which must hold at least
  // one (possibly empty) segment.
  if (depth < segments.size()) consider(node.path_tails, method, best);
  if (depth == segments.size()) {
    consider(node.ends, method, best);
    return;
  }
  const std::string& segment = segments[depth];
  // A literal hit does not end the search, since an earlier route may lie under `param`. The
  // recursion goes no deeper than the longest pattern, however long the request path is.
  if (auto it = node.literals.find(segment); it != node.literals.end()) {
    collect(*it->second, segments, depth + 1, method, best);
  }
  // An empty segment never fills a parameter, so "/n/" does not match "/n/{id}".
  if (node.param && !segment.empty()) collect(*node.param, segments, depth + 1, method, best);
}

RouteTable::Match RouteTable::match(std::string_view method, std::string_view raw_path) const {
  Match best;
  if (raw_path.empty() || raw_path.front() != '/') return best;
  collect(*root_, decoded_segments(raw_path), 0, method_bit(method), best);
  return best;
}

std::vector<std::pair<std::string, std::string>> RouteTable::params(
    std::size_t index, std::string_view raw_path) const {
  std::vector<std::pair<std::string, std::string>> values;
  const std::vector<std::string> segments = decoded_segments(raw_path);
  const RoutePattern& pattern = routes_[index].pattern;
  // Each segment before a path parameter takes exactly one segment of the path, so the same
  // position serves both lists.
  for (std::size_t idx = 0; idx < pattern.segments.size() && idx < segments.size(); ++idx) {
    const PatternSegment& segment = pattern.segments[idx];
    if (!segment.is_param) continue;
    if (segment.type == ParamType::kPath) {
      // The rest of the path after the segments before this one.
      std::string rest;
      // For "/f/{rest:path}" and "/f/a/b/", `idx` is 1 and the segments "a", "b" and "" join to
      // "a/b/", which keeps the trailing slash.
      for (std::size_t after = idx; after < segments.size(); ++after) {
        if (after > idx) rest += '/';
        rest += segments[after];
      }
      values.emplace_back(segment.text, std::move(rest));
      break;
    }
    values.emplace_back(segment.text, std::string(segments[idx]));
  }
  return values;
}

}  // namespace vellumor::http
