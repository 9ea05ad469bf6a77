// The book's figures as the screens read them from the real program: the top
// bar's statistics and the rail's chapter structure count what the prose
// holds.

#include <gtest/gtest.h>

#include "interfaces/api/manuscript_http_fixture.h"

namespace vellumor {
namespace {

using nlohmann::ordered_json;

class BookFiguresTest : public ManuscriptHttpTest {};

TEST_F(BookFiguresTest, EmptyChaptersAreNoPartOfTheAverageAndChineseQuotesAreDialogue) {
  create_novel("figures", {{"target_chapters", 10}});
  add_chapter("figures", 1, "夜色沉沉，林舟推开门。“走吧，”他说，“天亮前必须过河。”她没有回答。");
  add_chapter("figures", 2, "雨停了。「船在哪里？」沈秋问。渡口空无一人，只有风。");
  add_chapter("figures", 3, " \n");  // outlined, not yet written

  const auto stats = call("GET", "/api/v1/novels/figures/statistics");
  ASSERT_EQ(stats.status, 200) << stats.body.dump();
  const long long total = stats.body["total_words"].get<long long>();
  ASSERT_GT(total, 0);
  EXPECT_EQ(stats.body["avg_chapter_words"], total / 2)
      << "the empty chapter is no part of the average";

  // Chinese quotation marks are dialogue as much as straight ones.
  for (int number : {1, 2}) {
    const auto structure =
        call("GET", "/api/v1/novels/figures/chapters/" + std::to_string(number) + "/structure");
    ASSERT_EQ(structure.status, 200) << structure.body.dump();
    EXPECT_GT(structure.body["dialogue_ratio"].get<double>(), 0.1) << "chapter " << number;
  }
}

// Chapters made and then saved at the desk, Latin words and punctuation
// among the Chinese: the cockpit's status names the total the top bar and the
// statistics page name, not 0 and not the characters.
TEST_F(BookFiguresTest, TheStatusCountsDeskChaptersAsTheStatisticsDo) {
  create_novel("desk", {{"target_chapters", 5}});
  add_chapter("desk", 1, "草稿。");
  add_chapter("desk", 2, "雨停了，渡口空无一人。");
  const auto saved =
      call("PUT", "/api/v1/novels/desk/chapters/1",
           ordered_json{{"content", "夜色沉沉，林舟推开门，说了一声 goodbye。她没有回答。"}});
  ASSERT_EQ(saved.status, 200) << saved.body.dump();

  const auto top_bar = call("GET", "/api/v1/novels/desk/statistics");
  ASSERT_EQ(top_bar.status, 200) << top_bar.body.dump();
  const auto book = call("GET", "/api/stats/book/desk");
  ASSERT_EQ(book.status, 200) << book.body.dump();
  const auto status = call("GET", "/api/v1/autopilot/desk/status");
  ASSERT_EQ(status.status, 200) << status.body.dump();
  const long long total = top_bar.body["total_words"].get<long long>();
  EXPECT_EQ(total, 18 + 1 + 9) << "ideographs and the Latin word, no punctuation";
  EXPECT_EQ(book.body["data"]["total_words"], total) << book.body.dump();
  EXPECT_EQ(status.body["total_words"], total) << status.body.dump();
}

}  // namespace
}  // namespace vellumor
