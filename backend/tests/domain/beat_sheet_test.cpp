/*
 * Checks the limits on a single scene and on a sheet of scenes. A scene refuses bad fields when it
 * is built, whereas a sheet accepts a faulty list and reports it when validate is called.
 */
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "domain/beats/beat_sheet.h"

namespace vellumor::domain {
namespace {

Scene scene(int order, int words = 800, std::string pov = "林远") {
  return Scene("入城", "见到师父", std::move(pov), "城门", std::nullopt, words, order);
}

// The caller picks the error type; a different exception passes through and fails the test.
template <class Error>
std::string message(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& error) {
    return error.what();
  }
  return "accepted";
}

TEST(BeatSheetTest, ChecksOrderAndIndexes) {
  EXPECT_EQ(message<std::invalid_argument>([] { scene(0, 0); }),
            "场景预计字数须大于 0，请填一个正数");
  EXPECT_EQ(message<std::invalid_argument>([] { scene(0, 10, ""); }),
            "场景的视角人物不能为空，请写明由谁的视角讲述");
  EXPECT_EQ(message<std::invalid_argument>([] { scene(-1); }), "场景序号不能为负数，请从 0 起编号");

  EXPECT_EQ(message<std::invalid_argument>([] { BeatSheet("b", "c", {}).validate(); }),
            "Beat sheet must have at least one scene");
  // The orders are 0 and 2, so position 1 finds 2 where it expects 1.
  const BeatSheet gap("b", "c", {scene(0), scene(2)});
  EXPECT_EQ(message<std::invalid_argument>([&] { gap.validate(); }),
            "Scene order mismatch: expected 1, got 2");
  EXPECT_EQ(message<std::out_of_range>([&] { gap.get_scene_by_index(-1); }),
            "Scene index -1 out of range");
  // A scene with order 2 exists, yet the lookup refuses 2: it goes by position, and two scenes
  // give positions 0 and 1.
  EXPECT_EQ(message<std::out_of_range>([&] { gap.get_scene_by_index(2); }),
            "Scene index 2 out of range");

  const BeatSheet sheet("b", "c", {scene(0, 800), scene(1, 1200), scene(2, 1000)});
  EXPECT_TRUE(sheet.validate());
  EXPECT_EQ(sheet.get_total_estimated_words(), 3000);
}

}  // namespace
}  // namespace vellumor::domain
