/*
 * Checks how a byte budget is worked out from the chapters stored in a database. The fixture
 * inserts chapters with chosen word counts, and the tests compare the scaled result with a floor,
 * a cap and an environment setting that overrides both.
 */
#include "infrastructure/persistence/database/book_scaled_budget.h"

#include <gtest/gtest.h>

#include "infrastructure/persistence/persistence_fixture.h"
#include "support/scoped_env.h"

using namespace vellumor::persistence;

namespace {

constexpr ScaledBudget kBudget{"VELLUMOR_TEST_SCALED_BUDGET", 1000, 2, 50000};

class ScaledBudgetTest : public DatabaseTest {
 protected:
  void add_chapters(const std::string& novel_id, int chapters, int words) {
    add_novel(novel_id);
    auto& connection = db_->get_connection();
    for (int number = 1; number <= chapters; ++number) {
      connection.execute(
          "INSERT INTO chapters (id, novel_id, number, content, word_count) VALUES (?, ?, ?, '', "
          "?)",
          nlohmann::json::array(
              {novel_id + "-" + std::to_string(number), novel_id, number, words}));
    }
    connection.commit();
  }

  ScopedEnv env_;
};

// The budget follows the chapters of every book in the file (three bytes a
// character), within its floor and cap; the setting, when given, holds as
// given.
TEST_F(ScaledBudgetTest, FollowsTheChaptersTextWithinFloorAndCapUnlessSet) {
  add_chapters("n1", 3, 1000);
  add_chapters("n2", 1, 500);
  // The inserted content is empty, so the size comes from word_count: 3 * 1000 + 500 = 3500
  // characters, or 10500 bytes.
  EXPECT_EQ(chapter_text_bytes(db_->get_connection()), 3 * 3500);
  EXPECT_EQ(scaled_budget(db_->get_connection(), kBudget), 2 * 3 * 3500);
  // Twice 10500 is 21000, which is under this floor of 30000.
  EXPECT_EQ(scaled_budget(db_->get_connection(), ScaledBudget{kBudget.variable, 30000, 2, 50000}),
            30000);
  // Ten times 10500 is 105000, so the cap of 50000 applies.
  EXPECT_EQ(scaled_budget(db_->get_connection(), ScaledBudget{kBudget.variable, 0, 10, 50000}),
            50000);
  // 123 lies below the floor of 1000, which shows that a setting is not clamped.
  env_.set(std::string(kBudget.variable), "123");
  EXPECT_EQ(scaled_budget(db_->get_connection(), kBudget), 123);
}

TEST_F(ScaledBudgetTest, AnEmptyFileTakesTheFloor) {
  EXPECT_EQ(scaled_budget(db_->get_connection(), kBudget), 1000);
}

}  // namespace
