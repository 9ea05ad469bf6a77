/*
 * Checks routing on hand-built requests, with no server or socket in between. The fixture owns a
 * Router. A test fills RouteGroups with handlers that echo what they received, mounts them, and
 * then dispatches requests, because mounting is what makes a group's routes reachable. Success,
 * redirect and error are folded into one short string, so tables of method, target and expected
 * answer can cover matching, slash redirects, the fallback and long-running marks. Further tests
 * read the validation issues themselves to see where bad parameters and bodies are reported, and
 * the last two check that faulty patterns and parameter declarations throw.
 */
#include "interfaces/http/router.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "interfaces/http/http_error.h"
#include "interfaces/http/query_text.h"

namespace vellumor::http {
namespace {

// A router whose routes answer with their own name and the parameters they
// received, so a test reads which route took a request and with what.
class RouterTest : public ::testing::Test {
 protected:
  // The handler outlives this call, so it keeps its own copy of the name. Keys stay in insertion
  // order, which lets a test compare a whole body as text, and "body" appears only when the
  // request's JSON is not null.
  static Handler named(std::string name) {
    return [name](Request& request) {
      nlohmann::ordered_json body = {
          {"route", name}, {"path", request.path_params()}, {"query", request.query()}};
      if (!request.json().is_null()) body["body"] = request.json();
      return Response::json(body);
    };
  }

  // Splits the target at the first "?" and keeps both forms of the path: the raw one, where "%2F"
  // is still distinct from "/", and the decoded one. Without a "?", find gives npos, substr then
  // takes the whole target, and the query stays empty.
  static Request request_for(std::string method, const std::string& target, std::string body = "") {
    Request request;
    request.method = std::move(method);
    const auto question = target.find('?');
    request.raw_path = target.substr(0, question);
    request.path = percent_decode(request.raw_path, false);
    if (question != std::string::npos) {
      request.query_string = target.substr(question + 1);
      request.query_pairs = parse_query_text(request.query_string);
    }
    // No Content-Type is set here, and the router still reads such a body as JSON; the test with
    // "text/plain" sets the header itself.
    request.body = std::move(body);
    return request;
  }

  // Errors leave dispatch as exceptions and pass through here, so a caller that expects one needs
  // its own try block.
  Response send(std::string method, std::string target, std::string body = "") {
    Request request = request_for(std::move(method), target, std::move(body));
    return router.dispatch(request);
  }

  // Route name, or "<status> <location or body>" for other answers.
  std::string answer(std::string method, std::string target) {
    try {
      Response response = send(std::move(method), std::move(target));
      // A HEAD request is read the same way, so its response must still carry the body of the GET
      // route at this point.
      if (response.status == 200) return nlohmann::json::parse(response.body)["route"];
      // A returned response shows its location or its raw body, while a thrown HttpError shows
      // only its detail. A 404 with JSON braces in a table is therefore a returned one, and a 404
      // with plain text a thrown one.
      return std::to_string(response.status) + " " +
             (response.headers.has("location") ? response.headers.get("location") : response.body);
    } catch (const HttpError& error) {
      return std::to_string(error.status()) + " " + error.detail();
    } catch (const RequestValidationError& error) {
      // Only the first issue is shown, as in "422 path.chapter_number"; tests that need the full
      // list catch the error themselves.
      return "422 " + schema::dotted(error.issues().front().loc);
    }
  }

  // GoogleTest builds a new fixture for each test, so routes mounted in one test are not seen by
  // another.
  Router router;
};

TEST_F(RouterTest, MatchesSegmentsInRegistrationOrderAcrossTheWholeTable) {
  RouteGroup novels("/novels");
  novels.get("/", named("list"));
  novels.get("/{novel_id}", named("one"));
  novels.get("/stats", named("stats-shadowed"));  // registered after {novel_id}: never reached
  novels.delete_("/{novel_id}", named("delete"));
  // A second group on the same prefix: its routes join one table with those of the first, so a
  // path may be served from either group.
  RouteGroup chapters("/novels");
  // The ":int" does not narrow the match. "chapters/latest" is taken by this route and fails
  // validation with 422, instead of falling through to the literal route registered next.
  chapters.get("/{novel_id}/chapters/{chapter_number:int}", named("chapter"));
  chapters.get("/{novel_id}/chapters/latest", named("latest-shadowed"));
  RouteGroup files;
  files.get("/files/{rest:path}", named("files"));
  router.mount("/api/v1", novels);
  router.mount("/api/v1", chapters);
  router.mount("", files);

  struct Row {
    const char* method;
    const char* target;
    const char* expected;
  };
  // Some rows pin down edge cases. "/files/" matches with an empty rest, but DELETE on
  // "/api/v1/novels/" is a 405, so an empty segment does not fill {novel_id}. A redirect keeps its
  // query string. "%6Eovels" matches the literal "novels", since a segment is decoded before it is
  // compared.
  const Row table[] = {
      {"GET", "/api/v1/novels/", "list"},
      {"GET", "/api/v1/novels/n1", "one"},
      {"HEAD", "/api/v1/novels/n1", "one"},
      {"GET", "/api/v1/novels/stats", "one"},
      {"DELETE", "/api/v1/novels/n1", "delete"},
      {"GET", "/api/v1/novels/n1/chapters/3", "chapter"},
      {"GET", "/api/v1/novels/n1/chapters/latest", "422 path.chapter_number"},
      {"GET", "/files/a/b.txt", "files"},
      {"GET", "/files/", "files"},
      {"PUT", "/api/v1/novels/n1",
       "405 这个地址不接受这种请求方式，请刷新页面后重试；仍然出现时请更新程序。"},
      {"PATCH", "/api/v1/novels/n1",
       "405 这个地址不接受这种请求方式，请刷新页面后重试；仍然出现时请更新程序。"},
      // Redirects only where the other slash form is a route of the method.
      {"GET", "/api/v1/novels", "307 /api/v1/novels/"},
      {"GET", "/api/v1/novels/n1/", "307 /api/v1/novels/n1"},
      {"GET", "/api/v1/novels?limit=2", "307 /api/v1/novels/?limit=2"},
      {"GET", "/files", "307 /files/"},
      {"DELETE", "/api/v1/novels/",
       "405 这个地址不接受这种请求方式，请刷新页面后重试；仍然出现时请更新程序。"},
      {"GET", "/api/v1/nope",
       "404 没有这个地址，它可能已改名或被移除；请检查链接，或回到首页重新进入。"},
      {"GET", "/api/v1/nope?x=1",
       "404 没有这个地址，它可能已改名或被移除；请检查链接，或回到首页重新进入。"},
      {"GET", "/api/v1/nope/",
       "404 没有这个地址，它可能已改名或被移除；请检查链接，或回到首页重新进入。"},
      {"POST", "/stats/x",
       "404 没有这个地址，它可能已改名或被移除；请检查链接，或回到首页重新进入。"},
      {"GET", "/_internal",
       "404 没有这个地址，它可能已改名或被移除；请检查链接，或回到首页重新进入。"},
      {"GET", "/writing/n1",
       "404 没有这个地址，它可能已改名或被移除；请检查链接，或回到首页重新进入。"},
      {"GET", "/api//v1",
       "404 没有这个地址，它可能已改名或被移除；请检查链接，或回到首页重新进入。"},
      // An escaped "/" stays inside its segment.
      {"GET", "/api/v1/novels/n1%2fchapters/3",
       "404 没有这个地址，它可能已改名或被移除；请检查链接，或回到首页重新进入。"},
      {"GET", "/api/v1/novels/n1%2Fx", "one"},
      {"GET", "/api/v1/%6Eovels/n1", "one"},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(std::string(row.method) + " " + row.target);
    EXPECT_EQ(answer(row.method, row.target), row.expected);
  }
  // A 405 names the methods the path takes.
  try {
    send("PATCH", "/api/v1/novels/n1");
    ADD_FAILURE() << "no 405";
  } catch (const HttpError& error) {
    // The list is gathered from the routes that match this path, in registration order, and HEAD
    // comes along with GET.
    EXPECT_EQ(error.headers(),
              (std::vector<std::pair<std::string, std::string>>{{"Allow", "GET, HEAD, DELETE"}}));
  }
}

TEST_F(RouterTest, FallbackTakesUnmatchedPathsOutsideTheServicePrefixes) {
  RouteGroup api("/api/v1");
  api.get("/novels/", named("list"));
  router.mount("", api);
  router.set_fallback(named("ui"));

  struct Row {
    const char* method;
    const char* target;
    const char* expected;
  };
  // The fallback answers whatever the method, except OPTIONS, which gets a thrown 404 even on a UI
  // path. A known service path with the wrong method stays a 405.
  const Row table[] = {
      {"GET", "/api/v1/novels/", "list"},
      {"GET", "/writing/n1", "ui"},
      {"POST", "/writing/n1", "ui"},
      {"GET", "/", "ui"},
      {"POST", "/api/v1/novels/",
       "405 这个地址不接受这种请求方式，请刷新页面后重试；仍然出现时请更新程序。"},
      {"GET", "/api/v1/novels", "307 /api/v1/novels/"},
      // Service paths never reach the UI: without a trailing "/" they are
      // sent to the form with one, which answers a bare 404.
      {"GET", "/api/v1/nope", "307 /api/v1/nope/"},
      {"GET", "/api/v1/nope?x=1", "307 /api/v1/nope/?x=1"},
      {"GET", "/api/v1/novels/n1/",
       R"(404 {"error":"没有这个地址，它可能已改名或被移除；请检查链接，或回到首页重新进入。"})"},
      {"POST", "/stats/x", "307 /stats/x/"},
      {"GET", "/_internal", "307 /_internal/"},
      {"GET", "/assets/missing.js", "307 /assets/missing.js/"},
      {"DELETE", "/assets/",
       R"(404 {"error":"没有这个地址，它可能已改名或被移除；请检查链接，或回到首页重新进入。"})"},
      {"OPTIONS", "/writing/n1",
       "404 没有这个地址，它可能已改名或被移除；请检查链接，或回到首页重新进入。"},
      {"OPTIONS", "/api/v1/nope",
       "404 没有这个地址，它可能已改名或被移除；请检查链接，或回到首页重新进入。"},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(std::string(row.method) + " " + row.target);
    EXPECT_EQ(answer(row.method, row.target), row.expected);
    // The token guard asks this before the request goes on: it must name
    // exactly the requests the fallback answers.
    EXPECT_EQ(router.leaves_to_fallback(request_for(row.method, row.target)),
              std::string(row.expected) == "ui");
  }
}

// The answer must come from the route that would really handle the request, method included: the
// path alone is not enough, since GET and POST on "/export" differ. HEAD follows its GET route.
TEST_F(RouterTest, LongWorkIsTheMarkedRouteThatTakesTheRequest) {
  RouteGroup novels("/novels");
  novels.get("/{novel_id}", named("read"));
  novels.post("/{novel_id}/plan", named("plan")).runs_long();
  novels.get("/{novel_id}/export", named("export"))
      .query("format", schema::string().optional())
      .runs_long();
  novels.post("/{novel_id}/export", named("export-settings"));
  router.mount("/api/v1", novels);

  struct Row {
    const char* method;
    const char* target;
    bool runs_long;
  };
  const Row table[] = {
      {"POST", "/api/v1/novels/n1/plan", true},
      {"GET", "/api/v1/novels/n1/export?format=pdf", true},
      {"HEAD", "/api/v1/novels/n1/export", true},
      {"POST", "/api/v1/novels/n1/export", false},  // another route on the same path
      {"GET", "/api/v1/novels/n1", false},
      {"GET", "/api/v1/novels/n1/plan", false},    // a 405, answered at once
      {"POST", "/api/v1/novels/n1/plan/", false},  // a redirect
      {"GET", "/api/v1/nope", false},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(std::string(row.method) + " " + row.target);
    EXPECT_EQ(router.runs_long(request_for(row.method, row.target)), row.runs_long);
  }
}

TEST_F(RouterTest, ParametersArriveTypedAndEveryInvalidOneIsReportedWithItsLocation) {
  RouteGroup chapters("/novels");
  // Declared on the group, so it types {chapter_number} in the route added below, whose pattern
  // names no type.
  chapters.path_param("chapter_number", schema::integer().gt(0));
  chapters.post("/{novel_id}/chapters/{chapter_number}", named("save"))
      .query("days", schema::integer().ge(1).default_value(7))
      .query("tags", schema::list(schema::string()).default_value(nlohmann::ordered_json::array()))
      .body(schema::object("SaveRequest", {{"title", schema::string()},
                                           {"words", schema::integer().default_value(0)}}));
  router.mount("/api/v1", chapters);

  // The query is echoed in the order it was declared, not sent: days comes before tags. Repeated
  // tags gather into one list, and the text "12" becomes the number 12.
  Response ok = send("POST", "/api/v1/novels/n1/chapters/2?tags=a&days=3&tags=b",
                     R"({"title":"第二章","words":"12"})");
  EXPECT_EQ(ok.body,
            R"({"route":"save","path":{"novel_id":"n1","chapter_number":2},)"
            R"("query":{"days":3,"tags":["a","b"]},"body":{"title":"第二章","words":12}})");

  struct Row {
    const char* target;
    const char* body;
    std::vector<std::string> fields;
  };
  // Issues come in the order path, query, body, and one bad part does not hide the others. Offsets
  // in broken JSON count characters from 0, not bytes: in the last row 章 counts as one, which puts
  // the stray "}" at 14, where bytes would give 16.
  const Row rows[] = {
      {"/api/v1/novels/n1/chapters/0?days=x",
       R"({"words":1.5})",
       {"path.chapter_number", "query.days", "body.title", "body.words"}},
      {"/api/v1/novels/n1/chapters/abc", "", {"path.chapter_number", "body"}},
      {"/api/v1/novels/n1/chapters/1", "[1]", {"body"}},
      {"/api/v1/novels/n1/chapters/1", R"({"title": )", {"body.10"}},
      {"/api/v1/novels/n1/chapters/1", R"({"title": "章",})", {"body.14"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target + std::string(" ") + row.body);
    try {
      send("POST", row.target, row.body);
      // ADD_FAILURE records the failure and goes on, so the remaining rows still run; FAIL would
      // leave the test.
      ADD_FAILURE() << "expected a validation error";
    } catch (const RequestValidationError& error) {
      std::vector<std::string> fields;
      for (const auto& issue : error.issues()) fields.push_back(schema::dotted(issue.loc));
      EXPECT_EQ(fields, row.fields);
    }
  }
}

TEST_F(RouterTest, BodyTypesThatAreNotJsonAreNotReadAsJson) {
  // A cross-site form may post JSON text as "text/plain"; it must not reach a
  // route as a JSON object.
  RouteGroup group;
  group.post("/x", named("x")).body(schema::object("X", {{"a", schema::integer()}}));
  router.mount("", group);

  // Built by hand with only the decoded path, so matching has to work when raw_path is empty.
  Request request;
  request.method = "POST";
  request.path = "/x";
  request.body = R"({"a": 1})";
  request.headers.set("Content-Type", "text/plain");
  try {
    router.dispatch(request);
    FAIL() << "expected a validation error";
  } catch (const RequestValidationError& error) {
    ASSERT_EQ(error.issues().size(), 1u);
    EXPECT_EQ(error.issues()[0].type, "model_attributes_type");
  }
  // The same Request is dispatched again, so the body must be read anew under the new header. A
  // "+json" suffix counts as JSON, and the charset parameter does not get in the way.
  request.headers.set("Content-Type", "application/merge-patch+json; charset=utf-8");
  EXPECT_EQ(router.dispatch(request).status, 200);
}

TEST_F(RouterTest, DeeplyNestedBodiesAreRefusedBeforeParsing) {
  // A body of nothing but "[" would otherwise recurse the parser off the stack.
  RouteGroup group;
  // This schema takes any value, so a refusal can only come from reading the JSON text.
  group.post("/x", named("x")).body(schema::any());
  router.mount("", group);
  try {
    send("POST", "/x", std::string(200000, '['));
    FAIL() << "expected a validation error";
  } catch (const RequestValidationError& error) {
    ASSERT_EQ(error.issues().size(), 1u);
    // Counted from 0, offset 512 is the 513th bracket, the first one beyond 512 open levels.
    EXPECT_EQ(schema::dotted(error.issues()[0].loc), "body.512");
    EXPECT_EQ(error.issues()[0].type, "json_invalid");
    EXPECT_EQ(error.issues()[0].message, "JSON decode error");
  }
}

TEST_F(RouterTest, NumbersBeyondADoubleAreRefusedAsInvalidJson) {
  // The parser cannot hold 1e309; the client hears where, never a 500.
  RouteGroup group;
  group.post("/x", named("x")).body(schema::any());
  router.mount("", group);
  // The offset is where the number starts. In the second row the quoted "1e309" texts are passed
  // over and the minus sign at 25 is reported. The third has 400 digits before its exponent and is
  // reported at 1, right after the bracket.
  const struct {
    std::string body;
    std::string field;
  } kCases[] = {
      {R"({"a": 1e309})", "body.6"},
      {R"({"1e309": "1e309", "b": [-1E+400]})", "body.25"},
      {"[" + std::string(400, '9') + "e999]", "body.1"},
  };
  for (const auto& row : kCases) {
    try {
      send("POST", "/x", row.body);
      ADD_FAILURE() << "accepted " << row.body;
    } catch (const RequestValidationError& error) {
      ASSERT_EQ(error.issues().size(), 1u) << row.body;
      EXPECT_EQ(schema::dotted(error.issues()[0].loc), row.field) << row.body;
      EXPECT_EQ(error.issues()[0].type, "json_invalid") << row.body;
    }
  }
  // Just below the largest double, about 1.798e308, so large numbers that fit are still accepted.
  EXPECT_EQ(send("POST", "/x", R"({"a": 1.7e308})").status, 200);
}

TEST(RoutePatternTest, RefusesPatternsItCannotMatchExactly) {
  // In order: no leading slash, a parameter sharing its segment with literal text, an unknown
  // type, a repeated name, a path parameter that is not last, and an empty name.
  const char* kBad[] = {"novels",     "/a/{x}.json",      "/a/{x:float}",
                        "/a/{x}/{x}", "/a/{rest:path}/b", "/a/{}"};
  for (const char* pattern : kBad) {
    SCOPED_TRACE(pattern);
    EXPECT_THROW(RoutePattern::parse(pattern), std::invalid_argument);
  }
}

TEST(RouteGroupTest, AParameterSchemaForAnUnknownNameIsABug) {
  Router router;
  RouteGroup group;
  group.get("/a/{id}", [](Request&) { return Response::empty(); })
      .path_param("ident", schema::string());
  // The mismatch between "ident" and {id} surfaces at mount, not when the schema is declared, so
  // the group can be built first without throwing.
  EXPECT_THROW(router.mount("", group), std::invalid_argument);
}

}  // namespace
}  // namespace vellumor::http
