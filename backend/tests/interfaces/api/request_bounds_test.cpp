// Request input on the real program: every stored text has a bound, every
// integer the range the program holds it in, and a route that takes no body
// refuses a malformed one before it acts.

#include <string>
#include <vector>

#include "interfaces/api/manuscript_http_fixture.h"

using nlohmann::ordered_json;

namespace {

// One request and the outcome expected of it. The field is a dotted path that starts with the part
// of the request and may hold array positions from zero: "body.aliases.1" is the second alias.
struct BoundCase {
  const char* what;
  const char* method;
  std::string path;
  ordered_json body;
  std::string field;    // the field refused; empty when the body must pass
  std::string message;  // the refusal's message
};

// Offers two ways in: cases with a JSON body go through the fixture's call and expect_case, and
// bytes that are not valid JSON go through send_raw.
class RequestBoundsTest : public ManuscriptHttpTest {
 protected:
  // Status 0 stands for "no answer came", which no HTTP answer can have.
  struct Raw {
    int status = 0;
    std::string text;
  };

  // Sends `body` as it is, with `content_type`.
  static Raw send_raw(const std::string& method, const std::string& path, const std::string& body,
                      const std::string& content_type) {
    httplib::Client client = backend_->client();
    // A minute each for reading and writing, so that large bodies are not cut short by the client.
    client.set_read_timeout(60, 0);
    client.set_write_timeout(60, 0);
    // Any method other than DELETE, POST or PUT is sent as PATCH, so a new caller with another
    // method needs a branch here.
    httplib::Result result = method == "DELETE" ? client.Delete(path, body, content_type)
                             : method == "POST" ? client.Post(path, body, content_type)
                             : method == "PUT"  ? client.Put(path, body, content_type)
                                                : client.Patch(path, body, content_type);
    if (!result) {
      // The failure is recorded here because the returned status 0 would satisfy a caller that
      // only checks for less than 300.
      ADD_FAILURE() << method << " " << path << ": no answer";
      return {};
    }
    return {result->status, result->body};
  }

  static void expect_case(const BoundCase& item, const Answer& answer) {
    // The cases share the checks below, so without the trace a failure would not tell which case
    // it belongs to.
    SCOPED_TRACE(item.what);
    // An empty field marks a case that must pass; its message is not looked at.
    if (item.field.empty()) {
      // Answers may repeat the long texts sent, so the log gets no more than the first 300 bytes.
      EXPECT_LT(answer.status, 300) << answer.body.dump().substr(0, 300);
      return;
    }
    // A failed ASSERT leaves this helper only: the details are then not touched, and the caller's
    // loop goes on to the next case.
    ASSERT_EQ(answer.status, 422) << answer.body.dump().substr(0, 300);
    EXPECT_EQ(answer.body["message"], "请求内容不符合要求，请按各项提示修改后重试");
    ASSERT_TRUE(answer.body["details"].is_array());
    // Only the first detail is compared, so a case should break one field and leave the rest of
    // its body valid.
    EXPECT_EQ(answer.body["details"][0]["field"], item.field);
    EXPECT_EQ(answer.body["details"][0]["message"], item.message);
  }

  // A text of `count` code points (CJK, three bytes each).
  static std::string chars(std::size_t count) {
    // Multi-byte text tells a bound in characters from one in bytes: 200 of these are 600 bytes
    // and must still fit a bound of 200.
    std::string text;
    text.reserve(count * 3);
    for (std::size_t idx = 0; idx < count; ++idx) text += "字";
    return text;
  }
};

// The messages are compared whole, so a change in the server's wording has to be made here as
// well.
constexpr const char* kAtMost128 = "String should have at most 128 characters";
constexpr const char* kAtMost200 = "String should have at most 200 characters";
constexpr const char* kAtMost20000 = "String should have at most 20000 characters";
constexpr const char* kAtMost100000 = "String should have at most 100000 characters";
constexpr const char* kAtMostInt = "Input should be less than or equal to 2147483647";

}  // namespace

// Most cases send a text one character over its bound, such as 201 for 200 or 20001 for 20000, and
// expect the refusal to name that field. The last few check that texts within the bound still
// pass.
TEST_F(RequestBoundsTest, EveryStoredTextHasABoundCountedInCharacters) {
  // These texts were stored whatever their size, up to the 64 MB body cap:
  // a book list then carried every byte of them.
  create_novel("rb-text");
  ASSERT_EQ(call("GET", "/api/v1/bible/novels/rb-text/bible").status, 200);
  const std::string bible = "/api/v1/bible/novels/rb-text/bible";
  // A valid body for creating a book; the create cases replace or add one field of it.
  const ordered_json novel = {{"novel_id", "rb-new"}, {"title", "书"}, {"author", "作者"}};
  // The body is taken by value, so the shared one stays valid for the next case.
  auto with = [](ordered_json body, const std::string& key, ordered_json value) {
    body[key] = std::move(value);
    return body;
  };
  // The paths reach into nested input: the second alias is reported as body.aliases.1, and a text
  // two levels down in the free-form attributes under both of its keys. The author of 200
  // characters uses the same book id as the refused creations before it, and is the one meant to
  // go through.
  const std::vector<BoundCase> cases = {
      {"premise on update",
       "PUT",
       "/api/v1/novels/rb-text",
       {{"premise", chars(20001)}},
       "body.premise",
       kAtMost20000},
      {"author on create", "POST", "/api/v1/novels/", with(novel, "author", chars(201)),
       "body.author", kAtMost200},
      {"genre on create", "POST", "/api/v1/novels/", with(novel, "genre", chars(201)), "body.genre",
       kAtMost200},
      {"author on update",
       "PUT",
       "/api/v1/novels/rb-text",
       {{"author", chars(201)}},
       "body.author",
       kAtMost200},
      {"bible character id",
       "POST",
       bible + "/characters",
       {{"character_id", std::string(129, 'c')}, {"name", "林"}, {"description", "剑客"}},
       "body.character_id",
       kAtMost128},
      {"bible character name",
       "POST",
       bible + "/characters",
       {{"character_id", "c1"}, {"name", chars(201)}, {"description", "剑客"}},
       "body.name",
       kAtMost200},
      {"bible setting description",
       "POST",
       bible + "/world-settings",
       {{"setting_id", "w1"},
        {"name", "宗门"},
        {"description", chars(20001)},
        {"setting_type", "rule"}},
       "body.description",
       kAtMost20000},
      {"knowledge premise lock",
       "PUT",
       "/api/v1/novels/rb-text/knowledge",
       {{"premise_lock", chars(100001)}},
       "body.premise_lock",
       kAtMost100000},
      {"prop description",
       "POST",
       "/api/v1/novels/rb-text/props",
       {{"name", "剑"}, {"description", chars(20001)}},
       "body.description",
       kAtMost20000},
      {"prop alias",
       "POST",
       "/api/v1/novels/rb-text/props",
       {{"name", "剑"}, {"aliases", {"青锋", chars(201)}}},
       "body.aliases.1",
       kAtMost200},
      {"prop holder id",
       "POST",
       "/api/v1/novels/rb-text/props",
       {{"name", "剑"}, {"holder_character_id", std::string(129, 'h')}},
       "body.holder_character_id",
       kAtMost128},
      {"text inside free-form prop attributes",
       "POST",
       "/api/v1/novels/rb-text/props",
       {{"name", "剑"}, {"attributes", {{"来历", {{"注", chars(100001)}}}}}},
       "body.attributes.来历.注",
       kAtMost100000},
      {"storyline description",
       "POST",
       "/api/v1/novels/rb-text/storylines",
       {{"storyline_type", "main_plot"},
        {"estimated_chapter_start", 1},
        {"estimated_chapter_end", 9},
        {"description", chars(20001)}},
       "body.description",
       kAtMost20000},
      {"prompt template",
       "POST",
       "/api/v1/llm-control/prompts/nodes",
       {{"node_key", "rb-node"}, {"name", "节点"}, {"user_template", chars(100001)}},
       "body.user_template",
       kAtMost100000},
      {"prompt node key",
       "POST",
       "/api/v1/llm-control/prompts/nodes",
       {{"node_key", std::string(129, 'k')}, {"name", "节点"}},
       "body.node_key",
       kAtMost128},
      // At the bound a text still goes in; an explicit bound of its own stays.
      {"author of 200 characters", "POST", "/api/v1/novels/", with(novel, "author", chars(200)), "",
       ""},
      {"premise lock as long as the editor allows",
       "PUT",
       "/api/v1/novels/rb-text/knowledge",
       {{"premise_lock", chars(24000)}},
       "",
       ""},
      {"title keeps its own bound",
       "PUT",
       "/api/v1/novels/rb-text",
       {{"title", chars(201)}},
       "body.title",
       kAtMost200},
  };
  for (const BoundCase& item : cases) expect_case(item, call(item.method, item.path, item.body));

  // Nothing refused was stored, and the book list stays small.
  const auto listed = call("GET", "/api/v1/novels/");
  ASSERT_EQ(listed.status, 200);
  EXPECT_LT(listed.body.dump().size(), 100000u);
  // Several cases posted props to this book and each was to be refused, so the list must still be
  // empty.
  EXPECT_EQ(call("GET", "/api/v1/novels/rb-text/props").body, ordered_json::array());
}

// Sends integers that do not fit 32 bits by number, by text and by query parameter, and expects a
// refusal that names the field instead of a value cut down to fit.
TEST_F(RequestBoundsTest, IntegersBeyondTheProgramsRangeAreRefusedNotStoredWrapped) {
  // 2^63 was stored as 0 and 4294967297 as 1; an outline extended from
  // 2^63 answered "第0章".
  create_novel("rb-int");
  // 2^63 is one more than a signed 64-bit integer can hold, so the shift is done on an unsigned
  // value and the JSON number stays unsigned.
  const ordered_json two_to_63 = static_cast<std::uint64_t>(1) << 63;
  // 4294967297 is 2^32 + 1. Its low 32 bits are 1, so a plain narrowing would turn it into a
  // chapter number that looks valid.
  const ordered_json wraps_to_one = static_cast<std::int64_t>(4294967297LL);
  // Takes any JSON value, so the same body can carry the chapter as a number or as text.
  auto point = [](ordered_json chapter) {
    return ordered_json{
        {"source_storyline_id", "s1"}, {"target_storyline_id", "s2"}, {"target_chapter", chapter}};
  };
  const std::string points = "/api/v1/novels/rb-int/confluence-points";
  // The number sent as text must get the range message, not one about its type: digits in a string
  // are read as a number first. The negative case tests the lower end, and count 21 shows that a
  // narrower bound, here 20, is not replaced by the general one.
  const std::vector<BoundCase> cases = {
      {"target chapter 2^63", "POST", points, point(two_to_63), "body.target_chapter", kAtMostInt},
      {"target chapter 2^32 + 1", "POST", points, point(wraps_to_one), "body.target_chapter",
       kAtMostInt},
      {"target chapter as text", "POST", points, point("4294967297"), "body.target_chapter",
       kAtMostInt},
      {"outline from 2^63",
       "POST",
       "/api/v1/novels/rb-int/outline/extend",
       {{"from_chapter", two_to_63}},
       "body.from_chapter",
       kAtMostInt},
      {"introduced chapter below int",
       "POST",
       "/api/v1/novels/rb-int/props",
       {{"name", "剑"}, {"introduced_chapter", static_cast<std::int64_t>(-4294967297LL)}},
       "body.introduced_chapter",
       "Input should be greater than or equal to -2147483648"},
      {"storyline end",
       "POST",
       "/api/v1/novels/rb-int/storylines",
       {{"storyline_type", "main_plot"},
        {"estimated_chapter_start", 1},
        {"estimated_chapter_end", wraps_to_one}},
       "body.estimated_chapter_end",
       kAtMostInt},
      {"explicit bounds stay",
       "POST",
       "/api/v1/novels/rb-int/outline/extend",
       {{"from_chapter", 1}, {"count", 21}},
       "body.count",
       "Input should be less than or equal to 20"},
  };
  for (const BoundCase& item : cases) expect_case(item, call(item.method, item.path, item.body));

  const auto query =
      call("POST", "/api/v1/knowledge-graph/novels/rb-int/search?query=x&limit=4294967297");
  EXPECT_EQ(query.status, 422) << query.body.dump();
  // Query parameters are held to the same range; the field then starts with "query" instead of
  // "body".
  EXPECT_EQ(query.body["details"][0]["field"], "query.limit");
  // The prop with the chapter number out of range must not have been stored.
  EXPECT_EQ(call("GET", "/api/v1/novels/rb-int/props").body, ordered_json::array());
}

// DELETE on a book serves as the example, because a route that acts too early shows at once: the
// book is gone.
TEST_F(RequestBoundsTest, ARouteThatTakesNoBodyRefusesAMalformedOneBeforeActing) {
  // A book was deleted whatever came with the request, as long as the body
  // did not claim to be JSON.
  struct Case {
    // Body and content type vary separately, since the refusal must not depend on the body being
    // declared as JSON.
    const char* what;
    std::string body;
    std::string content_type;
  };
  // The bytes are broken in different ways: FF cannot occur in UTF-8, and C3 needs a continuation
  // byte, which 28 is not. The 100000 open brackets are never closed, and a parser that recurses
  // per level could run out of stack on them.
  const std::vector<Case> cases = {
      {"cut-off JSON as plain text", R"({"a": )", "text/plain"},
      {"cut-off JSON as JSON", R"({"a": )", "application/json"},
      {"invalid UTF-8", "\xff\xfe\xfd", "text/plain"},
      {"invalid UTF-8 inside a JSON text", "\"\xc3\x28\"", "application/octet-stream"},
      {"100k-deep nesting", std::string(100000, '['), "text/plain"},
      {"100k-deep nesting as JSON", std::string(100000, '['), "application/json"},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.what);
    // The book is made anew in each round and removed at its end, so the same id can serve every
    // case.
    create_novel("rb-del");
    const Raw answer = send_raw("DELETE", "/api/v1/novels/rb-del", item.body, item.content_type);
    // Either status will do, as the bodies fail in different ways; what counts is that the request
    // is refused.
    EXPECT_TRUE(answer.status == 400 || answer.status == 422)
        << answer.status << " " << answer.text.substr(0, 200);
    // The refusal alone is not enough: the book must still be readable, which shows that the check
    // ran before the deletion.
    EXPECT_EQ(call("GET", "/api/v1/novels/rb-del").status, 200) << "the book was deleted";
    // Clears the id for the next round, and shows that the same route does delete when no broken
    // body comes along.
    ASSERT_EQ(call("DELETE", "/api/v1/novels/rb-del").status < 300, true);
  }

  // A well-formed body, or blanks, still leave the route to act.
  for (const std::string& body : {std::string("{}"), std::string(" \r\n")}) {
    // The counterpart of the loop above: the same route and content type, now with bodies that
    // must be let through.
    create_novel("rb-del");
    EXPECT_LT(send_raw("DELETE", "/api/v1/novels/rb-del", body, "text/plain").status, 300);
    // A status below 300 could also come from a route that did nothing, so the book itself must be
    // gone.
    EXPECT_EQ(call("GET", "/api/v1/novels/rb-del").status, 404);
  }
}
