/*
 * Exercises a novel's knowledge document over HTTP: replacing it whole, reading it back, searching
 * its facts by text, and refusing bad input. A PUT answer reflects what was sent, while a later
 * GET shows what was stored, so the tests compare the two where they differ. The last test reaches
 * the same document from another side, through chapter micro-beats written by several threads at
 * once.
 */
#include <thread>
#include <vector>

#include "interfaces/api/manuscript_http_fixture.h"

using nlohmann::ordered_json;

namespace {

class KnowledgeRoutesTest : public ManuscriptHttpTest {
 protected:
  static std::string base(const std::string& novel_id) {
    return "/api/v1/novels/" + novel_id + "/knowledge";
  }
  // Without a source the field is left out altogether, not sent as null. The replace test relies
  // on this: m1 has no source_type, i1 is chapter_inferred, and only i1 outlives an empty replace.
  static ordered_json fact(const std::string& id, const std::string& subject,
                           const std::string& object, const char* source = nullptr) {
    ordered_json map = {
        {"id", id}, {"subject", subject}, {"predicate", "持有"}, {"object", object}};
    if (source != nullptr) map["source_type"] = source;
    return map;
  }
  // Joins the ids in the order given, as in "m1,i1", so one comparison checks both membership and
  // order. No facts give an empty string.
  static std::string fact_ids(const ordered_json& knowledge) {
    std::string ids;
    for (const auto& item : knowledge["facts"])
      ids += (ids.empty() ? "" : ",") + item["id"].get<std::string>();
    return ids;
  }
};

}  // namespace

TEST_F(KnowledgeRoutesTest, NovelWithoutKnowledgeReadsEmpty) {
  // This novel is never created: reading answers 200 with an empty document, though saving to a
  // missing novel is a 404.
  auto answer = call("GET", base("kn-empty"));
  ASSERT_EQ(answer.status, 200);
  // Converting to plain json sorts the keys, so this comparison ignores the order in which the
  // server writes them.
  EXPECT_EQ(nlohmann::json(answer.body), (nlohmann::json{{"version", 1},
                                                         {"premise_lock", ""},
                                                         {"chapters", nlohmann::json::array()},
                                                         {"facts", nlohmann::json::array()}}));
}

TEST_F(KnowledgeRoutesTest, ReplaceKeepsInferredFactsAndNextReadSeesIt) {
  create_novel("kn-put");
  ordered_json manual = fact("m1", "林舟", "长剑");
  manual["attributes"] = {{"年龄", 17}};
  // Provenance sent by a client is dropped: the answer below holds an empty array.
  manual["provenance"] = ordered_json::array({{{"id", "ignored"}}});
  ordered_json body = {
      {"version", 5},
      {"premise_lock", "少年渡海"},
      {"chapters", ordered_json::array({{{"chapter_id", 1}, {"summary", "启程"}}})},
      {"facts", ordered_json::array({manual, fact("i1", "沈月", "玉佩", "chapter_inferred")})}};
  auto put = call("PUT", base("kn-put"), body);
  ASSERT_EQ(put.status, 200) << put.body.dump();
  EXPECT_EQ(put.body["version"], 5);
  EXPECT_EQ(put.body["facts"][0]["provenance"], ordered_json::array());

  auto read = call("GET", base("kn-put"));
  // The PUT answer repeated the 5 that was sent, but the stored document reads as version 1.
  EXPECT_EQ(read.body["version"], 1);
  EXPECT_EQ(read.body["premise_lock"], "少年渡海");
  EXPECT_EQ(read.body["chapters"][0]["summary"], "启程");
  // The number 17 went in and the text "17" comes out, so attribute values are read back as
  // strings.
  EXPECT_EQ(read.body["facts"][0]["attributes"]["年龄"], "17");
  EXPECT_EQ(fact_ids(read.body), "m1,i1");

  put = call("PUT", base("kn-put"), ordered_json{{"facts", ordered_json::array()}});
  // The answer lists only the facts sent, none here. The inferred fact that survived appears in
  // the read that follows.
  EXPECT_EQ(fact_ids(put.body), "");
  read = call("GET", base("kn-put"));
  EXPECT_EQ(fact_ids(read.body), "i1");
  // The body left chapters out, and that empties them: a replace does not keep omitted parts.
  EXPECT_EQ(read.body["chapters"], ordered_json::array());
}

TEST_F(KnowledgeRoutesTest, ReplaceForAMissingNovelAnswers404AndChangesNothing) {
  // A novel that does not exist failed the store's keys: 500 "FOREIGN KEY
  // constraint failed" instead of saying the novel is missing.
  auto put = call("PUT", base("kn-missing-novel"),
                  ordered_json{{"facts", ordered_json::array({fact("x", "a", "b")})}});
  expect_refusal(put, 404, "小说不存在，无法保存其知识库");
  EXPECT_EQ(call("GET", base("kn-missing-novel")).body["facts"], ordered_json::array());
}

TEST_F(KnowledgeRoutesTest, SearchScoresTextMatches) {
  create_novel("kn-search");
  ASSERT_EQ(call("PUT", base("kn-search"),
                 ordered_json{{"facts", ordered_json::array({fact("f1", "海港", "渔船"),
                                                             fact("f2", "林舟", "林舟的剑")})}})
                .status,
            200);
  auto hits = call("GET", base("kn-search") + "/search?q=%E6%9E%97%E8%88%9F").body["hits"];  // 林舟
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["id"], "f2");
  // Subject, predicate and object are joined without separators: 林舟 + 持有 + 林舟的剑.
  EXPECT_EQ(hits[0]["text"], "林舟持有林舟的剑");
  EXPECT_DOUBLE_EQ(hits[0]["meta"]["score"].get<double>(), 2.0);
  EXPECT_EQ(hits[0]["meta"]["match_type"], "text");

  // An empty q is accepted, unlike a missing one, and k=1 cuts the two facts to one.
  hits = call("GET", base("kn-search") + "/search?q=&k=1").body["hits"];
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_DOUBLE_EQ(hits[0]["meta"]["score"].get<double>(), 2.8);
  EXPECT_EQ(hits[0]["id"], "f1");  // ties keep the facts' order
}

TEST_F(KnowledgeRoutesTest, RefusesInvalidInputWith422) {
  const char* bad_queries[] = {"/search", "/search?q=a&k=0", "/search?q=a&k=51"};
  for (const char* query : bad_queries) {
    SCOPED_TRACE(query);
    EXPECT_EQ(call("GET", base("kn-bad") + query).status, 422);
  }
  const ordered_json bad_bodies[] = {
      {{"chapters", ordered_json::array({{{"summary", "无章号"}}})}},
      {{"facts", ordered_json::array({{{"subject", "无编号"}}})}},
      // A blank fact id makes a fact no later save can reach.
      {{"facts", ordered_json::array({fact("  ", "林舟", "长剑")})}},
  };
  for (const auto& body : bad_bodies) {
    SCOPED_TRACE(body.dump());
    // kn-bad is never created, so a 422 in place of a 404 shows that the body is checked before
    // the novel is looked up.
    EXPECT_EQ(call("PUT", base("kn-bad"), body).status, 422);
  }
}

TEST_F(KnowledgeRoutesTest, ConcurrentSummaryUpsertsAreAllKept) {
  // The summary upserts were a read-modify-write without a lock: two at once
  // could drop each other's chapter.
  create_novel("kn-race");
  for (int chapter = 1; chapter <= 8; ++chapter) add_chapter("kn-race", chapter, "正文");
  std::vector<std::thread> writers;
  for (int chapter = 1; chapter <= 8; ++chapter) {
    // The chapter is captured by value, because the loop changes its variable while earlier
    // threads may still be running.
    writers.emplace_back([chapter] {
      auto answer =
          call("PUT", "/api/v1/novels/kn-race/chapters/" + std::to_string(chapter) + "/micro-beats",
               ordered_json{{"micro_beats", ordered_json::array({{{"description", "节拍"}}})}});
      EXPECT_EQ(answer.status, 200) << answer.body.dump();
    });
  }
  // Joining comes before the read so that all eight writes have been answered, and a thread
  // destroyed while still joinable would end the process.
  for (auto& writer : writers) writer.join();
  auto read = call("GET", base("kn-race"));
  // Stops the test if a chapter was lost, since index 7 below needs all eight entries.
  ASSERT_EQ(read.body["chapters"].size(), 8u);
  EXPECT_EQ(read.body["chapters"][7]["micro_beats"][0]["description"], "节拍");
  EXPECT_EQ(read.body["chapters"][7]["sync_status"], "draft");
}
