/*
 * Exercises a time-limited cache, keyed stop flags, a thread pool and the manager that registers
 * resources and closes them. Tests of expiry and idleness read a plain double through an injected
 * clock, so time moves by assignment instead of by sleeping; only the long-task pool test depends
 * on real time. The manager tests mostly use a fake that writes its id into a shared vector, which
 * makes the order of closing visible. Where log lines are checked, the capture is created before
 * the call that should write them.
 */
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "infrastructure/runtime/resources/cache_resource.h"
#include "infrastructure/runtime/resources/resource_manager.h"
#include "infrastructure/runtime/resources/stop_signal_resource.h"
#include "infrastructure/runtime/resources/thread_pool_resource.h"
#include "support/logging/log_capture.h"

namespace vellumor::runtime {
namespace {

using namespace std::chrono_literals;

// Time for the cache tests, in seconds. The lambda captures the fixture and reads `now` on each
// call, so a cache built earlier sees later changes to it.
class CacheResourceTest : public ::testing::Test {
 protected:
  double now = 1000.0;
  CacheResource::Clock clock = [this] { return now; };
};

// With a time to live of 1.0, the entry stored at 1000.0 is a hit at 1000.5 (age 0.5) and a miss
// at 1001.0, where its age equals the limit. That miss also removes the entry, hence one eviction
// and size 0, and one hit in two reads gives the rate 0.5.
TEST_F(CacheResourceTest, EntryIsFreshStrictlyWithinItsTimeToLive) {
  CacheResource cache("shared_state", 1.0, 1000, clock);
  EXPECT_EQ(cache.get_stats()["hit_rate"], 0.0) << "never read";
  cache.set("n1", {{"stage", "writing"}});
  now += 0.5;
  EXPECT_EQ(cache.get("n1"), nlohmann::json({{"stage", "writing"}}));
  now += 0.5;
  EXPECT_EQ(cache.get("n1"), std::nullopt);
  auto stats = cache.get_stats();
  EXPECT_EQ(stats["hits"], 1);
  EXPECT_EQ(stats["misses"], 1);
  EXPECT_EQ(stats["evictions"], 1);
  EXPECT_EQ(stats["size"], 0);
  EXPECT_DOUBLE_EQ(stats["hit_rate"].get<double>(), 0.5);
}

// The capacity is 2, so the third set finds the cache full. In the first two cases nothing has
// expired and "a" is dropped as the oldest, even when "b" is merely overwritten. In the last case
// "a" is 11 seconds old against a limit of 10; its removal makes enough room, so "b" stays and
// evictions remain at 1.
TEST_F(CacheResourceTest, FullCacheDropsExpiredThenTheOldestEvenForAPresentKey) {
  struct Case {
    const char* label;
    const char* third_key;
    bool first_expired;
    int evictions;
  };
  for (const auto& c : {Case{"new key", "c", false, 1}, Case{"present key", "b", false, 1},
                        Case{"expired first", "c", true, 1}}) {
    CacheResource cache("c", 10.0, 2, clock);
    cache.set("a", 1);
    now += c.first_expired ? 10 : 1;
    cache.set("b", 2);
    now += 1;
    cache.set(c.third_key, 3);
    // Taken before the reads below, so the eviction count reflects the sets alone.
    auto stats = cache.get_stats();
    EXPECT_EQ(stats["evictions"], c.evictions) << c.label;
    EXPECT_EQ(cache.get("a"), std::nullopt) << c.label << ": the entry stored first goes";
    EXPECT_EQ(cache.get(c.third_key), nlohmann::json(3)) << c.label;
    // Overwriting "b" after "a" was dropped leaves one entry; a new key leaves two.
    EXPECT_EQ(cache.get_stats()["size"], std::string(c.third_key) == "b" ? 1 : 2) << c.label;
  }
}

TEST_F(CacheResourceTest, HealthAndHousekeeping) {
  CacheResource cache("c", 1.0, 10000, clock);
  // 8999 of 10000 entries still count as healthy, while the 9000th, at 90 percent of capacity,
  // does not.
  for (int i = 0; i < 8999; ++i) cache.set(std::to_string(i), i);
  EXPECT_TRUE(cache.health_check());
  cache.set("9000th", 0);
  EXPECT_FALSE(cache.health_check());
  EXPECT_TRUE(cache.delete_("9000th"));
  EXPECT_FALSE(cache.delete_("9000th"));
  // Brings the 8999 numbered entries to exactly their time to live. "fresh" is stored afterwards,
  // so the cleanup spares it and it is the one entry the shutdown log counts.
  now += 1;
  cache.set("fresh", 1);
  EXPECT_EQ(cache.cleanup_expired(), 8999u);
  EXPECT_EQ(cache.get_metrics().last_used_at, now) << "a cache is never idle";
  LogCapture log;
  EXPECT_TRUE(cache.shutdown());
  EXPECT_TRUE(log.contains("[ResourceManager] 缓存 c 已清理，清除 1 条"));
}

TEST(StopSignalResourceTest, FlagsAreKeyedAndTheAllFlagSurvivesCleanup) {
  double now = 0;
  StopSignalResource flags("novels", [&] { return now; });
  flags.set("ghost");
  EXPECT_FALSE(flags.is_set("ghost")) << "a key without flag is ignored";
  auto flag = flags.get_or_create("n1");
  flags.get_or_create(StopSignalResource::kAllKey);
  flags.set("n1");
  // A zero wait only polls: the handle obtained before the set by key sees that set.
  EXPECT_TRUE(flag->wait_for(0s));
  flags.clear("n1");
  EXPECT_FALSE(flags.is_set("n1"));
  // An empty list of active keys removes "n1" but keeps the all flag. The count of 1 also shows
  // that setting "ghost" created no entry.
  EXPECT_EQ(flags.cleanup_stale({}), 1u);
  EXPECT_EQ(flags.get_metrics().size_bytes, 1);
  EXPECT_EQ(flags.resource_id(), "stop_signal:novels");

  for (int i = 0; i < 99; ++i) flags.get_or_create("k" + std::to_string(i));
  now = 301;
  EXPECT_TRUE(flags.health_check()) << "100 flags are healthy whatever the time";
  flags.get_or_create("k100");
  EXPECT_FALSE(flags.health_check());
  // There are 101 flags here: the all flag, k0 to k98, and k100. Keeping k1 and the all flag
  // leaves 99 to remove.
  EXPECT_EQ(flags.cleanup_stale({{"k1"}}), 99u) << "all but k1 and the all-novels flag";
  EXPECT_TRUE(flags.health_check());
}

TEST(ThreadPoolResourceTest, RunsTasksAndRefusesThemAfterShutdown) {
  ThreadPoolResource pool("sse-executor", 2, "sse-io");
  auto answer = pool.submit([] { return 42; });
  // The exception travels through the future to get(), and the task still counts as used; the
  // worker is not lost to it.
  auto failing = pool.submit([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_EQ(answer.get(), 42);
  EXPECT_THROW(failing.get(), std::runtime_error);
  EXPECT_EQ(pool.get_metrics().usage_count, 2);
  EXPECT_TRUE(pool.health_check());
  EXPECT_TRUE(pool.shutdown());
  EXPECT_FALSE(pool.health_check());
  EXPECT_FALSE(pool.get_metrics().is_active);
  try {
    pool.submit([] {});
    FAIL() << "submit after shutdown must fail";
  } catch (const ThreadPoolShutdownError& e) {
    EXPECT_STREQ(e.what(), "ThreadPool sse-executor has been shutdown");
  }
}

TEST(ThreadPoolResourceTest, ShutdownAsksLongTasksToEndAndNeverWaitsPastItsTimeout) {
  auto pool = std::make_unique<ThreadPoolResource>("streams", 2);
  std::atomic<bool> release{false};
  std::atomic<int> running{0};
  // The stream task polls the pool through this pointer, so it has to end before the pool is
  // reset.
  auto* raw = pool.get();
  auto stream = pool->submit([raw, &running] {
    ++running;
    while (!raw->stop_requested()) std::this_thread::sleep_for(1ms);
  });
  auto stuck = pool->submit([&release, &running] {
    ++running;
    while (!release) std::this_thread::sleep_for(1ms);
  });
  while (running < 2) std::this_thread::sleep_for(1ms);
  LogCapture log;
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(pool->shutdown(0.2));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // Heard, not necessarily ended by then: on a loaded machine its thread may
  // wait for a core past the shutdown's timeout.
  EXPECT_EQ(stream.wait_for(10s), std::future_status::ready) << "the stream heard the stop";
  EXPECT_TRUE(log.contains("[ResourceManager] 线程池 streams 关闭失败")) << log.dump();
  pool.reset();  // the stuck worker outlives its pool safely
  release = true;
  // The stuck task refers to local atomics, so the test waits for it before they go out of scope.
  EXPECT_EQ(stuck.wait_for(5s), std::future_status::ready);
}

// Records what the manager asks of it.
class FakeResource final : public ManagedResource {
 public:
  // `closed` is borrowed and shared by several fakes, so its contents give the order in which they
  // closed.
  FakeResource(std::string id, std::vector<std::string>* closed, double last_used = 0)
      : id_(std::move(id)), closed_(closed), last_used_(last_used) {}
  ResourceType resource_type() const override { return ResourceType::kQueue; }
  std::string resource_id() const override { return id_; }
  bool shutdown(double timeout) override {
    // Recorded before the possible throw, so a failing fake still reveals the timeout it was
    // given.
    timeout_given = timeout;
    if (fail) throw std::runtime_error("close broke");
    closed_->push_back(id_);
    return true;
  }
  bool health_check() override {
    if (fail) throw std::runtime_error("probe broke");
    return healthy;
  }
  ResourceMetrics get_metrics() override {
    return {ResourceType::kQueue, id_, 0, last_used_, 0, 0, true};
  }

  // Stays at -1 until shutdown is called.
  double timeout_given = -1;
  // Makes both shutdown and the health probe throw; get_metrics keeps working.
  bool fail = false;
  bool healthy = true;

 private:
  std::string id_;
  std::vector<std::string>* closed_;
  double last_used_;
};

// Three resources share the default 10 seconds, about 3.33 each. The throw from "queue:b" is
// logged and neither stops "queue:c" from closing nor changes its share; likewise the throwing
// middle hook does not keep the third from running.
TEST(ResourceManagerTest, ShutdownClosesInOrderWithEqualSharesThenRunsHooksOnce) {
  ResourceManager manager;
  std::vector<std::string> closed;
  auto a = std::make_shared<FakeResource>("queue:a", &closed);
  auto b = std::make_shared<FakeResource>("queue:b", &closed);
  auto c = std::make_shared<FakeResource>("queue:c", &closed);
  b->fail = true;
  for (const auto& r : {a, b, c}) manager.register_resource(r);
  int hooks = 0;
  manager.add_shutdown_hook([&] { ++hooks; });
  manager.add_shutdown_hook([] { throw std::runtime_error("hook broke"); });
  manager.add_shutdown_hook([&] { ++hooks; });
  LogCapture log;
  manager.shutdown();
  EXPECT_EQ(closed, (std::vector<std::string>{"queue:a", "queue:c"}));
  for (const auto& r : {a, b, c}) EXPECT_DOUBLE_EQ(r->timeout_given, 10.0 / 3);
  EXPECT_EQ(hooks, 2);
  EXPECT_TRUE(log.contains("[ResourceManager] 关闭资源 queue:b 时发生错误: close broke"));
  EXPECT_TRUE(log.contains("[ResourceManager] 关闭钩子执行失败: hook broke"));
  EXPECT_EQ(manager.get("queue:a"), nullptr);
  manager.shutdown();
  EXPECT_EQ(hooks, 2) << "a second shutdown does nothing";
  try {
    manager.register_resource(a);
    FAIL();
  } catch (const ResourceManagerShutdownError& e) {
    EXPECT_STREQ(e.what(), "ResourceManager has been shutdown");
  }
}

TEST(ResourceManagerTest, EmptyShutdownRunsNoHookAndReplacedIdsWarn) {
  ResourceManager manager;
  std::vector<std::string> closed;
  LogCapture log;
  manager.register_resource(std::make_shared<FakeResource>("queue:a", &closed));
  auto second = std::make_shared<FakeResource>("queue:a", &closed);
  manager.register_resource(second);
  EXPECT_TRUE(log.contains("[ResourceManager] 资源 queue:a 已存在，将覆盖"));
  EXPECT_EQ(manager.get("queue:a"), second);
  // Replacing left a single entry under the id, so one unregister empties the manager and the
  // shutdown below has nothing to close.
  EXPECT_TRUE(manager.unregister("queue:a"));
  EXPECT_FALSE(manager.unregister("queue:a"));
  bool hook_ran = false;
  manager.add_shutdown_hook([&] { hook_ran = true; });
  manager.shutdown();
  EXPECT_FALSE(hook_ran);
  EXPECT_TRUE(log.contains("[ResourceManager] 无资源需要关闭"));
}

// At time 1000 the fakes have been unused for 400, 100 and 1000 seconds. The default idle limit
// lies between 100 and 400, so "queue:busy" stays.
TEST(ResourceManagerTest, ReportsHealthMetricsAndClosesIdleResources) {
  double now = 1000;
  ResourceManager manager([&] { return now; });
  std::vector<std::string> closed;
  auto idle = std::make_shared<FakeResource>("queue:idle", &closed, 600);
  auto busy = std::make_shared<FakeResource>("queue:busy", &closed, 900);
  auto broken = std::make_shared<FakeResource>("queue:broken", &closed, 0);
  broken->fail = true;
  auto cache = std::make_shared<CacheResource>("shared_state", 1.0, 1000);
  for (const std::shared_ptr<ManagedResource>& r :
       std::vector<std::shared_ptr<ManagedResource>>{idle, busy, broken, cache}) {
    manager.register_resource(r);
  }
  EXPECT_EQ(manager.get_cache("shared_state"), cache);
  // Typed lookups check the kind as well as the name: a cache's name yields no thread pool.
  EXPECT_EQ(manager.get_thread_pool("shared_state"), nullptr);
  auto health = manager.health_check();
  EXPECT_EQ(health["total_resources"], 4);
  EXPECT_EQ(health["healthy"], 3);
  EXPECT_EQ(health["unhealthy"], 1);
  // A throwing probe counts as unhealthy, with its message kept, and the other resources are still
  // probed.
  EXPECT_EQ(health["details"]["queue:broken"]["error"], "probe broke");
  EXPECT_EQ(manager.get_all_metrics()["queue:busy"]["last_used_at"], 900);

  LogCapture log;
  EXPECT_EQ(manager.cleanup_idle(), 1u)
      << "the failing close stays registered, the cache is never idle";
  EXPECT_EQ(closed, std::vector<std::string>{"queue:idle"});
  EXPECT_EQ(manager.get("queue:idle"), nullptr);
  EXPECT_NE(manager.get("queue:broken"), nullptr);
  EXPECT_TRUE(log.contains("[ResourceManager] 清理资源 queue:broken 失败: close broke"));
}

}  // namespace
}  // namespace vellumor::runtime
