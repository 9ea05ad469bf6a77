// Two books on the real program: a route that names one book in its path and
// a row by id only ever reaches that book's rows. A row of the other book is
// answered 404 and stays as it was.
#include "interfaces/api/manuscript_http_fixture.h"

using nlohmann::ordered_json;

namespace {

class RowOwnershipTest : public ManuscriptHttpTest {
 protected:
  static std::string id_of(const Answer& answer, std::initializer_list<const char*> path) {
    const ordered_json* at = &answer.body;
    for (const char* key : path) at = &(*at)[key];
    EXPECT_TRUE(at->is_string()) << answer.body.dump().substr(0, 300);
    return at->is_string() ? at->get<std::string>() : std::string();
  }
};

// Fault: several of these routes looked the row up by its id alone, so the
// other book's row was changed, deleted or shown.
TEST_F(RowOwnershipTest, ARowOfAnotherBookIsNotFoundThroughThisBooksPath) {
  create_novel("own-a");
  create_novel("own-b");
  const std::string a = "/api/v1/novels/own-a";

  // One row of each kind in book A.
  ASSERT_EQ(call("PUT", a + "/knowledge",
                 ordered_json{{"facts",
                               {{{"id", "own-fact"},
                                 {"subject", "林舟"},
                                 {"predicate", "持有"},
                                 {"object", "长剑"}}}}})
                .status,
            200);
  const std::string prop =
      id_of(call("POST", a + "/props", ordered_json{{"name", "玉佩"}}), {"id"});
  const std::string storyline = id_of(call("POST", a + "/storylines",
                                           ordered_json{{"storyline_type", "main_plot"},
                                                        {"estimated_chapter_start", 1},
                                                        {"estimated_chapter_end", 9}}),
                                      {"id"});
  const std::string second_storyline = id_of(call("POST", a + "/storylines",
                                                  ordered_json{{"storyline_type", "romance"},
                                                               {"estimated_chapter_start", 2},
                                                               {"estimated_chapter_end", 8}}),
                                             {"id"});
  const std::string node =
      id_of(call("POST", a + "/structure/nodes",
                 ordered_json{{"node_type", "part"}, {"number", 1}, {"title", "第一部"}}),
            {"node", "id"});
  const std::string point = id_of(call("POST", a + "/confluence-points",
                                       ordered_json{{"source_storyline_id", second_storyline},
                                                    {"target_storyline_id", storyline},
                                                    {"target_chapter", 5}}),
                                  {"id"});

  const struct {
    const char* method;
    std::string path;  // through book B
    ordered_json body;
    std::string a_read;  // book A's view of the row, unchanged afterwards
    int status = 404;    // 422 where the row is named in the body, by its field
  } routes[] = {
      {"PATCH",
       "/api/v1/knowledge-graph/novels/own-b/triples/own-fact/star",
       {{"starred", true}},
       "/api/v1/knowledge-graph/novels/own-a/triples"},
      {"DELETE", "/api/v1/knowledge-graph/novels/own-b/inferred-triples/own-fact", nullptr,
       "/api/v1/knowledge-graph/novels/own-a/triples"},
      {"GET", "/api/v1/novels/own-b/props/" + prop, nullptr, a + "/props"},
      {"PATCH", "/api/v1/novels/own-b/props/" + prop, {{"name", "乙书的"}}, a + "/props"},
      {"DELETE", "/api/v1/novels/own-b/props/" + prop, nullptr, a + "/props"},
      {"GET", "/api/v1/novels/own-b/props/" + prop + "/events", nullptr,
       a + "/props/" + prop + "/events"},
      {"POST",
       "/api/v1/novels/own-b/props/" + prop + "/events",
       {{"chapter_number", 1}, {"event_type", "MENTIONED"}},
       a + "/props/" + prop + "/events"},
      {"PATCH",
       "/api/v1/novels/own-b/manuscript/props/" + prop,
       {{"name", "乙书的"}},
       a + "/manuscript/props"},
      {"DELETE", "/api/v1/novels/own-b/manuscript/props/" + prop, nullptr, a + "/manuscript/props"},
      {"PUT",
       "/api/v1/novels/own-b/storylines/" + storyline,
       {{"name", "乙书的"}},
       a + "/storylines"},
      {"DELETE", "/api/v1/novels/own-b/storylines/" + storyline, nullptr, a + "/storylines"},
      {"PUT",
       "/api/v1/novels/own-b/structure/nodes/" + node,
       {{"title", "乙书的"}},
       a + "/structure"},
      {"DELETE", "/api/v1/novels/own-b/structure/nodes/" + node, nullptr, a + "/structure"},
      {"PATCH",
       "/api/v1/novels/own-b/confluence-points/" + point,
       {{"context_summary", "乙书的"}},
       a + "/confluence-points"},
      {"DELETE", "/api/v1/novels/own-b/confluence-points/" + point, nullptr,
       a + "/confluence-points"},
      // A new point of book B may not join book A's storylines (B's own
      // list must stay empty).
      {"POST",
       "/api/v1/novels/own-b/confluence-points",
       {{"source_storyline_id", second_storyline},
        {"target_storyline_id", storyline},
        {"target_chapter", 5}},
       "/api/v1/novels/own-b/confluence-points",
       422},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(std::string(route.method) + " " + route.path);
    const auto before = call("GET", route.a_read);
    ASSERT_EQ(before.status, 200) << before.body.dump().substr(0, 300);
    const auto answer =
        call(route.method, route.path,
             route.body.is_null() ? std::nullopt : std::optional<ordered_json>(route.body));
    EXPECT_EQ(answer.status, route.status) << answer.body.dump().substr(0, 300);
    EXPECT_EQ(call("GET", route.a_read).body, before.body);
  }
}

}  // namespace
