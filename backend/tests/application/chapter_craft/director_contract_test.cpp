// The director contract: one line per value the beat states, nothing for a
// beat that states none.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "application/chapter_craft/services/director_contract.h"

namespace vellumor::application::chapter_craft {
namespace {

using Json = nlohmann::ordered_json;

TEST(DirectorContractTest, ListsOnlyWhatTheBeatStates) {
  EXPECT_EQ(build_director_contract(Json::object()), "");
  EXPECT_EQ(build_director_contract({{"must_not_include", {" 复活 ", "", "穿越"}}}),
            std::string(kDirectorContractHeader) + "\n不得违背：复活；穿越");
  EXPECT_EQ(build_director_contract(
                {{"visible_action", "拔刀"}, {"delta", " 局面逆转 "}, {"must_include", "血"}}),
            std::string(kDirectorContractHeader) +
                "\n必须写出的可见行为：拔刀\n本拍局面变化： 局面逆转 \n必须包含：血");
}

}  // namespace
}  // namespace vellumor::application::chapter_craft
