/*
 * Checks the JSON envelopes that wrap answers and the static file routes that serve a folder. The
 * envelope tests compare whole dumps, so key order and null fields are part of the contract. The
 * file tests write into a temp dir, mount a route group on a router and dispatch requests
 * directly, without a socket.
 */
#include "interfaces/http/envelopes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "interfaces/http/error_envelope.h"
#include "interfaces/http/static_files.h"
#include "support/temp_dir.h"

namespace vellumor::http {
namespace {

using Json = nlohmann::ordered_json;

TEST(EnvelopeTest, PagesAreCountedFromTheTotalAndBoundsAreChecked) {
  struct Row {
    std::int64_t total, page_size, pages;
  };
  // Pages round up: 20 rows at 10 a page make 2 pages, 21 make 3. A total of 0 gives 0 pages, not
  // one empty page.
  const Row rows[] = {{0, 10, 0}, {1, 10, 1}, {20, 10, 2}, {21, 10, 3}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.total);
    EXPECT_EQ(paginated_envelope(Json::array(), row.total, 1, row.page_size)["total_pages"],
              row.pages);
  }
  EXPECT_EQ(
      paginated_envelope(Json::array({1}), 21, 3, 10, "ok").dump(),
      R"({"success":true,"data":[1],"total":21,"page":3,"page_size":10,"total_pages":3,"message":"ok"})");
  EXPECT_EQ(success_envelope(Json{{"id", "n1"}}).dump(),
            R"({"success":true,"data":{"id":"n1"},"message":null})");
  // In turn: a negative total, page 0 (pages count from 1), a page size of 0, which cannot divide
  // the total, and data that is an object instead of a list.
  EXPECT_THROW(paginated_envelope(Json::array(), -1, 1, 10), std::invalid_argument);
  EXPECT_THROW(paginated_envelope(Json::array(), 0, 0, 10), std::invalid_argument);
  EXPECT_THROW(paginated_envelope(Json::array(), 0, 1, 0), std::invalid_argument);
  EXPECT_THROW(paginated_envelope(Json::object(), 0, 1, 10), std::invalid_argument);
}

TEST(StaticFilesTest, JoinsOnlyPathsThatStayInsideTheFolder) {
  const std::filesystem::path base = "/srv/ui/assets";
  // Refusal goes by the form of the path: a/../../b climbs out, but a//b, ./a and dir/ would stay
  // inside and are refused too.
  const char* kRefused[] = {"",     "/etc/passwd", "../secret", "a/../../b",
                            "a//b", "./a",         "a\\..\\b",  "dir/"};
  for (const char* relative : kRefused) {
    SCOPED_TRACE(relative);
    EXPECT_FALSE(checked_join(base, relative));
  }
  EXPECT_EQ(checked_join(base, "js/app.js"), base / "js" / "app.js");
}

TEST(StaticFilesTest, ServesFilesWithTheirMediaTypeAndRefusesTheRest) {
  TempDir dir;
  dir.write("assets/app.js", "console.log('章')");
  Router router;
  RouteGroup ui;
  add_static_files(ui, "/assets", dir / "assets");
  router.mount("", ui);

  Request request;
  request.method = "GET";
  request.path = "/assets/app.js";
  Response file = router.dispatch(request);
  EXPECT_EQ(file.body, "console.log('章')");
  EXPECT_EQ(file.content_type(), "text/javascript; charset=utf-8");

  // Without the fourth argument of add_static_files no cache header is sent.
  EXPECT_FALSE(file.headers.has("cache-control"));

  // A missing file, the bare folder and a dotted path that would lead back to a real file all end
  // in HttpError.
  for (const char* path : {"/assets/missing.js", "/assets/", "/assets/../assets/app.js"}) {
    SCOPED_TRACE(path);
    request.path = path;
    EXPECT_THROW(router.dispatch(request), HttpError);
  }
}

TEST(StaticFilesTest, FilesNamedByTheirContentAreKeptByTheBrowser) {
  TempDir dir;
  dir.write("assets/app-3f2a9c1d.js", "console.log('章')");
  Router router;
  RouteGroup ui;
  add_static_files(ui, "/assets", dir / "assets", "public, max-age=31536000, immutable");
  router.mount("", ui);

  Request request;
  request.method = "GET";
  request.path = "/assets/app-3f2a9c1d.js";
  EXPECT_EQ(router.dispatch(request).headers.get("cache-control"),
            "public, max-age=31536000, immutable");
}

}  // namespace
}  // namespace vellumor::http
