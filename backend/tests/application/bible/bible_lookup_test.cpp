/*
 * Checks that a novel reports a bible only once one is stored. A lookup over the test database
 * reaches the novel service through its hooks, and has_bible is read before and after a repository
 * save.
 */
#include <gtest/gtest.h>

#include "application/bible/bible_lookup.h"
#include "application/novels/manuscript_fixture.h"
#include "domain/bible/bible.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/repositories/sqlite_bible_repository.h"

namespace vellumor::application {
namespace {

using BibleLookupTest = ManuscriptTest;

TEST_F(BibleLookupTest, NovelsReportABibleOnceTheBibleStoreHasOne) {
  create("n1");
  StoreBibleLookup bibles(*db_);
  ManuscriptHooks hooks;
  hooks.bible_lookup = &bibles;
  EXPECT_FALSE(novel_service(hooks).get_novel("n1")->has_bible);

  {
    // The bypass covers only this save and ends with the block.
    persistence::SqliteWritesBypass direct_writes;
    persistence::SqliteBibleRepository(*db_).save(
        domain::bible::Bible("b1", domain::NovelId("n1")));
  }
  EXPECT_TRUE(novel_service(hooks).get_novel("n1")->has_bible);
}

}  // namespace
}  // namespace vellumor::application
