#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/schema/schema.h"
#include "interfaces/http/request.h"
#include "interfaces/http/response.h"
#include "interfaces/http/route_table.h"

// Route groups and the router that holds them.
//
//   RouteGroup chapters("/novels");
//   chapters.path_param("chapter_number", schema::integer().gt(0));
//   chapters.get("/{novel_id}/chapters/{chapter_number}", [](Request& req) {
//     return Response::json(load(req.path_text("novel_id"), req.path_int("chapter_number")));
//   });
//   chapters.post("/{novel_id}/chapters", create_chapter).body(create_chapter_schema());
//   chapters.get("/{novel_id}/stats", stats).query("days",
//   schema::integer().ge(1).default_value(7));
//
//   Router router;
//   router.mount("/api/v1", novels);     // mount order decides which route wins
//   router.mount("/api/v1", chapters);
//
// A route gets its request with the path, query and body parameters already
// validated; a failure of any of them is answered 422 before the route runs.
namespace vellumor::http {

using Handler = std::function<Response(Request&)>;

// One declared route. The registration functions of RouteGroup return it so
// that its parameters can be declared in the same statement.
class Route {
 public:
  Route(MethodSet methods, std::string path, Handler handler);

  // The schema of a path parameter (default: text, or integer for
  // {name:int}). Overrides the group's schema for that name.
  Route& path_param(std::string name, schema::Schema schema);
  // A query parameter, in declaration order. A list schema collects every
  // value given for the name; any other schema takes the last one.
  Route& query(std::string name, schema::Schema schema);
  // The JSON body. An empty body counts as absent: "missing" unless the
  // schema has a default (schema::object(...).optional() for an optional body).
  Route& body(schema::Schema schema);
  // Marks the route as long work: seconds of it, or however long a model
  // takes (an export, a model call answered whole, an analysis). The server
  // answers such requests on threads of their own, so any number of them
  // leaves the threads that short requests need free. A route whose answer
  // is an event stream needs no mark: a stream gets a thread of its own.
  Route& runs_long();

 private:
  friend class Router;

  bool long_ = false;
  MethodSet methods_;
  std::string path_;
  Handler handler_;
  std::vector<std::pair<std::string, schema::Schema>> path_params_;
  std::vector<std::pair<std::string, schema::Schema>> query_;
  std::unique_ptr<schema::Schema> body_;
};

// Routes that share a prefix, in the order they are declared; the routes of
// one group are matched in that order.
class RouteGroup {
 public:
  explicit RouteGroup(std::string prefix = "");
  RouteGroup(RouteGroup&&) noexcept;
  RouteGroup& operator=(RouteGroup&&) noexcept;
  ~RouteGroup();

  Route& get(std::string path, Handler handler) {
    return route(kGet, std::move(path), std::move(handler));
  }
  Route& post(std::string path, Handler handler) {
    return route(kPost, std::move(path), std::move(handler));
  }
  Route& put(std::string path, Handler handler) {
    return route(kPut, std::move(path), std::move(handler));
  }
  Route& patch(std::string path, Handler handler) {
    return route(kPatch, std::move(path), std::move(handler));
  }
  Route& delete_(std::string path, Handler handler) {
    return route(kDelete, std::move(path), std::move(handler));
  }
  // A route for several methods at once (kGet | kPost).
  Route& route(MethodSet methods, std::string path, Handler handler);

  // Every route of this group whose path holds `{name}` validates it with
  // `schema`, unless the route declares its own.
  RouteGroup& path_param(std::string name, schema::Schema schema);

  const std::string& prefix() const { return prefix_; }

 private:
  friend class Router;

  std::string prefix_;
  std::vector<std::unique_ptr<Route>> routes_;
  std::vector<std::pair<std::string, schema::Schema>> path_params_;
};

// Every route of the service in one table. Built before the server starts,
// then read-only: `dispatch` may run on many threads at once.
//
// A request that no route takes gets one answer:
//   1. a path that some route takes with another method: 405 with Allow;
//   2. the same path with the trailing "/" added (or removed) taken by a
//      route: 307 to that form, query kept (405 when that route takes
//      other methods only);
//   3. with a fallback set, a GET, POST, PUT, PATCH or DELETE outside the
//      service prefixes ("api/", "stats/", "assets/", "_"): the fallback;
//      under them, 307 to the path with a trailing "/" (query kept), and
//      for a path that has one, 404 with the bare body {"error": kNoSuchAddress};
//   4. otherwise 404 kNoSuchAddress.
// Every one but the redirects and the bare 404 is in the error envelope. Paths are matched on
// the segments the client sent, each decoded on its own: "%2f" never splits
// a segment. Redirects name the path as the client sent it (never a host).
class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers the routes of `group` under `prefix` + the group's prefix,
  // after every route registered before. Throws std::invalid_argument for a
  // bad pattern or a path-parameter schema that names no parameter.
  void mount(std::string_view prefix, const RouteGroup& group);

  // The handler for requests that no route takes (see above).
  void set_fallback(Handler fallback);

  // True when no route takes `request` and `dispatch` leaves it to the
  // fallback (case 3 above), whether or not one is set.
  bool leaves_to_fallback(const Request& request) const;

  // Answers one request. Throws what routes throw, HttpError for 404 and
  // 405, and RequestValidationError for invalid parameters.
  Response dispatch(Request& request) const;

  // True when the route that takes `request` is marked runs_long().
  bool runs_long(const Request& request) const;

  std::size_t route_count() const;
  const RouteTable& table() const { return table_; }

 private:
  struct Compiled;

  Response call(const Compiled& route, Request& request) const;
  std::optional<Response> toggled_slash_answer(const Request& request) const;
  bool is_service_path(std::string_view raw_path) const;

  RouteTable table_;
  std::vector<std::unique_ptr<Compiled>> compiled_;
  Handler fallback_;
  std::vector<std::string> service_prefixes_;
};

}  // namespace vellumor::http
