// Route matching across a table shaped like the service's: 47 groups under
// "/api/v1" (most of them under "/novels/{novel_id}/..."), about 330 routes,
// plus the statistics group. Target: a match well under 5 µs.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/schema/schema.h"
#include "interfaces/http/request.h"
#include "interfaces/http/router.h"

namespace {

using vellumor::http::Request;
using vellumor::http::Response;
using vellumor::http::RouteGroup;
using vellumor::http::Router;
namespace schema = vellumor::schema;

// Does no work, so BM_DispatchWithParameters measures the routing around the handler.
Response ok(Request&) { return Response::empty(204); }

// 47 groups of 7 routes each (329), in mount order, then the statistics group.
Router& service_like_router() {
  // Built on first use and then shared by all the benchmarks here. The callers fetch it before
  // their timed loops, so building the table is not part of any figure.
  static Router* router = [] {
    auto* built = new Router();
    const char* kOwnPrefixes[] = {
        "/novels", "/taxonomy",       "/export",      "/settings/llm-configs",
        "/bible",  "/planning",       "/beat-sheets", "/autopilot",
        "/dag",    "/llm-control",    "/anti-ai",     "/reader",
        "/system", "/chapter-reviews"};
    // 47 groups share 14 prefixes by remainder: 47 = 3 × 14 + 5, so the first five prefixes get
    // four groups and the others three.
    for (int group_idx = 0; group_idx < 47; ++group_idx) {
      const std::string own = kOwnPrefixes[group_idx % std::size(kOwnPrefixes)];
      RouteGroup group(own);
      group.path_param("chapter_number", schema::integer().gt(0));
      // The tag keeps routes apart when groups share a prefix: groups 0 and 14 both sit under
      // "/novels" but end in g0 and g14.
      const std::string tag = "g" + std::to_string(group_idx);
      group.get("/", ok);
      group.get("/{novel_id}/" + tag, ok);
      group.post("/{novel_id}/" + tag, ok);
      group.get("/{novel_id}/" + tag + "/{item_id}", ok);
      group.put("/{novel_id}/" + tag + "/{item_id}", ok);
      group.get("/{novel_id}/chapters/{chapter_number}/" + tag, ok);
      group.get("/" + tag + "/stats", ok).query("days", schema::integer().ge(1).default_value(7));
      built->mount("/api/v1", group);
    }
    RouteGroup stats;
    stats.get("/global", ok);
    stats.get("/book/{slug}", ok);
    stats.get("/book/{slug}/chapter/{chapter_id}", ok);
    stats.get("/book/{slug}/progress", ok);
    built->mount("/api/stats", stats);
    return built;
  }();
  return *router;
}

void BM_MatchRoute(benchmark::State& state, std::string method, std::string path) {
  const Router& router = service_like_router();
  for (auto _ : state) {
    // Only the table lookup runs here; the handler is not called.
    auto match = router.table().match(method, path);
    benchmark::DoNotOptimize(match);
  }
  // The table registers 47 × 7 + 4 = 333 routes.
  state.counters["routes"] = static_cast<double>(router.route_count());
}

BENCHMARK_CAPTURE(BM_MatchRoute, first_group, std::string("GET"),
                  std::string("/api/v1/novels/n-1/g0"));
// The tag has to agree with the prefix: 43 % 14 = 1 selects "/taxonomy". Changing the prefix list
// shifts these pairs and turns the path into a miss.
BENCHMARK_CAPTURE(BM_MatchRoute, last_group_item, std::string("PUT"),
                  std::string("/api/v1/taxonomy/n-1/g43/item-9"));
// 33 % 14 = 5 selects "/planning".
BENCHMARK_CAPTURE(
    BM_MatchRoute, chapter_route, std::string("GET"),
    std::string("/api/v1/planning/8f2c1a9e-5d1b-4c3e-9a77-0d2b6f1e4a10/chapters/12/g33"));
BENCHMARK_CAPTURE(BM_MatchRoute, stats_route, std::string("GET"),
                  std::string("/api/stats/book/slug-1/chapter/7"));
// Has as many segments as a chapter route, so length alone cannot rule it out; "unknown" standing
// where "chapters" should be does.
BENCHMARK_CAPTURE(BM_MatchRoute, no_route, std::string("GET"),
                  std::string("/api/v1/novels/n-1/unknown/deeper/path"));

// Match, parameter validation and the route call together.
void BM_DispatchWithParameters(benchmark::State& state) {
  const Router& router = service_like_router();
  Request request;
  request.method = "GET";
  // The same group 33 route as in the chapter_route case; 12 satisfies the gt(0) rule on
  // chapter_number.
  request.path = "/api/v1/planning/n-1/chapters/12/g33";
  for (auto _ : state) {
    Response response = router.dispatch(request);
    benchmark::DoNotOptimize(response.status);
  }
}
BENCHMARK(BM_DispatchWithParameters);

}  // namespace

BENCHMARK_MAIN();
