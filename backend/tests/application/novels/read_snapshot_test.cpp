/*
 * Tests that reads in a snapshot scope keep one view of the database while another thread commits
 * a title change. DatabaseTest supplies the database; rename_elsewhere() writes from a second
 * thread and title() reads through the calling thread's connection. The outermost scope opens the
 * read transaction and ends it, unless the thread was already inside one.
 */
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "application/novels/read_snapshot.h"
#include "infrastructure/persistence/persistence_fixture.h"

using vellumor::application::PersistenceReadSnapshot;
using vellumor::application::SnapshotScope;

namespace {

class ReadSnapshotTest : public DatabaseTest {
 protected:
  // A write another thread commits on its own connection.
  void rename_elsewhere(const std::string& title) {
    // join() returns only after the commit, so the caller's next title() tests isolation rather
    // than timing, and the captured reference to title stays valid.
    std::thread([&] {
      auto& connection = db_->get_connection();
      connection.execute("UPDATE novels SET title = ? WHERE id = 'n1'",
                         nlohmann::json::array({title}));
      connection.commit();
    }).join();
  }
  std::string title() {
    return db_->get_connection()
        .execute("SELECT title FROM novels WHERE id = 'n1'")
        .fetchone()
        ->at("title");
  }
};

TEST_F(ReadSnapshotTest, ReadsInsideOneScopeSeeOnePointInTimeAndTheNextScopeSeesWhatCameAfter) {
  add_novel("n1");
  PersistenceReadSnapshot snapshot(*db_);
  {
    SnapshotScope scope(&snapshot);
    const std::string first = title();
    rename_elsewhere("新书名");
    EXPECT_EQ(title(), first);
    {
      SnapshotScope nested(&snapshot);  // shares the outer snapshot, ends nothing
      EXPECT_EQ(title(), first);
    }
    EXPECT_TRUE(db_->get_connection().in_transaction());
  }
  // The outer scope has ended its transaction, so the read below starts afresh and finds the new
  // title.
  EXPECT_FALSE(db_->get_connection().in_transaction());
  EXPECT_EQ(title(), "新书名");
}

TEST_F(ReadSnapshotTest, AThreadAlreadyInsideATransactionKeepsIt) {
  add_novel("n1");
  auto& connection = db_->get_connection();
  connection.begin(/*immediate=*/false);
  PersistenceReadSnapshot snapshot(*db_);
  // begin() returns false because it opened nothing, so the scope below must leave the caller's
  // transaction open for the rollback.
  EXPECT_FALSE(snapshot.begin());
  { SnapshotScope scope(&snapshot); }
  EXPECT_TRUE(connection.in_transaction());
  connection.rollback();
  SnapshotScope none(nullptr);  // no store: nothing to hold
}

}  // namespace
