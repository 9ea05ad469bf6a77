// Story setup routes on the real program: input the stores would refuse is
// answered as the author's mistake (404, 422) instead of a storage error,
// and a bible generation leaves the author's premise lock alone.

#include <sstream>

#include "interfaces/api/manuscript_http_fixture.h"

using nlohmann::ordered_json;

namespace {

class StorySetupGuardsTest : public ManuscriptHttpTest {};

constexpr const char* kSettingTypeMessage =
    "Value error, 设定类型只能是 item（物品）、rule（规则）或 location（地点），请改用其中之一";

}  // namespace

TEST_F(StorySetupGuardsTest, AMissingNovelIsNotFoundBeforeAnythingIsStored) {
  // The story-node store refused these writes with "FOREIGN KEY constraint
  // failed", answered 500.
  const ordered_json one_act = ordered_json::array(
      {{{"title", "第一部"},
        {"volumes", {{{"title", "第一卷"}, {"acts", {{{"title", "幕一"}}}}}}}}});
  struct Case {
    const char* method;
    std::string path;
    ordered_json body;
  };
  const std::vector<Case> cases = {
      {"POST",
       "/api/v1/novels/ghost/structure/nodes",
       {{"node_type", "part"}, {"number", 1}, {"title", "第一部"}}},
      {"POST", "/api/v1/novels/ghost/structure/create-default", {{"total_chapters", 30}}},
      {"POST", "/api/v1/planning/novels/ghost/macro/confirm", {{"structure", one_act}}},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.path);
    expect_refusal(call(item.method, item.path, item.body), 404, "小说不存在: ghost");
  }
  EXPECT_EQ(call("GET", "/api/v1/novels/ghost/structure").body["tree"]["nodes"],
            ordered_json::array());
}

TEST_F(StorySetupGuardsTest, AWorldSettingOfAnotherKindIsAnInputError) {
  // A setting type outside item, rule and location was refused by the
  // entity after the request was taken and answered 500.
  create_novel("wt-kind");
  const std::string base = "/api/v1/bible/novels/wt-kind/bible";
  ASSERT_EQ(call("GET", base).status, 200);
  const auto added = call("POST", base + "/world-settings",
                          ordered_json{{"setting_id", "w1"},
                                       {"name", "玄天宗"},
                                       {"description", "正道魁首"},
                                       {"setting_type", "faction"}});
  ASSERT_EQ(added.status, 422) << added.body.dump();
  EXPECT_EQ(added.body["details"][0]["field"], "body.setting_type");
  EXPECT_EQ(added.body["details"][0]["message"], kSettingTypeMessage);

  const ordered_json bulk = {{"world_settings",
                              {{{"id", "w1"},
                                {"name", "玄天宗"},
                                {"description", "正道魁首"},
                                {"setting_type", "faction"}}}}};
  const auto saved = call("PUT", base, bulk);
  ASSERT_EQ(saved.status, 422) << saved.body.dump();
  EXPECT_EQ(saved.body["details"][0]["field"], "body.world_settings.0.setting_type");
  EXPECT_EQ(call("GET", base).body["world_settings"], ordered_json::array());

  // The three kinds still go in.
  const auto rule = call("POST", base + "/world-settings",
                         ordered_json{{"setting_id", "w2"},
                                      {"name", "灵根"},
                                      {"description", "决定修行上限"},
                                      {"setting_type", "rule"}});
  EXPECT_EQ(rule.status, 200) << rule.body.dump();
}

TEST_F(StorySetupGuardsTest, ABibleGenerationKeepsTheAuthorsPremiseLock) {
  // The stream's last step replaced the premise lock the author had written
  // (without a key, with the mock's placeholder).
  create_novel("wt-lock", ordered_json{{"premise", "少年渡海寻师"}});
  const std::string knowledge = "/api/v1/novels/wt-lock/knowledge";
  ASSERT_EQ(call("PUT", knowledge, ordered_json{{"premise_lock", "作者的梗概：师门覆灭，少年渡海"}})
                .status,
            200);

  httplib::Client client = backend_->client();
  client.set_read_timeout(120, 0);
  const auto streamed =
      client.Post("/api/v1/bible/novels/wt-lock/generate-stream?stage=all", "", "application/json");
  ASSERT_TRUE(streamed);
  ASSERT_NE(streamed->body.find("event: done"), std::string::npos) << streamed->body.substr(0, 500);
  EXPECT_EQ(call("GET", knowledge).body["premise_lock"], "作者的梗概：师门覆灭，少年渡海");
}

TEST_F(StorySetupGuardsTest, AChapterNumberBeyondTheIntegerRangeIsAnInputError) {
  // Such a number was taken and stored wrapped around into another chapter's
  // number (99999999999 became chapter 1215752191).
  create_novel("wt-range");
  const std::string knowledge = "/api/v1/novels/wt-range/knowledge";
  struct Case {
    ordered_json body;
    std::string field;
  };
  const std::vector<Case> cases = {
      {{{"chapters", {{{"chapter_id", 99999999999LL}, {"summary", "x"}}}}},
       "body.chapters.0.chapter_id"},
      {{{"facts", {{{"id", "f1"}, {"chapter_id", 3000000000LL}}}}}, "body.facts.0.chapter_id"},
      {{{"facts", {{{"id", "f1"}, {"first_appearance", 3000000000LL}}}}},
       "body.facts.0.first_appearance"},
      {{{"facts", {{{"id", "f1"}, {"related_chapters", {2, 3000000000LL}}}}}},
       "body.facts.0.related_chapters.1"},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.field);
    expect_refusal(call("PUT", knowledge, item.body), 422, item.field);
  }
  const auto stored = call("GET", knowledge).body;
  EXPECT_EQ(stored["chapters"], ordered_json::array());
  EXPECT_EQ(stored["facts"], ordered_json::array());
  // The largest chapter number still goes in.
  EXPECT_EQ(call("PUT", knowledge,
                 ordered_json{{"chapters", {{{"chapter_id", 2147483647}, {"summary", "x"}}}}})
                .status,
            200);
}
