// The cast network derived from knowledge facts, its search, cache and
// coverage of the stored chapters.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "application/cast/cast_service.h"

namespace vellumor::application {
namespace {

using domain::knowledge::KnowledgeTriple;

// Builds a fact whose id is its three texts joined, so different facts get different ids. A null
// entity type or importance leaves the field unset, which is not the same as setting it to an
// empty text.
KnowledgeTriple fact(const std::string& subject, const std::string& predicate,
                     const std::string& object, const char* entity_type = nullptr,
                     const char* importance = nullptr) {
  KnowledgeTriple triple;
  triple.id = subject + predicate + object;
  triple.subject = subject;
  triple.predicate = predicate;
  triple.object = object;
  if (entity_type) triple.entity_type = entity_type;
  if (importance) triple.importance = importance;
  return triple;
}

// "name[role|traits]" per character and "source>target:label" per edge.
std::string describe(const CastGraphDTO& graph) {
  std::string out;
  for (const auto& character : graph.characters) {
    out += character.name + "[" + character.role + "|" + character.traits + "] ";
  }
  // Edges are printed with ids instead of names, so the expected texts also pin the numbering:
  // char_1 is the first character to appear in the facts.
  for (const auto& relationship : graph.relationships) {
    out += relationship.source_id + ">" + relationship.target_id + ":" + relationship.label + " ";
  }
  return out;
}

TEST(CastGraphTest, FactsBecomeCharactersAndRelationships) {
  // The same predicate can lead to different results. 是 with a role word sets the role and makes
  // no edge, but with the character entity type it makes both ends characters and joins them. 是
  // with an ordinary noun adds nothing. A role found first is not replaced by a later importance,
  // and repeated traits are joined with a semicolon.
  const struct {
    const char* name;
    std::vector<KnowledgeTriple> facts;
    std::string graph;
  } kCases[] = {
      {"no facts", {}, ""},
      {"role and traits",
       {fact("张三", "是", "主角"), fact("张三", "性格是", "冷静"), fact("张三", "性格是", "多疑")},
       "张三[主角|冷静; 多疑] "},
      {"no role keyword", {fact("青石", "是", "城市")}, ""},
      {"compound predicate",
       {fact("甲", "师徒/暧昧", "乙")},
       "甲[|] 乙[|] char_1>char_2:师徒/暧昧 "},
      {"contains 认识", {fact("甲", "不认识", "乙")}, "甲[|] 乙[|] char_1>char_2:不认识 "},
      {"character entity with importance",
       {fact("李四", "效忠", "王府", "character", "secondary")},
       "李四[重要配角|] 王府[|] char_1>char_2:效忠 "},
      {"earlier role wins over importance",
       {fact("李四", "是", "反派"), fact("李四", "效忠", "王府", "character", "secondary")},
       "李四[反派|] 王府[|] char_1>char_2:效忠 "},
      {"是 with character entity",
       {fact("张三", "是", "主角", "character")},
       "张三[|] 主角[|] char_1>char_2:是 "},
      {"empty subject", {fact("", "是", "主角"), fact("", "性格是", "冷静")}, ""},
      {"self relation skipped, the rest kept",
       {fact("甲", "认识", "甲"), fact("甲", "朋友", "乙")},
       "甲[|] 乙[|] char_1>char_2:朋友 "},
  };
  for (const auto& item : kCases) {
    const CastGraphDTO graph = build_cast_graph(item.facts);
    // The version is set even for the graph without facts.
    EXPECT_EQ(graph.version, 2) << item.name;
    EXPECT_EQ(describe(graph), item.graph) << item.name;
  }
}

TEST(CastServiceTest, CachesPerNovelAndSearches) {
  int reads = 0;
  std::vector<KnowledgeTriple> facts = {fact("张三", "是", "主角"), fact("张三", "朋友", "李四")};
  // The reader captures the list and the counter by reference, so the test can change what a
  // second read would return and count how often one happens.
  CastService service([&](const std::string&) {
    ++reads;
    return facts;
  });
  service.get_cast_graph("n1");
  // With the list emptied after the first call, the two characters below can only come from the
  // cache.
  facts.clear();
  EXPECT_EQ(service.get_cast_graph("n1").characters.size(), 2u);  // cached
  EXPECT_EQ(reads, 1);

  // The search text matches a role here, not just a name.
  const auto by_role = service.search_cast("n1", "主角");
  ASSERT_EQ(by_role["characters"].size(), 1u);
  EXPECT_EQ(by_role["characters"][0]["name"], "张三");
  // An empty search text filters nothing and returns the whole graph.
  const auto everything = service.search_cast("n1", "");
  EXPECT_EQ(everything["characters"].size(), 2u);
  EXPECT_EQ(everything["relationships"].size(), 1u);
}

TEST(CastServiceTest, CoverageReadsTheStoredChaptersAndTheBible) {
  CastCoverageSources sources;
  sources.chapters = [](const std::string& novel_id) {
    std::vector<std::pair<int, std::string>> texts;
    // Other novels get no chapters, which the last check of this test relies on.
    if (novel_id != "n1") return texts;
    // The quoted term stands five times in chapter 3 and once in chapter 10. The count expected
    // below is 2, so chapters are counted and not occurrences.
    texts.emplace_back(
        3, "张三走进城门。「玄铁令」在他手中。「玄铁令」「玄铁令」「玄铁令」「玄铁令」");
    texts.emplace_back(10, "张三与王五说话。「玄铁令」");
    // An empty chapter still counts as scanned, hence 3, but it adds no mention.
    texts.emplace_back(11, "");
    return texts;
  };
  sources.bible_characters = [](const std::string& novel_id) {
    return std::vector<std::pair<std::string, std::string>>{
        {"王五", "掌柜"}, {"张三", ""}, {"赵六", ""}};
  };
  CastService service(
      [](const std::string&) { return std::vector<KnowledgeTriple>{fact("张三", "是", "主角")}; },
      sources);

  const auto coverage = service.get_cast_coverage("n1");
  EXPECT_EQ(coverage["chapter_files_scanned"], 3);
  EXPECT_EQ(coverage["characters"][0]["chapter_ids"], (nlohmann::ordered_json{3, 10}));
  EXPECT_EQ(coverage["characters"][0]["mentioned"], true);
  // The bible lists three names, and the one already in the cast is left out. Of the others, one
  // is found in chapter 10 and the other nowhere; the latter is still reported, with an empty
  // chapter list.
  EXPECT_EQ(
      coverage["bible_not_in_cast"],
      (nlohmann::ordered_json::array(
          {{{"name", "王五"}, {"role", "掌柜"}, {"in_novel_text", true}, {"chapter_ids", {10}}},
           {{"name", "赵六"},
            {"role", ""},
            {"in_novel_text", false},
            {"chapter_ids", nlohmann::ordered_json::array()}}})));
  ASSERT_EQ(coverage["quoted_not_in_cast"].size(), 1u);
  EXPECT_EQ(coverage["quoted_not_in_cast"][0]["count"], 2);

  EXPECT_EQ(service.get_cast_coverage("empty")["chapter_files_scanned"], 0);
}

TEST(CastServiceTest, ForgetDropsTheCachedGraph) {
  std::vector<KnowledgeTriple> facts = {fact("核心人物甲", "是", "主角")};
  CastService service([&](const std::string&) { return facts; });
  EXPECT_EQ(service.get_cast_graph("n1").characters[0].name, "核心人物甲");
  facts = {fact("林舟", "是", "主角")};
  // Without this call the next read would return the cached graph and its old name, since the
  // service does not notice that the facts changed.
  service.forget("n1");
  EXPECT_EQ(service.get_cast_graph("n1").characters[0].name, "林舟");
}

}  // namespace
}  // namespace vellumor::application
