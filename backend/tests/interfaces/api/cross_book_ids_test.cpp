// Two books on the real program that use the same entry ids: every store
// keeps each book's entry, and a route that names no book never picks one.
#include "interfaces/api/manuscript_http_fixture.h"

using nlohmann::ordered_json;

namespace {

class CrossBookIdsTest : public ManuscriptHttpTest {
 protected:
  static std::string bible(const std::string& novel_id) {
    return "/api/v1/bible/novels/" + novel_id + "/bible";
  }

  static void create_books(const std::string& first, const std::string& second) {
    for (const auto& novel : {first, second}) {
      create_novel(novel);
      ASSERT_EQ(call("GET", bible(novel)).status, 200);
    }
  }

  // The entry of `list` in the book's bible that has `id`; null when none.
  static ordered_json entry(const std::string& novel_id, const char* list, const std::string& id) {
    const auto read = call("GET", bible(novel_id));
    EXPECT_EQ(read.status, 200) << read.body.dump();
    for (const auto& item : read.body[list]) {
      if (item["id"] == id) return item;
    }
    return nullptr;
  }
};

// Fault: bible entries were keyed by a global id, so a second book's entry
// moved or refused the first book's, and a taken id in the same book was 500.
TEST_F(CrossBookIdsTest, EveryBibleStoreKeepsBothBooksEntries) {
  create_books("xa", "xb");
  const struct {
    const char* route;
    const char* list;
    const char* field;  // a text that differs per book
    ordered_json (*body)(const std::string& text);
  } stores[] = {
      {"/characters", "characters", "name",
       [](const std::string& text) {
         return ordered_json{{"character_id", "char-1"}, {"name", text}, {"description", ""}};
       }},
      {"/world-settings", "world_settings", "name",
       [](const std::string& text) {
         return ordered_json{{"setting_id", "rule-1"},
                             {"name", text},
                             {"description", "d"},
                             {"setting_type", "rule"}};
       }},
      {"/locations", "locations", "name",
       [](const std::string& text) {
         return ordered_json{{"location_id", "loc-1"},
                             {"name", text},
                             {"description", ""},
                             {"location_type", "city"}};
       }},
      {"/timeline-notes", "timeline_notes", "event",
       [](const std::string& text) {
         return ordered_json{
             {"note_id", "note-1"}, {"event", text}, {"time_point", "元年"}, {"description", ""}};
       }},
      {"/style-notes", "style_notes", "content",
       [](const std::string& text) {
         return ordered_json{{"note_id", "style-1"}, {"category", "语气"}, {"content", text}};
       }},
  };
  for (const auto& store : stores) {
    SCOPED_TRACE(store.route);
    const std::string id = store.body("").begin().value().get<std::string>();
    ASSERT_EQ(call("POST", bible("xa") + store.route, store.body("甲书")).status, 200);
    auto second = call("POST", bible("xb") + store.route, store.body("乙书"));
    ASSERT_EQ(second.status, 200) << second.body.dump();
    EXPECT_EQ(entry("xa", store.list, id)[store.field], "甲书");
    EXPECT_EQ(entry("xb", store.list, id)[store.field], "乙书");
    // The same id again inside one book says so in Chinese.
    expect_refusal(call("POST", bible("xa") + store.route, store.body("重复")), 409,
                   "编号“" + id + "”在本书中已被使用，请换一个编号后再保存");
  }

  // The location map of the first book stays a whole forest.
  ASSERT_EQ(call("POST", bible("xa") + "/locations",
                 ordered_json{{"location_id", "loc-2"},
                              {"name", "内城"},
                              {"description", ""},
                              {"location_type", "city"},
                              {"parent_id", "loc-1"}})
                .status,
            200);
  auto later = call("POST", bible("xa") + "/locations",
                    ordered_json{{"location_id", "loc-3"},
                                 {"name", "外城"},
                                 {"description", ""},
                                 {"location_type", "city"}});
  EXPECT_EQ(later.status, 200) << later.body.dump();
  EXPECT_EQ(entry("xa", "locations", "loc-2")["parent_id"], "loc-1");
  EXPECT_TRUE(entry("xb", "locations", "loc-2").is_null());
}

// Fault: fact ids were global, so a second book's knowledge save rewrote the
// first book's fact and dropped its tags, attributes and chapters.
TEST_F(CrossBookIdsTest, KnowledgeFactsAndGraphRoutesKeepToTheirBook) {
  create_books("ka", "kb");
  const ordered_json mine = {{"id", "shared"},
                             {"subject", "林舟"},
                             {"predicate", "持有"},
                             {"object", "长剑"},
                             {"related_chapters", {4}},
                             {"tags", {"主线"}},
                             {"attributes", {{"强度", "高"}}}};
  const ordered_json theirs = {
      {"id", "shared"}, {"subject", "沈月"}, {"predicate", "守护"}, {"object", "玉佩"}};
  ASSERT_EQ(call("PUT", "/api/v1/novels/ka/knowledge", ordered_json{{"facts", {mine}}}).status,
            200);
  ASSERT_EQ(call("PUT", "/api/v1/novels/kb/knowledge", ordered_json{{"facts", {theirs}}}).status,
            200);

  const auto first = call("GET", "/api/v1/novels/ka/knowledge").body["facts"];
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["subject"], "林舟");
  EXPECT_EQ(first[0]["tags"], ordered_json::array({"主线"}));
  EXPECT_EQ(first[0]["attributes"]["强度"], "高");
  EXPECT_EQ(first[0]["related_chapters"], ordered_json::array({4}));
  const auto second = call("GET", "/api/v1/novels/kb/knowledge").body["facts"];
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0]["subject"], "沈月");

  // A graph route without a book in its path refuses to guess between two.
  expect_refusal(call("POST", "/api/v1/knowledge-graph/triples/shared/confirm"), 409,
                 "多本书都有编号为“shared”的三元组，请在请求中用 novel_id 指明是哪一本书的");
  ASSERT_EQ(call("POST", "/api/v1/knowledge-graph/triples/shared/confirm?novel_id=kb").status, 200);
  ASSERT_EQ(call("PATCH", "/api/v1/knowledge-graph/novels/ka/triples/shared/star",
                 ordered_json{{"starred", true}})
                .status,
            200);
  ASSERT_EQ(call("DELETE", "/api/v1/knowledge-graph/triples/shared?novel_id=kb").status, 200);
  EXPECT_EQ(call("GET", "/api/v1/novels/kb/knowledge").body["facts"], ordered_json::array());
  const auto kept = call("GET", "/api/v1/novels/ka/knowledge").body["facts"];
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["subject"], "林舟");
  EXPECT_EQ(kept[0]["tags"], ordered_json::array({"主线"}));
}

// Fault: a route that names an act, a chapter node or an element link by its
// id alone acted on whichever book held it; asking twice for the act after an
// act made a second one.
TEST_F(CrossBookIdsTest, RoutesWithoutTheBookInThePathKeepToTheNamedBook) {
  create_books("pa", "pb");
  const auto node = [](const ordered_json& body) {
    const auto answer = call("POST", "/api/v1/novels/pa/structure/nodes", body);
    EXPECT_EQ(answer.status, 200) << answer.body.dump();
    return answer.body["node"]["id"].get<std::string>();
  };
  const std::string act = node({{"node_type", "act"}, {"number", 1}, {"title", "第一幕"}});
  const std::string chapter =
      node({{"node_type", "chapter"}, {"number", 1}, {"title", "第1章"}, {"parent_id", act}});
  const std::string elements = "/api/v1/chapters/" + chapter + "/elements";
  const auto link = call(
      "POST", elements + "?novel_id=pa",
      ordered_json{
          {"element_type", "character"}, {"element_id", "林舟"}, {"relation_type", "appears"}});
  ASSERT_EQ(link.status, 200) << link.body.dump();
  const std::string link_id = link.body["data"]["id"];
  const std::string tree = "/api/v1/planning/novels/pa/structure";
  const auto tree_before = call("GET", tree).body;

  const std::string acts = "/api/v1/planning/acts/" + act;
  const struct {
    const char* method;
    std::string path;
    std::optional<ordered_json> body;
    std::string detail;
  } refused[] = {
      {"POST", acts + "/create-next?novel_id=pb", std::nullopt, "幕节点不存在"},
      {"GET", acts + "?novel_id=pb", std::nullopt, "幕不存在"},
      {"POST", acts + "/chapters/generate?novel_id=pb", ordered_json::object(),
       "幕节点不存在: " + act},
      {"POST", acts + "/chapters/confirm?novel_id=pb",
       ordered_json{{"chapters", ordered_json::array()}}, "幕节点不存在: " + act},
      {"GET", "/api/v1/planning/chapters/" + chapter + "?novel_id=pb", std::nullopt, "章节不存在"},
      {"GET", elements + "?novel_id=pb", std::nullopt, "章节不存在"},
      {"PUT", elements + "?novel_id=pb", ordered_json{{"elements", ordered_json::array()}},
       "章节不存在"},
      {"DELETE", elements + "/" + link_id + "?novel_id=pb", std::nullopt, "章节不存在"},
      {"POST", "/api/v1/knowledge-graph/chapters/" + chapter + "/infer?novel_id=pb", std::nullopt,
       "章节不存在"},
      {"GET", "/api/v1/knowledge-graph/chapters/" + chapter + "/triples?novel_id=pb", std::nullopt,
       "章节不存在"},
      {"GET", "/api/v1/beat-sheets/" + chapter + "?novel_id=pb", std::nullopt,
       "本章还没有节拍表，请先生成节拍表"},
      // A link is deleted through its own chapter only.
      {"DELETE", "/api/v1/chapters/another-chapter/elements/" + link_id, std::nullopt,
       "元素关联不存在"},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(std::string(row.method) + " " + row.path);
    expect_refusal(call(row.method, row.path, row.body), 404, row.detail);
  }
  EXPECT_EQ(call("GET", tree).body, tree_before);
  EXPECT_EQ(call("GET", elements + "?novel_id=pa").body["data"].size(), 1u);

  // The act planning stream says so in its error frame.
  httplib::Client client = backend_->client();
  const auto stream = client.Get(acts + "/chapters/stream?novel_id=pb");
  ASSERT_TRUE(stream);
  EXPECT_NE(stream->body.find("幕节点不存在: " + act), std::string::npos) << stream->body;

  // Asked twice, the next act is made once and answered both times.
  const auto first = call("POST", acts + "/create-next?novel_id=pa");
  ASSERT_EQ(first.status, 200) << first.body.dump();
  const auto again = call("POST", acts + "/create-next");
  ASSERT_EQ(again.status, 200) << again.body.dump();
  EXPECT_EQ(again.body["next_act"]["id"], first.body["next_act"]["id"]);
  EXPECT_EQ(again.body["message"], "第 2 幕已存在，请为其规划章节");
  int acts_stored = 0;
  const auto count_acts = [&](const auto& self, const ordered_json& nodes) -> void {
    for (const auto& item : nodes) {
      if (item["node_type"] == "act") ++acts_stored;
      self(self, item["children"]);
    }
  };
  count_acts(count_acts, call("GET", tree).body["data"]["nodes"]);
  EXPECT_EQ(acts_stored, 2);
}

// Fault: these inputs were answered 500 ("FOREIGN KEY constraint failed") or
// stored as given.
TEST_F(CrossBookIdsTest, InputErrorsAreTheAuthorsNotTheServers) {
  create_novel("ie");
  expect_refusal(
      call("POST", "/api/v1/novels/ie-none/manuscript/props", ordered_json{{"name", "玉佩"}}), 404,
      "小说不存在，无法为其添加道具");
  expect_refusal(call("POST", "/api/v1/novels/ie/manuscript/props", ordered_json{{"name", "   "}}),
                 422, "道具名称不能为空，请填写名称");
  expect_refusal(call("POST", "/api/v1/novels/ie/props", ordered_json{{"name", " \t"}}), 422,
                 "道具名称不能为空，请填写名称");
  expect_refusal(
      call("PUT", "/api/v1/novels/ie/chapters/7/micro-beats",
           ordered_json{{"micro_beats", ordered_json::array({{{"description", "拔剑"}}})}}),
      422, "第 7 章不存在，无法保存其微节拍，请先创建该章节");
  EXPECT_EQ(call("GET", "/api/v1/novels/ie/knowledge").body["chapters"], ordered_json::array());
}

}  // namespace
