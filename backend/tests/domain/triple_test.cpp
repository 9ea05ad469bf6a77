/*
 * Builds knowledge triples from a plain init record and checks their defaults, text conversion,
 * mutation and map form. The tests start from one minimal record and change the fields under test,
 * so a result can be traced to that change. Construction turns loosely typed input such as source
 * names and JSON text into typed members, and the map form must survive a round trip through the
 * same type.
 */
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "domain/bible/triple.h"

namespace vellumor::domain::bible {
namespace {

using json = nlohmann::ordered_json;

// Sets the identity and relation fields only; whatever a test leaves alone shows the defaults of
// Triple.
TripleInit minimal() {
  TripleInit init;
  init.id = "t1";
  init.novel_id = "n1";
  init.subject_type = "character";
  init.subject_id = "林羽";
  init.predicate = "位于";
  init.object_type = "location";
  init.object_id = "青云山";
  return init;
}

TEST(TripleTest, MinimalTripleHasTheDefaults) {
  Triple triple(minimal());
  EXPECT_EQ(triple.confidence, 1.0);
  EXPECT_EQ(triple.source_type, SourceType::kManual);
  EXPECT_TRUE(triple.related_chapters.empty());
  EXPECT_TRUE(triple.tags.empty());
  EXPECT_TRUE(triple.attributes.empty());
  EXPECT_FALSE(triple.source_chapter_id);
  EXPECT_TRUE(triple.is_confirmed());
  EXPECT_FALSE(triple.is_auto_inferred());
}

TEST(TripleTest, TextFieldsAreConvertedAtConstruction) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*set)(TripleInit&);
    bool throws;
  };
  const Case kCases[] = {
      {"chapter inferred", [](TripleInit& init) { init.source_type = "chapter_inferred"; }, false},
      {"unknown source", [](TripleInit& init) { init.source_type = "guess"; }, true},
      {"tags as JSON text", [](TripleInit& init) { init.tags = "[\"伏笔\"]"; }, false},
      {"attributes as empty text", [](TripleInit& init) { init.attributes = ""; }, false},
      {"tags not JSON", [](TripleInit& init) { init.tags = "伏笔"; }, true},
  };
  for (const Case& item : kCases) {
    SCOPED_TRACE(item.name);
    TripleInit init = minimal();
    item.set(init);
    if (item.throws) {
      EXPECT_ANY_THROW(Triple{init});
    } else {
      EXPECT_NO_THROW(Triple{init});
    }
  }
  TripleInit inferred = minimal();
  inferred.source_type = "chapter_inferred";
  EXPECT_TRUE(Triple(inferred).is_auto_inferred());
  // A recognised source other than manual is not automatically an inferred one: this value
  // constructs but reports false.
  inferred.source_type = "bible_generated";
  EXPECT_FALSE(Triple(inferred).is_auto_inferred());
  TripleInit tagged = minimal();
  tagged.tags = "[\"伏笔\"]";
  EXPECT_EQ(Triple(tagged).tags, (std::vector<std::string>{"伏笔"}));
}

TEST(TripleTest, ConfidenceChaptersAndConfirm) {
  TripleInit init = minimal();
  init.confidence = 0.95;
  Triple triple(init);
  // The default step would reach or pass 1.0 from 0.95, so this checks the cap. The explicit step
  // of 0.02 stays below it and gives 0.97.
  triple.increase_confidence();
  EXPECT_DOUBLE_EQ(triple.confidence, 1.0);
  triple.confidence = 0.95;
  triple.increase_confidence(0.02);
  EXPECT_NEAR(triple.confidence, 0.97, 1e-9);

  triple.add_related_chapter("3");
  // Taken after the first add, so the second add of "3" must change neither the list nor the
  // update time.
  const TripleTime stamped = triple.updated_at;
  triple.add_related_chapter("3");
  EXPECT_EQ(triple.related_chapters, (std::vector<std::string>{"3"}));
  EXPECT_EQ(triple.updated_at, stamped);

  init.source_type = "ai_generated";
  init.confidence = 0.6;
  Triple generated(init);
  generated.confirm();
  EXPECT_EQ(generated.source_type, SourceType::kManual);
  EXPECT_EQ(generated.confidence, 1.0);
}

TEST(TripleTest, MapFormRoundTripsAndChecksRequiredKeys) {
  TripleInit init = minimal();
  init.source_chapter_id = "ch-1";
  init.tags = json::array({"a"});
  init.attributes = json{{"力度", "强"}};
  init.created_at = TripleTime::parse("2026-03-01T08:00:00+08:00");
  Triple original(init);
  const json map = original.to_dict();
  // The +08:00 offset is written back as given, not converted to another zone.
  EXPECT_EQ(map["created_at"], "2026-03-01T08:00:00+08:00");
  Triple copy = Triple::from_dict(map);
  EXPECT_EQ(copy.to_dict(), map);
  EXPECT_EQ(copy.get_relation_key(), original.get_relation_key());

  json without_predicate = map;
  without_predicate.erase("predicate");
  // A missing required key throws, whereas a null creation time below is accepted.
  EXPECT_THROW(Triple::from_dict(without_predicate), std::out_of_range);
  json null_time = map;
  null_time["created_at"] = nullptr;
  EXPECT_NO_THROW(Triple::from_dict(null_time));

  TripleInit other = minimal();
  other.id = "t2";
  other.confidence = 0.2;
  // This triple differs in id, confidence, tags, attributes and source chapter, yet the key is
  // equal: none of those takes part in it.
  EXPECT_EQ(Triple(other).get_relation_key(), original.get_relation_key());
}

}  // namespace
}  // namespace vellumor::domain::bible
