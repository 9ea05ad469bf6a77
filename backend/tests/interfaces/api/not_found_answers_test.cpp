// A book, chapter or record that does not exist is answered alike on every
// route of the real program: 404, the error envelope with code "NOT_FOUND",
// and the route's own Chinese text as both message and detail. The routes
// raise the domain's "not found" and one mapping answers it, so a route
// whose lookup fails inside a wrapper that turns other failures into 500
// (or 422) must still answer 404 with its text.
#include "infrastructure/persistence/database/database_connection.h"
#include "interfaces/api/manuscript_http_fixture.h"

#include <filesystem>
#include <string>

using nlohmann::ordered_json;

namespace {

class NotFoundAnswersTest : public ManuscriptHttpTest {
 protected:
  static void SetUpTestSuite() {
    ManuscriptHttpTest::SetUpTestSuite();
    create_novel("nf");
    add_chapter("nf", 1, "正文");
    // Another book, with a chapter and a story bible of its own.
    create_novel("nf-other");
    add_chapter("nf-other", 1, "正文");
    ASSERT_EQ(call("POST", "/api/v1/bible/novels/nf-other/bible",
                   ordered_json{{"bible_id", "nf-other-bible"}, {"novel_id", "nf-other"}})
                  .status,
              201);
  }

  // The rows of every table of the program's database file: a refused
  // request stores nothing, not even for a book of its own.
  static long long stored_rows() {
    vellumor::persistence::DatabaseConnection db((backend_->data_dir() / "vellumor.db").string(),
                                                 std::filesystem::path(VELLUMOR_SOURCE_DIR) /
                                                     "backend" / "infrastructure" / "persistence" /
                                                     "database");
    long long rows = 0;
    for (const auto& table : db.fetch_all("SELECT name FROM sqlite_master WHERE type = 'table'")) {
      const std::string name = table["name"].get<std::string>();
      rows += db.fetch_one("SELECT COUNT(*) AS n FROM \"" + name + "\"")->at("n").get<long long>();
    }
    return rows;
  }
};

TEST_F(NotFoundAnswersTest, EachUnknownBookChapterOrRecordIsNotFoundWithTheRoutesText) {
  const ordered_json none = ordered_json::object();
  const struct {
    const char* method;
    std::string path;
    ordered_json body;
    std::string detail;
  } routes[] = {
      // Books.
      {"GET", "/api/stats/book/ghost", nullptr, "小说不存在: ghost"},
      {"GET", "/api/v1/export/novel/ghost?format=markdown", nullptr, "小说不存在: ghost"},
      {"GET", "/api/v1/autopilot/ghost/status", nullptr, "小说不存在"},
      {"POST", "/api/v1/autopilot/ghost/stop", nullptr, "小说不存在"},
      {"PUT",
       "/api/v1/novels/ghost/knowledge",
       {{"facts", ordered_json::array()}},
       "小说不存在，无法保存其知识库"},
      {"POST",
       "/api/v1/novels/ghost/manuscript/props",
       {{"name", "玉佩"}},
       "小说不存在，无法为其添加道具"},
      {"GET", "/api/v1/novels/ghost/foreshadow-ledger/nope", nullptr,
       "小说“ghost”不存在，可能已被删除，请刷新后重试"},
      {"GET", "/api/v1/novels/nf/sandbox/character/c9/anchor", nullptr,
       "小说“nf”还没有故事圣经，请先创建或生成故事圣经后再试"},
      {"PATCH", "/api/v1/novels/nf/sandbox/character/c9/anchor", none,
       "小说“nf”还没有故事圣经，请先创建或生成故事圣经后再试"},
      {"GET", "/api/v1/novels/nf/plot-arc", nullptr, "小说“nf”还没有情节弧，请先创建情节弧后再试"},
      // The worldbuilding read answered a blank record for a book that does
      // not exist; the bible's reads have always answered it so.
      {"GET", "/api/v1/novels/ghost/worldbuilding", nullptr,
       "小说“ghost”不存在，可能已被删除，请刷新后重试"},
      {"POST", "/api/v1/novels/ghost/worldbuilding", nullptr,
       "小说“ghost”不存在，可能已被删除，请刷新后重试"},
      {"PUT",
       "/api/v1/novels/ghost/worldbuilding",
       {{"society", {{"politics", "三国鼎立"}}}},
       "小说“ghost”不存在，可能已被删除，请刷新后重试"},
      {"GET", "/api/v1/bible/novels/ghost/bible", nullptr,
       "小说“ghost”不存在，可能已被删除，请刷新后重试"},
      {"GET", "/api/v1/bible/novels/ghost/bible/characters", nullptr,
       "小说“ghost”不存在，可能已被删除，请刷新后重试"},
      // Chapters, the texts naming the chapter as each route always has.
      {"GET", "/api/v1/novels/nf/chapters/9", nullptr,
       "章节“nf/chapter-9”不存在，可能已被删除，请刷新后重试"},
      {"POST", "/api/v1/novels/nf/chapters/9/review-ai", none,
       "章节“nf/chapter-9”不存在，可能已被删除，请刷新后重试"},
      {"POST", "/api/v1/novels/nf/chapters/9/drafts", none, "章节 9 不存在"},
      {"GET", "/api/stats/book/nf/chapter/9", nullptr, "书“nf”中没有章节“9”，请刷新统计页后再试"},
      {"GET", "/api/v1/export/chapter/x?novel_id=nf&chapter_number=9", nullptr,
       "章节不存在: 小说=nf, 编号=9"},
      {"GET", "/api/v1/export/chapter/nope?format=markdown", nullptr, "章节不存在: nope"},
      {"GET", "/api/v1/reader/novels/nf/chapters/9/simulation", nullptr,
       "第9章尚无读者模拟记录，请先调用 POST 接口分析"},
      {"GET", "/api/v1/anti-ai/audits/nf/9", nullptr, "未找到该章节的审计结果"},
      {"GET", "/api/v1/novels/nf/evolution/snapshots/9", nullptr,
       "本章还没有故事演进快照，暂无可显示的内容：写入本章正文后稍后再来查看"},
      {"DELETE", "/api/v1/knowledge-graph/novels/nf/chapters/by-number/9/inference", nullptr,
       "未找到故事结构章节节点，无法按章撤销推断"},
      {"GET", "/api/v1/planning/chapters/nope", nullptr, "章节不存在"},
      {"GET", "/api/v1/beat-sheets/nope", nullptr, "本章还没有节拍表，请先生成节拍表"},
      // A beat sheet was generated and stored for an id that is no chapter,
      // or for another book's chapter asked from this book's page.
      {"POST",
       "/api/v1/beat-sheets/generate",
       {{"chapter_id", "nope"}, {"outline", "夜渡"}},
       "章节“nope”不存在，可能已被删除，请刷新后重试"},
      {"POST",
       "/api/v1/beat-sheets/generate?novel_id=nf",
       {{"chapter_id", "nf-other-c1"}, {"outline", "夜渡"}},
       "章节“nf-other-c1”不存在，可能已被删除，请刷新后重试"},
      // Records of a book.
      {"DELETE", "/api/v1/novels/nf/structure/nodes/nope", nullptr,
       "结构节点不存在，可能已被删除，请刷新结构树后重试"},
      {"DELETE", "/api/v1/novels/nf/storylines/nope", nullptr,
       "故事线“nope”不存在，可能已被删除，请刷新后重试"},
      {"PUT",
       "/api/v1/novels/nf/storylines/nope",
       {{"name", "x"}},
       "故事线“nope”不存在，可能已被删除，请刷新后重试"},
      {"DELETE", "/api/v1/novels/nf/confluence-points/nope", nullptr,
       "汇合点不存在，可能已被删除，请刷新后重试"},
      {"GET", "/api/v1/novels/nf/snapshots/nope", nullptr,
       "快照“nope”不存在，可能已被删除，请刷新后重试"},
      {"DELETE", "/api/v1/novels/nf/snapshots/nope", nullptr,
       "快照“nope”不存在，可能已被删除，请刷新后重试"},
      {"GET", "/api/v1/novels/nf/worldline/checkpoints/nope", nullptr,
       "检查点“nope”不存在，可能已被删除，请刷新后重试"},
      {"GET", "/api/v1/novels/nf/props/nope", nullptr,
       "道具“nope”不存在，可能已被删除，请刷新后重试"},
      {"PATCH", "/api/v1/novels/nf/manuscript/props/nope", none, "道具不存在"},
      {"DELETE", "/api/v1/novels/nf/manuscript/props/nope", nullptr, "道具不存在"},
      {"GET", "/api/v1/novels/nf/foreshadow-ledger/nope", nullptr,
       "潜台词条目“nope”不存在，可能已被删除，请刷新后重试"},
      {"POST",
       "/api/v1/novels/nf/evolution/conflicts/nope/resolve",
       {{"resolution_status", "resolved"}},
       "冲突“nope”不存在，可能已被删除，请刷新后重试"},
      // The character routes said this in English.
      {"GET", "/api/v1/novels/nf/character-psyches/无名", nullptr,
       "故事圣经里没有角色“无名”，请先在「作品设定」中添加该角色，或检查名字是否写错"},
      {"POST", "/api/v1/novels/nf-other/character-psyches/无名/extract", nullptr,
       "故事圣经里没有角色“无名”，请先在「作品设定」中添加该角色，或检查名字是否写错"},
      {"GET", "/api/v1/planning/acts/nope", nullptr, "幕不存在"},
      {"POST", "/api/v1/planning/acts/nope/create-next", nullptr, "幕节点不存在"},
      {"POST", "/api/v1/knowledge-graph/triples/nope/confirm", none, "三元组不存在"},
      {"DELETE", "/api/v1/knowledge-graph/triples/nope", nullptr, "三元组不存在"},
      {"POST", "/api/v1/dag/nf/nodes/nope/toggle", none, "节点 'nope' 不存在"},
      {"GET", "/api/v1/dag/nf/nodes/nope/prompt-live", nullptr, "节点 nope 不存在"},
      // Records outside a book.
      {"GET", "/api/v1/dag/registry/types/nope", nullptr, "节点类型 'nope' 未注册"},
      {"GET", "/api/v1/llm-control/prompts/nope", nullptr,
       "提示词节点“nope”不存在，可能已被删除，请刷新后重试"},
      {"GET", "/api/v1/llm-control/prompts/nope/versions", nullptr,
       "提示词节点“nope”不存在，可能已被删除，请刷新后重试"},
      {"POST",
       "/api/v1/llm-control/prompts/nope/render",
       {{"variables", none}},
       "提示词节点“nope”不存在，可能已被删除，请刷新后重试"},
      {"GET", "/api/v1/llm-control/prompts/versions/nope", nullptr,
       "提示词版本“nope”不存在，可能已被删除，请刷新后重试"},
      {"DELETE", "/api/v1/llm-control/prompts/nodes/nope", nullptr,
       "提示词节点不存在，可能已被删除，请刷新列表后重试"},
      {"DELETE", "/api/v1/settings/llm-configs/nope", nullptr,
       "模型配置不存在，可能已被删除，请刷新配置列表后重试"},
  };
  // The prompt library and the model settings seed their defaults on their
  // first read, books or not; read once so the count holds what requests store.
  ASSERT_EQ(call("GET", "/api/v1/llm-control/prompts").status, 200);
  ASSERT_EQ(call("GET", "/api/v1/settings/llm-configs/").status, 200);
  const long long rows_before = stored_rows();
  for (const auto& route : routes) {
    SCOPED_TRACE(std::string(route.method) + " " + route.path);
    const auto answer = route.body.is_null() ? call(route.method, route.path)
                                             : call(route.method, route.path, route.body);
    EXPECT_EQ(answer.status, 404) << answer.body.dump().substr(0, 300);
    EXPECT_EQ(answer.body["success"], false);
    EXPECT_EQ(answer.body["code"], "NOT_FOUND");
    EXPECT_EQ(answer.body["detail"], route.detail);
    EXPECT_EQ(answer.body["message"], route.detail);
    EXPECT_TRUE(answer.body["details"].is_null());
  }
  EXPECT_EQ(stored_rows(), rows_before);
}

}  // namespace
