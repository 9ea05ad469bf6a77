// Chapter element links, the inference they trigger, the knowledge-graph
// routes over the facts, and the cast network, on the real program.

#include "interfaces/api/manuscript_http_fixture.h"
#include "support/embedding_settings.h"

using nlohmann::ordered_json;

namespace {

// Drives the backend over HTTP and judges it by the JSON it answers, so stored state is seen only
// through later requests. A chapter node comes first: its id goes into the elements path, links
// are saved under it, and the facts inferred from them are read back through the graph routes.
// Other tests save facts directly and then read the cast or the semantic index. Totals are
// asserted exactly, so each test works on a novel id of its own, and moving a step changes the
// counts after it.
class KnowledgeGraphRoutesTest : public ManuscriptHttpTest {
 protected:
  // A chapter node of the novel's story structure; its id.
  static std::string chapter_node(const std::string& novel_id, int number) {
    // The number is what the by-number routes look up later, while the returned id is what the
    // elements and infer routes take.
    auto answer = call("POST", "/api/v1/novels/" + novel_id + "/structure/nodes",
                       ordered_json{{"node_type", "chapter"},
                                    {"number", number},
                                    {"title", "第" + std::to_string(number) + "章"}});
    // An ASSERT cannot be used in a function that returns a value, so a refusal is only recorded
    // here and the next line still runs.
    EXPECT_EQ(answer.status, 200) << answer.body.dump();
    return answer.body["node"]["id"].get<std::string>();
  }
  // Checks none of its arguments, which lets a test send a type or relation the server must
  // refuse.
  static ordered_json link(const std::string& type, const std::string& id,
                           const std::string& relation, const std::string& importance = "normal") {
    return ordered_json{{"element_type", type},
                        {"element_id", id},
                        {"relation_type", relation},
                        {"importance", importance}};
  }
  static std::string elements(const std::string& node) {
    return "/api/v1/chapters/" + node + "/elements";
  }
  static std::string graph(const std::string& tail) { return "/api/v1/knowledge-graph" + tail; }
};

}  // namespace

TEST_F(KnowledgeGraphRoutesTest, LinksInferEvidenceThatCanBeConfirmedAndRevoked) {
  create_novel("kg-1");
  const std::string node = chapter_node("kg-1", 1);
  // No infer call follows: the evidence read next exists because saving the links triggers the
  // inference.
  auto put = call(
      "PUT", elements(node),
      ordered_json{{"elements",
                    {link("character", "林舟", "appears", "major"),
                     link("character", "沈月", "appears"), link("location", "海港", "scene")}}});
  ASSERT_EQ(put.status, 200) << put.body.dump();
  EXPECT_EQ(put.body["data"]["updated_count"], 3);
  // The prefix takes 5 characters, so 5 + 8 = 13.
  EXPECT_EQ(put.body["data"]["elements"][0]["id"].get<std::string>().size(), 13u);  // "elem-" + 8

  auto evidence = call("GET", graph("/novels/kg-1/chapters/by-number/1/inference-evidence"));
  ASSERT_EQ(evidence.status, 200) << evidence.body.dump();
  EXPECT_EQ(evidence.body["data"]["story_node_id"], node);
  // The loop finds the fact by predicate instead of relying on the order of the list, and the
  // counter proves that the two characters gave one acquaintance, not one in each direction.
  int acquaintances = 0;
  std::string acquaintance_id;
  for (const auto& entry : evidence.body["data"]["facts"]) {
    if (entry["fact"]["predicate"] != "认识") continue;
    ++acquaintances;
    acquaintance_id = entry["fact"]["id"];
    EXPECT_DOUBLE_EQ(entry["fact"]["confidence"].get<double>(), 0.6);
    EXPECT_EQ(entry["provenance"].size(), 2u);
  }
  EXPECT_EQ(acquaintances, 1);
  EXPECT_EQ(evidence.body["data"]["facts"].size(), 3u);  // 认识 and two 到访过

  // The list reads the database: the new triples and their confidence count.
  auto listed =
      call("GET", graph("/novels/kg-1/triples?source_type=chapter_inferred&min_confidence=0.9"));
  // Three facts are stored and the 0.6 one falls under the 0.9 limit, so 3 - 1 = 2 remain.
  EXPECT_EQ(listed.body["data"]["total"], 2);
  expect_refusal(call("GET", graph("/novels/kg-1/triples?min_confidence=1.5")), 422,
                 "query.min_confidence");
  auto stats = call("GET", graph("/novels/kg-1/statistics"));
  EXPECT_EQ(stats.body["data"]["total_triples"], 3);
  EXPECT_EQ(stats.body["data"]["confidence_distribution"]["medium"], 1);

  // Inferring the chapter again merges: the count stays, 认识 rises to 0.7.
  auto again = call("POST", graph("/chapters/" + node + "/infer"));
  ASSERT_EQ(again.status, 200) << again.body.dump();
  EXPECT_EQ(again.body["data"]["inferred_triples"], 3);
  EXPECT_NE(again.body["data"]["triples"][0]["id"],
            acquaintance_id);  // each candidate has its own id
  // The answer lists candidates as just computed, at 0.6 and with new ids. The merged confidence
  // shows only when the stored triples are read, as below.
  EXPECT_DOUBLE_EQ(again.body["data"]["triples"][0]["confidence"].get<double>(), 0.6);
  auto of_chapter = call("GET", graph("/chapters/" + node + "/triples"));
  EXPECT_EQ(of_chapter.body["data"]["total"], 3);
  for (const auto& triple : of_chapter.body["data"]["triples"]) {
    if (triple["predicate"] == "认识") {
      EXPECT_DOUBLE_EQ(triple["confidence"].get<double>(), 0.7);
    }
  }
  auto whole = call("POST", graph("/novels/kg-1/infer"));
  // Both sides are ordered_json, whose objects compare as sequences, so the key order of the
  // answer is checked as well as its values. The 3 counts candidates again, not new rows.
  EXPECT_EQ(whole.body["data"],
            (ordered_json{{"total_chapters", 1}, {"inferred_triples", 3}, {"updated_triples", 0}}));

  // Star, confirm, then a chapter revoke keeps only the confirmed one.
  auto star = call("PATCH", graph("/novels/kg-1/triples/" + acquaintance_id + "/star"),
                   ordered_json{{"starred", true}});
  EXPECT_EQ(star.body,
            (ordered_json{{"success", true}, {"triple_id", acquaintance_id}, {"starred", true}}));
  expect_refusal(call("PATCH", graph("/novels/kg-1/triples/" + acquaintance_id + "/star"),
                      ordered_json{{"starred", "yes"}}),
                 422, "body.starred");
  // The body is valid here, so the 404 can only be about the unknown id.
  expect_refusal(
      call("PATCH", graph("/novels/kg-1/triples/none/star"), ordered_json{{"starred", false}}), 404,
      "三元组不存在");
  // Confirming turns the fact into a manual one at full confidence. Both following steps depend on
  // it: the single delete is refused because the source is no longer chapter_inferred, and the
  // chapter revoke leaves the fact in place.
  auto confirmed = call("POST", graph("/triples/" + acquaintance_id + "/confirm"));
  EXPECT_EQ(confirmed.body["data"]["source_type"], "manual");
  EXPECT_DOUBLE_EQ(confirmed.body["data"]["confidence"].get<double>(), 1.0);
  expect_refusal(call("DELETE", graph("/novels/kg-1/inferred-triples/" + acquaintance_id)), 400,
                 "只能撤销 chapter_inferred 来源的推断三元组");

  auto revoked = call("DELETE", graph("/novels/kg-1/chapters/by-number/1/inference"));
  ASSERT_EQ(revoked.status, 200) << revoked.body.dump();
  // All three facts lose their provenance from this chapter, but only the two still inferred are
  // deleted: 3 - 2 = 1 is left for the list below.
  EXPECT_EQ(revoked.body["data"]["removed_provenance_triples"], 3);
  EXPECT_EQ(revoked.body["data"]["deleted_inferred_facts"], 2);
  EXPECT_EQ(call("GET", graph("/novels/kg-1/triples")).body["data"]["total"], 1);

  // Chapter 7 has no node. Revoking needs one and answers 404, while reading the evidence of the
  // same chapter, further down, answers with a null node and no facts.
  expect_refusal(call("DELETE", graph("/novels/kg-1/chapters/by-number/7/inference")), 404,
                 "未找到故事结构章节节点，无法按章撤销推断");
  // Zero is refused as a path value, with 422, and not looked up as a missing chapter.
  expect_refusal(call("GET", graph("/novels/kg-1/chapters/by-number/0/inference-evidence")), 422,
                 "path.chapter_number");
  auto none = call("GET", graph("/novels/kg-1/chapters/by-number/7/inference-evidence"));
  EXPECT_EQ(none.body["data"]["story_node_id"], nullptr);
  EXPECT_EQ(none.body["data"]["facts"], ordered_json::array());
}

TEST_F(KnowledgeGraphRoutesTest, LinkRefusalsChangeNothing) {
  create_novel("kg-2");
  const std::string node = chapter_node("kg-2", 1);
  auto added = call("POST", elements(node), link("character", "顾川", "appears"));
  ASSERT_EQ(added.status, 200) << added.body.dump();
  expect_refusal(call("POST", elements(node), link("character", "顾川", "appears")), 400,
                 "该元素关联已存在");
  // Same element, other relation: accepted, so the relation type is part of what makes a link a
  // duplicate.
  EXPECT_EQ(call("POST", elements(node), link("character", "顾川", "mentioned")).status, 200);
  // A value outside its set is the request's mistake, named with its field.
  expect_refusal(call("POST", elements(node), link("prop", "玉佩", "uses")), 422,
                 "body.element_type");

  // One bad link in a batch: nothing changes.
  auto batch =
      call("PUT", elements(node),
           ordered_json{{"elements",
                         {link("character", "沈月", "appears"), link("character", "x", "hides")}}});
  // The index counts from zero, so 1 names the second link. The first is valid and must not be
  // saved either.
  expect_refusal(batch, 422, "body.elements.1.relation_type");
  // The two links are the "appears" and "mentioned" ones added singly above.
  EXPECT_EQ(call("GET", elements(node)).body["data"].size(), 2u);

  const std::string link_id = added.body["data"]["id"];
  expect_refusal(call("DELETE", elements(node) + "/elem-missing"), 404, "元素关联不存在");
  auto deleted = call("DELETE", elements(node) + "/" + link_id);
  EXPECT_EQ(deleted.body, (ordered_json{{"success", true}, {"message", "删除成功"}}));
  // Deleting twice proves that the first call removed the link and did not merely report success.
  expect_refusal(call("DELETE", elements(node) + "/" + link_id), 404, "元素关联不存在");

  // The "appears" link is gone by now, so this one appearance rests on the "mentioned" link.
  auto chapters = call("GET", "/api/v1/chapters/elements/character/顾川/chapters");
  EXPECT_EQ(chapters.body["data"]["appearance_count"], 1);

  // Without an embedding key the built-in embedder stands in, so a keyless
  // book is indexed rather than refused.
  auto index = call("POST", graph("/novels/kg-2/index"));
  EXPECT_EQ(index.status, 200) << index.body.dump();
}

TEST_F(KnowledgeGraphRoutesTest, CastIsDrawnFromFactsEvenWithASelfRelation) {
  create_novel("kg-cast");
  // c1 describes a character, c2 joins two of them, and c3 has the same subject and object.
  ordered_json facts = ordered_json::array(
      {{{"id", "c1"}, {"subject", "林舟"}, {"predicate", "是"}, {"object", "主角"}},
       {{"id", "c2"}, {"subject", "林舟"}, {"predicate", "朋友"}, {"object", "沈月"}},
       {{"id", "c3"}, {"subject", "沈月"}, {"predicate", "认识"}, {"object", "沈月"}}});
  ASSERT_EQ(call("PUT", "/api/v1/novels/kg-cast/knowledge", ordered_json{{"facts", facts}}).status,
            200);

  auto cast = call("GET", "/api/v1/novels/kg-cast/cast");
  ASSERT_EQ(cast.status, 200) << cast.body.dump();
  EXPECT_EQ(cast.body["version"], 2);
  // Only 林舟 and 沈月 count as characters: the object of c1, 主角, does not become a third. The self
  // relation c3 adds no edge, which leaves c2 as the single relationship.
  EXPECT_EQ(cast.body["characters"].size(), 2u);
  ASSERT_EQ(cast.body["relationships"].size(), 1u);
  EXPECT_EQ(cast.body["relationships"][0]["label"], "朋友");

  auto found = call("GET", "/api/v1/novels/kg-cast/cast/search?q=%E4%B8%BB%E8%A7%92");  // 主角
  // The query is no character's name. It occurs only as the object of c1, so the search reaches a
  // character through the facts about it.
  ASSERT_EQ(found.body["characters"].size(), 1u);
  EXPECT_EQ(found.body["characters"][0]["name"], "林舟");
  EXPECT_EQ(call("GET", "/api/v1/novels/kg-cast/cast/search").status, 422);
  EXPECT_EQ(call("GET", "/api/v1/novels/kg-cast/cast/coverage").body["chapter_files_scanned"], 0);

  auto profile = call("GET", "/api/v1/novels/kg-cast/characters/char_1/narrative-profile");
  EXPECT_EQ(profile.status, 200) << profile.body.dump();
  // No fact mentions char_1, yet the profile answers 200 and uses the id as the name.
  EXPECT_EQ(profile.body["name"], "char_1");
  EXPECT_EQ(call("GET", "/api/v1/novels/kg-cast/chapters/0/memory-candidates").status, 422);
}

// With an embedding service the index answers, and a deleted triple never
// comes back from a semantic search.
TEST_F(KnowledgeGraphRoutesTest, IndexedTripleLeavesTheSearchWhenDeleted) {
  // Set before any fact is saved, so that facts and query are embedded by the same model.
  ASSERT_EQ(call("PUT", "/api/v1/settings/embedding/", embedding_settings("local")).status, 200);
  create_novel("kg-vec");
  ordered_json facts = ordered_json::array(
      {{{"id", "v1"}, {"subject", "林远"}, {"predicate", "拥有"}, {"object", "青锋剑"}},
       {{"id", "v2"}, {"subject", "沈月"}, {"predicate", "住在"}, {"object", "江城"}}});
  ASSERT_EQ(call("PUT", "/api/v1/novels/kg-vec/knowledge", ordered_json{{"facts", facts}}).status,
            200);

  auto indexed = call("POST", graph("/novels/kg-vec/index"));
  ASSERT_EQ(indexed.status, 200) << indexed.body.dump();
  EXPECT_EQ(indexed.body["data"]["indexed_count"], 2);

  // The query is v1's wording, percent-encoded. With min_score=0 the weaker match is returned too,
  // which the count of two needs.
  const std::string search = graph(
      "/novels/kg-vec/"
      "search?query=%E6%9E%97%E8%BF%9C%E6%8B%A5%E6%9C%89%E9%9D%92%E9%94%8B%E5%89%91&min_score=0");
  auto found = call("POST", search);
  ASSERT_EQ(found.status, 200) << found.body.dump();
  ASSERT_EQ(found.body["data"]["results"].size(), 2u);
  // Whichever triple ranks first is the one deleted, so the test does not depend on the ranking.
  const std::string top = found.body["data"]["results"][0]["id"];

  ASSERT_EQ(call("DELETE", graph("/triples/" + top)).status, 200);
  auto after = call("POST", search);
  // Exactly one result must remain: an empty list would also lack the deleted id, but would mean
  // that the other triple was lost.
  ASSERT_EQ(after.body["data"]["results"].size(), 1u) << after.body.dump();
  EXPECT_NE(after.body["data"]["results"][0]["id"], top);
}
