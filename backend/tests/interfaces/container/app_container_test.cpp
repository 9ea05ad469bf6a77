/*
 * Checks how the container creates, keeps and drops its vector store, file storage and model
 * services. Environment variables set through ScopedEnv choose the store, and most vector store
 * tests install a factory that counts its calls or returns a null store. Some tests build a local
 * AppContainer, while others go through reset_container and get_container, which share one
 * process-wide object. Tests that move the data folder set the variable first, then reset the
 * cached path, and reset it again at the end.
 */
#include "interfaces/container/app_container.h"

#include <gtest/gtest.h>

#include "domain/ports/vector_store.h"
#include "infrastructure/config/paths.h"
#include "infrastructure/persistence/file_storage.h"
#include "support/null_vector_store.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace vellumor::interfaces {
namespace {

TEST(AppContainerTest, DisabledStoreIsTestedAgainAfterReload) {
  ScopedEnv env;
  env.set("VECTOR_STORE_ENABLED", "false");
  AppContainer container;
  int created = 0;
  container.set_vector_store_factory([&](const VectorStoreSettings&) {
    ++created;
    return std::make_unique<NullVectorStore>();
  });
  // Asked twice while switched off. The final count of 1 shows that neither call reached the
  // factory.
  EXPECT_EQ(container.get_vector_store(), nullptr);
  EXPECT_EQ(container.get_vector_store(), nullptr);
  // Upper case on purpose: the switch must be read without regard to case.
  env.set("VECTOR_STORE_ENABLED", "TRUE");
  container.reload_settings();
  auto store = container.get_vector_store();
  ASSERT_NE(store, nullptr);
  // The second call returns the kept store, so created stays at 1.
  EXPECT_EQ(container.get_vector_store(), store);
  EXPECT_EQ(created, 1);
}

TEST(AppContainerTest, FailedCreationIsFinalUntilReset) {
  ScopedEnv env;
  // nullopt removes the variable, so the store is attempted with the switch left at its default.
  env.set("VECTOR_STORE_ENABLED", std::nullopt)
      .set("VECTOR_STORE_TYPE", "qdrant")
      .set("QDRANT_PORT", "abc");
  AppContainer container;
  int attempts = 0;
  container.set_vector_store_factory(
      [&](const VectorStoreSettings& settings) -> std::unique_ptr<domain::VectorStore> {
        ++attempts;
        // std::stoi throws std::invalid_argument when the text does not begin with a number. The
        // container must turn that into a null store and a set failure flag, not let it reach the
        // caller.
        std::stoi(settings.qdrant_port);  // throws for "abc"
        return std::make_unique<NullVectorStore>();
      });
  EXPECT_EQ(container.get_vector_store(), nullptr);
  EXPECT_TRUE(container.vector_store_init_failed());
  // The failure is remembered: this call returns null without running the factory, so attempts
  // stays at 1.
  EXPECT_EQ(container.get_vector_store(), nullptr);
  EXPECT_EQ(attempts, 1);
  // Forgets the failure, so the next call runs the factory again and attempts reaches 2, although
  // the port is still bad.
  container.reset_vector_store();
  EXPECT_EQ(container.get_vector_store(), nullptr);
  EXPECT_EQ(attempts, 2);
}

TEST(AppContainerTest, StorageIsRootedAtTheDataFolderAndShared) {
  TempDir dir;
  ScopedEnv env;
  env.set("VELLUMOR_PROD_DATA_DIR", dir.path().string());
  paths::reset_data_dir_for_test();
  auto container = reset_container();
  EXPECT_EQ(container->get_storage()->base_path(), dir.path());
  // reset_container returns the same container that get_container then hands out, so both lead to
  // one storage object.
  EXPECT_EQ(container->get_storage(), get_container()->get_storage());
  EXPECT_NE(reset_container(), nullptr);
  paths::reset_data_dir_for_test();
}

// Fault: resets destroyed objects already handed out, and the model service
// outlived a container reset in a second, process-wide root.
TEST(AppContainerTest, ResetsGiveFreshObjectsWhileHandedOutOnesStayAlive) {
  TempDir dir;
  ScopedEnv env;
  env.set("VELLUMOR_PROD_DATA_DIR", dir.path().string()).set("VECTOR_STORE_ENABLED", "true");
  paths::reset_data_dir_for_test();
  auto container = reset_container();
  container->set_vector_store_factory(
      [](const VectorStoreSettings&) { return std::make_unique<NullVectorStore>(); });
  auto store = container->get_vector_store();
  ASSERT_NE(store, nullptr);
  container->reset_vector_store();
  // store still holds the old object, so its address cannot be reused and the pointer comparison
  // is reliable.
  EXPECT_NE(container->get_vector_store(), store);
  EXPECT_TRUE(store->list_collections().empty());  // still a live object

  auto model = container->get_llm_service();
  auto factory = container->get_llm_provider_factory();
  EXPECT_EQ(get_container()->get_llm_service(), model);
  auto fresh = reset_container();
  // model and factory are still held here, so differing pointers prove that the fresh container
  // built its own objects.
  EXPECT_NE(fresh->get_llm_service(), model);
  EXPECT_NE(fresh->get_llm_provider_factory(), factory);
  // Observes the service without owning it, so expired() tells when the last shared owner has
  // gone.
  const std::weak_ptr<domain::LLMService> watched = model;
  container.reset();
  fresh.reset();
  // Replaces the process-wide container as well, since dropping the two local pointers would not
  // release the one it keeps.
  reset_container();
  EXPECT_FALSE(watched.expired()) << "the old service outlives both containers while held";
  model.reset();
  factory.reset();
  // With both local pointers released, an unexpired service would mean that something process-wide
  // still owns it.
  EXPECT_TRUE(watched.expired());
  paths::reset_data_dir_for_test();
}

}  // namespace
}  // namespace vellumor::interfaces

namespace vellumor::interfaces {
namespace {

// The stores the build carries: the embedded one under the data folder by
// default, Qdrant when asked (a port that is not a number fails the creation).
TEST(AppContainerTest, BuiltInStoresFollowTheSettings) {
  TempDir dir;
  ScopedEnv env;
  // Clears every setting that picks a store, so values from the machine running the test cannot
  // change the default.
  env.set("VELLUMOR_PROD_DATA_DIR", dir.path().string())
      .set("VECTOR_STORE_ENABLED", std::nullopt)
      .set("VECTOR_STORE_PATH", std::nullopt)
      .set("VECTOR_STORE_TYPE", std::nullopt)
      .set("QDRANT_ENABLED", std::nullopt);
  paths::reset_data_dir_for_test();
  {
    // No factory is installed, so the container uses its built-in stores. The inner scope destroys
    // this container before the settings change.
    AppContainer container;
    EXPECT_TRUE(container.has_vector_store_kind());
    auto store = container.get_vector_store();
    ASSERT_NE(store, nullptr);
    store->create_collection("novel_n1_triples", 4);
    EXPECT_TRUE(
        std::filesystem::exists(dir.path() / "vectors" / "novel_n1_triples" / "metadata.json"));
  }
  // VECTOR_STORE_TYPE is still unset, so QDRANT_ENABLED alone selects Qdrant here.
  env.set("QDRANT_ENABLED", "true").set("QDRANT_PORT", "abc");
  AppContainer container;
  EXPECT_EQ(container.get_vector_store(), nullptr);
  EXPECT_TRUE(container.vector_store_init_failed());
  paths::reset_data_dir_for_test();
}

}  // namespace
}  // namespace vellumor::interfaces
