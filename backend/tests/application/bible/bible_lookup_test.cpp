#include <memory>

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
  ManuscriptHooks hooks;
  hooks.bible_lookup = std::make_shared<StoreBibleLookup>(db_.get());
  EXPECT_FALSE(novel_service(hooks).get_novel("n1")->has_bible);

  {
    persistence::SqliteWritesBypass direct_writes;
    persistence::SqliteBibleRepository(*db_).save(domain::bible::Bible("b1", domain::NovelId("n1")));
  }
  EXPECT_TRUE(novel_service(hooks).get_novel("n1")->has_bible);
}

TEST(BibleLookupInstallTest, InstallsTheStoreAsTheBiblePort) {
  const ManuscriptHooks before = current_manuscript_hooks();
  install_bible_lookup();
  EXPECT_NE(dynamic_cast<StoreBibleLookup*>(current_manuscript_hooks().bible_lookup.get()), nullptr);
  update_manuscript_hooks([&](ManuscriptHooks& hooks) { hooks.bible_lookup = before.bible_lookup; });
}

}  // namespace
}  // namespace vellumor::application
