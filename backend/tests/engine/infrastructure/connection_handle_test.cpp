#include "engine/infrastructure/connection_handle.h"

#include <chrono>

#include <gtest/gtest.h>

#include "infrastructure/persistence/persistence_fixture.h"

namespace vellumor::engine {
namespace {

using nlohmann::json;

class ConnectionHandleTest : public QueuedWriteTest {};

// A store's block on the thread's connection may reach code that waits for
// the writer, which hands an unheld connection back: the block's connection
// stays the thread's, so its rollback or commit at the end acts on the right
// one and no idle sweep closes it under the block.
TEST_F(ConnectionHandleTest, ABorrowedThreadConnectionStaysWithItsThreadAcrossAWaitForTheWriter) {
  add_novel("n1");
  const ConnectionHandle handle(*db_);
  {
    const auto borrowed = handle.get_connection();
    db_->execute_and_wait("UPDATE novels SET title = ? WHERE id = ?", json::array({"借", "n1"}));
    EXPECT_EQ(db_->idle_readers(), 0u);
    EXPECT_EQ(db_->close_idle_readers(std::chrono::seconds(0)), 0u);
    EXPECT_EQ(&*borrowed, &db_->get_connection());
    EXPECT_EQ(
        borrowed->execute("SELECT title FROM novels WHERE id = 'n1'").fetchone().value()["title"],
        "借");
  }
  db_->execute_and_wait("UPDATE novels SET title = ? WHERE id = ?", json::array({"还", "n1"}));
  EXPECT_EQ(db_->idle_readers(), 1u);
}

}  // namespace
}  // namespace vellumor::engine
