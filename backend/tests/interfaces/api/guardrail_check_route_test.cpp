// The guardrail check route of the real backend program.

#include <gtest/gtest.h>

#include "interfaces/api/manuscript_http_fixture.h"

namespace vellumor {
namespace {

using nlohmann::ordered_json;

class GuardrailCheckRouteTest : public ManuscriptHttpTest {};

// Finds a dimension's score by its key, so the tests do not depend on row order. A missing key
// gives -1, which matches none of the expected scores and so fails the comparison.
double row_score(const ordered_json& body, const char* key) {
  for (const auto& row : body["dimensions"]) {
    if (row["key"] == key) return row["score"].get<double>();
  }
  return -1;
}

TEST_F(GuardrailCheckRouteTest, ChecksTextsInBothModes) {
  create_novel("guard-book");
  const std::string path = "/api/v1/novels/guard-book/guardrail/check";

  // Empty text is valid input: it gets a score in all six dimensions and no violations, which
  // makes it the baseline for the calls below.
  auto empty = call("POST", path, ordered_json{{"text", ""}});
  ASSERT_EQ(empty.status, 200) << empty.body.dump();
  EXPECT_EQ(empty.body["overall_score"], 0.883);
  EXPECT_EQ(empty.body["passed"], true);
  ASSERT_EQ(empty.body["dimensions"].size(), 6u);
  EXPECT_EQ(row_score(empty.body, "character_consistency"), 0.73);
  EXPECT_EQ(row_score(empty.body, "plot_density"), 0.875);
  EXPECT_EQ(row_score(empty.body, "naming"), 0.82);
  EXPECT_EQ(row_score(empty.body, "viewpoint"), 0.77);
  EXPECT_TRUE(empty.body["violations"].empty());

  // Same empty text, now with one name. The naming score moves from 0.82 to 0.95 although the name
  // also brings violations, so a violation of severity info does not mean a lower score than the
  // baseline.
  auto named = call("POST", path, ordered_json{{"text", ""}, {"character_names", {"李逸"}}});
  ASSERT_EQ(named.status, 200);
  EXPECT_EQ(row_score(named.body, "naming"), 0.95);
  ASSERT_EQ(named.body["violations"].size(), 2u);
  EXPECT_EQ(named.body["violations"][0],
            ordered_json({{"dimension", "naming"},
                          {"type", "俗套姓氏"},
                          {"severity", "info"},
                          {"description", ""},
                          {"original", ""},
                          {"suggestion", "姓氏'李'过于常见，考虑使用更有个性的姓氏"},
                          {"character", "李逸"}}));

  std::string templated;
  for (int index = 0; index < 10; ++index) {
    // Builds ten identical paragraphs with a blank line between them; the first gets no separator.
    templated += (index ? "\n\n" : "") + std::string("首先天色渐暗，其次雾气弥漫，最后一片寂静。");
  }
  // No mode is sent here. The answer fails the text but still lists all six dimensions, whereas
  // enforce on the same text returns violations and no dimension rows.
  auto advised = call("POST", path, ordered_json{{"text", templated}});
  EXPECT_EQ(advised.body["passed"], false);
  EXPECT_LT(advised.body["overall_score"].get<double>(), 0.6);
  EXPECT_EQ(advised.body["dimensions"].size(), 6u);
  auto enforced = call("POST", path, ordered_json{{"text", templated}, {"mode", "enforce"}});
  ASSERT_EQ(enforced.status, 200);
  EXPECT_EQ(enforced.body["passed"], false);
  EXPECT_TRUE(enforced.body["dimensions"].empty());
  EXPECT_FALSE(enforced.body["violations"].empty());
}

TEST_F(GuardrailCheckRouteTest, RefusesBadRequests) {
  create_novel("guard-refusals");
  const std::string path = "/api/v1/novels/guard-refusals/guardrail/check";
  expect_refusal(
      call("POST", "/api/v1/novels/missing-book/guardrail/check", ordered_json{{"text", ""}}), 404,
      "小说不存在: missing-book");
  // A missing text and one of the wrong type are both blamed on the same field, while the empty
  // string above is accepted.
  expect_refusal(call("POST", path, ordered_json::object()), 422, "body.text");
  expect_refusal(call("POST", path, ordered_json{{"text", 5}}), 422, "body.text");
  // Names must be strings; a list of numbers is refused, not converted.
  auto names = call("POST", path, ordered_json{{"text", ""}, {"character_names", {1, 2}}});
  EXPECT_EQ(names.status, 422);
}

}  // namespace
}  // namespace vellumor
