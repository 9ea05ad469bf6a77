// The pipeline registry: which class a genre key finds, what a re-registration
// and a key lookups cannot reach leave in the log, and registration racing
// lookups from several threads.

#include "engine/pipelines/pipeline_registry.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/pipelines/fake_theme_agent.h"
#include "engine/pipelines/theme_agents.h"
#include "engine/pipelines/wuxia_pipeline.h"
#include "support/logging/log_capture.h"

namespace vellumor::engine::pipelines {
namespace {

PipelineClass named_themed(std::string name) {
  PipelineClass pipeline_class = themed_pipeline_class();
  pipeline_class.name = std::move(name);
  return pipeline_class;
}

TEST(PipelineRegistryTest, GenreKeysFindTheirPipeline) {
  struct Case {
    const char* genre;
    const char* class_name;
    bool is_wuxia;
    const char* genre_key;
  };
  const Case cases[] = {
      {"  WUXIA ", "WuxiaPipeline", true, "wuxia"},
      {"wuxia", "WuxiaPipeline", true, "wuxia"},
      {"xianxia", "ThemedStoryPipeline", false, "xianxia"},
      {" XianXia\t", "ThemedStoryPipeline", false, "xianxia"},
      {"", "ThemedStoryPipeline", false, ""},
      {"   ", "ThemedStoryPipeline", false, ""},
      {"武侠", "ThemedStoryPipeline", false, "武侠"},
  };
  PipelineRegistry registry;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("[") + c.genre + "]");
    EXPECT_EQ(registry.get_pipeline_class(c.genre).name, c.class_name);
    const auto pipeline = registry.create_pipeline(c.genre);
    const auto* themed = dynamic_cast<const ThemedStoryPipeline*>(pipeline.get());
    ASSERT_NE(themed, nullptr);
    EXPECT_EQ(dynamic_cast<const WuxiaPipeline*>(pipeline.get()) != nullptr, c.is_wuxia);
    EXPECT_EQ(themed->genre_key(), c.genre_key);
  }
}

TEST(PipelineRegistryTest, ReRegistrationWarnsAndKeepsThePlace) {
  LogCapture log;
  PipelineRegistry registry;
  registry.register_("xianxia", named_themed("XianxiaPipeline"));
  registry.register_("dushi", named_themed("DushiPipeline"));
  registry.register_("xianxia", named_themed("NewXianxiaPipeline"));

  EXPECT_TRUE(log.contains("Pipeline 重复注册：xianxia (XianxiaPipeline → NewXianxiaPipeline)"))
      << log.dump();
  EXPECT_TRUE(log.contains("注册 Pipeline: xianxia → NewXianxiaPipeline")) << log.dump();
  EXPECT_EQ(registry.get_pipeline_class("XIANXIA").name, "NewXianxiaPipeline");
  EXPECT_EQ(registry.registered_keys(), (std::vector<std::string>{"wuxia", "xianxia", "dushi"}));
  EXPECT_EQ(registry.list_pipelines().dump(),
            R"([{"genre_key":"dushi","pipeline_class":"DushiPipeline"},)"
            R"({"genre_key":"wuxia","pipeline_class":"WuxiaPipeline"},)"
            R"({"genre_key":"xianxia","pipeline_class":"NewXianxiaPipeline"}])");
}

TEST(PipelineRegistryTest, KeyThatLookupsCannotReachIsStoredAsGivenAndLogged) {
  // A key registered as "Wuxia" is kept unchanged; lookups lower-case theirs,
  // so it is never found, and the log says so instead of renaming it.
  LogCapture log;
  PipelineRegistry registry;
  registry.register_("Wuxia", named_themed("CustomWuxiaPipeline"));

  EXPECT_EQ(registry.registered_keys(), (std::vector<std::string>{"wuxia", "Wuxia"}));
  EXPECT_EQ(registry.get_pipeline_class("Wuxia").name, "WuxiaPipeline");
  EXPECT_TRUE(log.contains("注册 Pipeline: Wuxia → CustomWuxiaPipeline")) << log.dump();
  EXPECT_TRUE(
      log.contains("Pipeline 注册键 \"Wuxia\" 不是小写且去空白的形式，按题材查找时不会命中"))
      << log.dump();
  EXPECT_FALSE(log.contains("Pipeline 重复注册")) << log.dump();
}

TEST(PipelineRegistryTest, RegistrationAndLookupsMayRaceAcrossThreads) {
  // Fault: the registry assumed a single thread; lookups racing a
  // registration could read a map being rebuilt.
  PipelineRegistry registry;
  std::vector<std::thread> threads;
  for (int thread_idx = 0; thread_idx < 6; ++thread_idx) {
    threads.emplace_back([&registry, thread_idx] {
      for (int key_idx = 0; key_idx < 50; ++key_idx) {
        const std::string key =
            "genre" + std::to_string(thread_idx) + "_" + std::to_string(key_idx);
        registry.register_(key, named_themed("P" + key));
        EXPECT_EQ(registry.get_pipeline_class(key).name, "P" + key);
        EXPECT_NE(registry.create_pipeline("wuxia"), nullptr);
        registry.list_pipelines();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(registry.registered_keys().size(), 1u + 6 * 50);
}

TEST(PipelineRegistryTest, ProcessRegistryIsOneInstanceWithTheBuiltIns) {
  EXPECT_EQ(&get_pipeline_registry(), &get_pipeline_registry());
  EXPECT_EQ(get_pipeline_registry().get_pipeline_class(" Wuxia ").name, "WuxiaPipeline");
}

TEST(PipelineRegistryTest, ThemeAgentsAreDiscoveredOncePerProcess) {
  // Fault: every agent lookup rebuilt and rediscovered the theme registry,
  // twice per chapter; one discovered registry now serves the process.
  const auto first = discovered_theme_agent_registry();
  EXPECT_EQ(discovered_theme_agent_registry(), first);
  // It holds the eleven built-in agents, and a pipeline made without a
  // registry of its own finds its genre's agent there.
  EXPECT_EQ(first->registered_keys().size(), 11u);
  EXPECT_EQ(first->get("wuxia")->genre_key(), "wuxia");
  EXPECT_EQ(ThemedStoryPipeline("wuxia").get_theme_agent(), first->get("wuxia"));
}

}  // namespace
}  // namespace vellumor::engine::pipelines
