/*
 * Checks the path of prop events from extraction through deduplication and state checks to storage
 * and handlers, and the prompt texts built from the resulting prop states. In-memory repositories
 * and scripted extractors isolate the syncer's own rules, while the resync tests use the real
 * pattern extractor and a database to show what happens when a chapter is saved repeatedly.
 * Extractors run by priority, and the state a prop has reached decides which later events are
 * accepted.
 */
#include "application/props/prop_lifecycle_syncer.h"

#include <gtest/gtest.h>

#include <map>

#include "application/props/prop_context_builder.h"
#include "application/props/prop_extractors.h"
#include "infrastructure/persistence/database/write_dispatch.h"
#include "infrastructure/persistence/persistence_fixture.h"
#include "infrastructure/persistence/repositories/sqlite_prop_repositories.h"

namespace {

using namespace vellumor;
using application::props::PropCandidate;
using domain::PropEventType;

// Keeps props in a public vector that tests fill and inspect directly. Saving replaces an entry in
// place, so indexes stay valid across a sync, and a prop that was not seeded is silently dropped.
// The active list is always empty, so code under test that relies on it sees no props here.
class MemoryProps : public domain::PropRepository {
 public:
  std::optional<domain::Prop> get(const domain::PropId& id) override {
    for (auto& p : props)
      if (p.id == id) return p;
    return std::nullopt;
  }
  std::vector<domain::Prop> list_by_novel(std::string_view) override { return props; }
  std::vector<domain::Prop> list_active(std::string_view, int) override { return {}; }
  void save(const domain::Prop& prop) override {
    for (auto& p : props)
      if (p.id == prop.id) p = prop;
  }
  void delete_(const domain::PropId&) override {}
  std::vector<domain::Prop> props;
};

// Records saved events in order. Listing by prop ignores both arguments and returns everything, so
// only the chapter listing can be used to check filtering.
class MemoryEvents : public domain::PropEventRepository {
 public:
  void save(const domain::PropEvent& event) override { saved.push_back(event); }
  std::vector<domain::PropEvent> list_for_prop(std::string_view, std::string_view) override {
    return saved;
  }
  std::vector<domain::PropEvent> list_for_chapter(std::string_view novel_id, int chapter) override {
    std::vector<domain::PropEvent> found;
    for (const auto& event : saved) {
      if (event.novel_id == novel_id && event.chapter_number == chapter) found.push_back(event);
    }
    return found;
  }
  void delete_(std::string_view id) override {
    std::erase_if(saved, [&](const domain::PropEvent& event) { return event.id == id; });
  }
  std::vector<domain::PropEvent> saved;
};

// Emits a fixed list of events whatever the text or the candidates are, so a test controls exactly
// what the syncer receives. It can name props that do not exist.
class ScriptedExtractor : public application::props::PropExtractor {
 public:
  ScriptedExtractor(int priority, std::vector<std::pair<std::string, PropEventType>> script)
      : priority_(priority), script_(std::move(script)) {}
  std::vector<domain::PropEvent> extract(const std::string& novel_id, int chapter,
                                         const std::string&,
                                         const std::vector<PropCandidate>&) override {
    std::vector<domain::PropEvent> events;
    for (const auto& [prop_id, type] : script_) {
      domain::PropEvent e;
      // Combines prop, priority and position, so two extractors reporting the same prop get
      // different ids: "a00" at priority 0 and "a100" at priority 10. Duplicates therefore cannot
      // be recognised by id.
      e.id = prop_id + std::to_string(priority_) + std::to_string(events.size());
      e.prop_id = prop_id;
      e.novel_id = novel_id;
      e.chapter_number = chapter;
      e.event_type = type;
      // Marks which extractor an event came from, so a test can tell which of two duplicates
      // survived.
      e.source = priority_ == 0 ? domain::PropEventSource::kAutoPattern
                                : domain::PropEventSource::kAutoLlm;
      events.push_back(e);
    }
    return events;
  }
  int priority() const override { return priority_; }
  std::string name() const override { return "scripted"; }

 private:
  int priority_;
  std::vector<std::pair<std::string, PropEventType>> script_;
};

// Keeps a copy of each event it is handed, which lets a test count the events that reached the
// handlers.
class Recorder : public application::props::PropEventHandler {
 public:
  void handle(const domain::Prop& prop, const domain::PropEvent& event) override {
    seen.push_back(event);
  }
  std::string name() const override { return "Recorder"; }
  std::vector<domain::PropEvent> seen;
};

domain::Prop prop(const std::string& id, domain::LifecycleState state,
                  std::optional<std::string> holder = {}) {
  domain::Prop p(domain::PropId(id), "n1", "道具" + id);
  p.lifecycle_state = state;
  p.holder_character_id = std::move(holder);
  return p;
}

TEST(PropLifecycleSyncerTest, NoPropsIsSkipped) {
  auto props = std::make_shared<MemoryProps>();
  application::props::PropLifecycleSyncer syncer(props, std::make_shared<MemoryEvents>());
  EXPECT_EQ(syncer.sync("n1", 1, "x").dump(), R"({"skipped":true,"reason":"no_props"})");
}

// Four events go in and one comes out. The use of "a" at priority 0 is kept, the same use at
// priority 10 is a duplicate, "zz" is not a known prop, and "b" may not go from introduced to
// damaged.
TEST(PropLifecycleSyncerTest, DeduplicatesRefusesAndEnriches) {
  auto props = std::make_shared<MemoryProps>();
  props->props = {prop("a", domain::LifecycleState::kActive, "c7"),
                  prop("b", domain::LifecycleState::kIntroduced)};
  auto events = std::make_shared<MemoryEvents>();
  auto recorder = std::make_shared<Recorder>();
  application::props::PropLifecycleSyncer syncer(props, events, {}, {recorder});
  // Registered out of order: priority decides.
  syncer.register_extractor(std::make_shared<ScriptedExtractor>(
      10, std::vector<std::pair<std::string, PropEventType>>{{"a", PropEventType::kUsed},
                                                             {"zz", PropEventType::kUsed}}));
  syncer.register_extractor(std::make_shared<ScriptedExtractor>(
      0, std::vector<std::pair<std::string, PropEventType>>{{"a", PropEventType::kUsed},
                                                            {"b", PropEventType::kDamaged}}));
  const auto summary = syncer.sync("n1", 4, "正文");
  EXPECT_EQ(summary["props_checked"], 2);
  // Counts the raw output of both extractors, 2 + 2, before anything is dropped.
  EXPECT_EQ(summary["events_extracted"], 4);
  EXPECT_EQ(summary["events_applied"], 1);
  ASSERT_EQ(events->saved.size(), 1u);
  // Priority 0 was registered second, so this source shows that order of priority, not of
  // registration, picks the survivor.
  EXPECT_EQ(events->saved[0].source, domain::PropEventSource::kAutoPattern);
  EXPECT_EQ(events->saved[0].actor_character_id, "c7");  // the holder acts
  EXPECT_EQ(recorder->seen.size(), 1u);
  EXPECT_EQ(props->props[1].lifecycle_state,
            domain::LifecycleState::kIntroduced);  // DAMAGED refused
}

TEST(PropLifecycleSyncerTest, PatternExtractorReadsWellFormedMarksOnce) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  std::vector<PropCandidate> props = {{id, "镜", {}, std::nullopt, "DORMANT"}};
  application::props::PatternExtractor pattern;
  // Three marks for the same id, with and without a display name, give a single event. The kind
  // depends on the prop's state: a dormant prop is introduced, an active one is used.
  auto found = pattern.extract(
      "n1", 3, "[[prop:" + id + "]]再[[prop:" + id + "|镜]][[prop:" + id + "|镜]]", props);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].event_type, PropEventType::kIntroduced);
  EXPECT_EQ(found[0].description, "第3章正文标记命中");
  // The same id in capitals yields nothing, so ids in marks must be in lower case.
  EXPECT_TRUE(pattern.extract("n1", 3, "[[prop:" + upper + "]]", props).empty());
  props[0].state = "ACTIVE";
  EXPECT_EQ(pattern.extract("n1", 3, "[[prop:" + id + "|镜]]", props)[0].event_type,
            PropEventType::kUsed);
}

// Prop marks read by the real extractor into a real database file.
class PropResyncTest : public DatabaseTest {
 protected:
  static constexpr const char* kSword = "0f8fad5b-d9cb-469f-a165-70867728950e";

  // The base set-up has to come first, because the repositories are built on the database it
  // opens. The sword is saved here so that each test starts with a known prop that has no events.
  void SetUp() override {
    DatabaseTest::SetUp();
    add_novel("n1");
    props_ = std::make_shared<persistence::SqliteUnifiedPropRepository>(*db_);
    events_ = std::make_shared<persistence::SqlitePropEventRepository>(*db_);
    props_->save(domain::Prop(domain::PropId(kSword), "n1", "青锋剑"));
  }
  // Syncs chapter `chapter` with `text` and answers the events stored for it
  // ("INTRODUCED,USED") and the sword's state.
  std::string sync(int chapter, const std::string& text) {
    // A new syncer for each call carries no memory from one save to the next, so what the test
    // observes comes from the database alone.
    application::props::PropLifecycleSyncer syncer(
        props_, events_, {std::make_shared<application::props::PatternExtractor>()});
    syncer.sync("n1", chapter, text);
    std::string kinds;
    for (const auto& event : events_->list_for_chapter("n1", chapter)) {
      kinds += (kinds.empty() ? "" : ",") + std::string(domain::to_text(event.event_type));
    }
    return kinds + " / " +
           std::string(domain::to_text(props_->get(domain::PropId(kSword))->lifecycle_state));
  }
  static std::string marked(const std::string& words) {
    return words + "[[prop:" + std::string(kSword) + "|青锋剑]]。";
  }

  // Held as a member, so it exists before SetUp makes its first write and lasts until the fixture
  // is destroyed.
  persistence::SqliteWritesBypass bypass_;
  std::shared_ptr<persistence::SqliteUnifiedPropRepository> props_;
  std::shared_ptr<persistence::SqlitePropEventRepository> events_;
};

TEST_F(PropResyncTest, SavingAChapterAgainReplacesItsEventsInsteadOfRepeatingThem) {
  // Every re-save of a chapter with a prop mark added another USED event and
  // moved the prop on, as if it had been used once more.
  EXPECT_EQ(sync(1, marked("他拔出")), "INTRODUCED / INTRODUCED");
  // The prop is already introduced at this point, and a mark in a new chapter would count as a
  // use, as chapter 2 shows below. Saving the same chapter again must keep its event an
  // introduction.
  EXPECT_EQ(sync(1, marked("他缓缓拔出")), "INTRODUCED / INTRODUCED");
  EXPECT_EQ(sync(1, marked("他又一次拔出")), "INTRODUCED / INTRODUCED");
  EXPECT_EQ(sync(2, marked("他挥动")), "USED / ACTIVE");
  EXPECT_EQ(sync(2, marked("他再挥动")), "USED / ACTIVE");
  // Five saves leave two rows, one for each chapter.
  EXPECT_EQ(count("SELECT COUNT(*) FROM prop_events"), 2);
  // The mark taken out of chapter 2: its event goes, the prop keeps its state.
  EXPECT_EQ(sync(2, "他空手而立。"), " / ACTIVE");
  // The event is rebuilt as an introduction although the prop is active by now, and the prop does
  // not fall back to the introduced state.
  EXPECT_EQ(sync(1, marked("他拔出")), "INTRODUCED / ACTIVE");
}

TEST(PropContextBuilderTest, LockSuggestionsAndWarnings) {
  auto props = std::make_shared<MemoryProps>();
  auto damaged = prop("d", domain::LifecycleState::kDamaged, "c1");
  damaged.introduced_chapter = 4;
  auto waiting = prop("w", domain::LifecycleState::kIntroduced);
  waiting.introduced_chapter = 2;
  waiting.description = std::string(70, 'x');
  auto ended = prop("e", domain::LifecycleState::kActive);
  ended.introduced_chapter = 3;
  ended.resolved_chapter = 7;
  // The three props separate the rules: one damaged and held by c1, one introduced without a
  // holder, and one whose resolved chapter is 7.
  props->props = {damaged, waiting, ended};
  application::props::PropContextBuilder builder(props, std::make_shared<MemoryEvents>());
  EXPECT_TRUE(builder.build_for_chapter("n1", 5).prop_suggestions.empty());
  const auto context = builder.build_for_chapter("n1", 7, {"c2"});
  // With only c2 present, the prop held by c1 is left out, and so is the one resolved in this very
  // chapter. The prop without a holder is still listed.
  EXPECT_EQ(context.prop_fact_lock, "[道具状态锁 — 不可违反]\n- 道具w（无持有者）: 已登场");
  // The description of 70 characters is cut to 60.
  EXPECT_EQ(context.prop_suggestions,
            "[道具建议引入 — 可忽略]\n- 道具w（已登场，无持有者）: " + std::string(60, 'x'));
  EXPECT_TRUE(context.prop_warnings.empty());
  // The chapter named in the warning is the damaged prop's introduced_chapter, 4. This call passes
  // no characters, unlike the one for chapter 7, where no warning appears.
  EXPECT_EQ(builder.build_for_chapter("n1", 6).prop_warnings,
            "[一致性警告]\n⚠ 道具d 已损毁（第4章前），请勿描述为完整状态");
}

}  // namespace
