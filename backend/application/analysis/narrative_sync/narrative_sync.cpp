/*
 * Turns a saved chapter into narrative records: one model call extracts a bundle, a second service
 * scores tension into that same bundle, and a chain of steps then writes its parts to the stores
 * that were supplied. The entry function rejects blank text and missing core services, then holds
 * the novel's lock while a single-use run object does the work. Most steps are guarded, so one
 * failing store is logged and the others still get their data. Waits on the write barrier separate
 * the queued writes from the steps that read them back. The returned flags tell which parts were
 * stored.
 */
#include "application/analysis/narrative_sync/narrative_sync.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "application/analysis/narrative_sync/extraction_bundle.h"
#include "application/analysis/narrative_sync/narrative_lexicon.h"
#include "application/analysis/narrative_sync/sync_characters.h"
#include "application/analysis/narrative_sync/sync_extras.h"
#include "application/analysis/narrative_sync/sync_foreshadowing.h"
#include "application/analysis/narrative_sync/sync_log.h"
#include "application/analysis/narrative_sync/sync_storylines.h"
#include "application/analysis/tension_scoring_service.h"
#include "application/indexing/chapter_indexing_service.h"
#include "application/knowledge/knowledge_service.h"
#include "application/novels/write_barrier.h"
#include "common/text/code_points.h"
#include "common/text/error_kind.h"
#include "common/text/unicode.h"
#include "common/threads/keyed_locks.h"
#include "domain/foreshadowing/foreshadowing_repository.h"
#include "domain/structure/story_node_repository.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/book_extent_reads.h"

namespace vellumor::application::narrative {

namespace {

constexpr std::size_t kMaxBeatSections = 32;
// Used for the vector index only when the chapter has neither a summary nor beat sections.
constexpr std::size_t kIndexFallbackChars = 800;

// One lock per novel: two syncs of one book in this process take turns, so
// neither reads the other's half-written storylines or registry. The other
// process is kept apart by the registry's guarded change and the storyline
// writer's merge.
threads::KeyedLocks<std::mutex>::Guard novel_sync_lock(const std::string& novel_id) {
  static auto* locks =
      new threads::KeyedLocks<std::mutex>();  // outlives threads still at work at exit
  return locks->lock(novel_id);
}

// Works on code points because full-width marks such as "；" take several bytes in UTF-8, and
// matching single bytes would cut characters apart. Neighbouring separators leave blank parts,
// which are dropped: "甲；；乙" split at "；" gives "甲" and "乙".
std::vector<std::string> split_runs(const std::string& value, const std::u32string& separators) {
  std::vector<std::string> parts;
  std::u32string current;
  for (char32_t point : text::to_u32(value)) {
    if (separators.find(point) != std::u32string::npos) {
      parts.push_back(text::to_utf8(current));
      current.clear();
    } else {
      current.push_back(point);
    }
  }
  parts.push_back(text::to_utf8(current));
  std::vector<std::string> kept;
  for (auto& part : parts) {
    std::string trimmed = text::strip(part);
    if (!trimmed.empty()) kept.push_back(std::move(trimmed));
  }
  return kept;
}

// Collects unresolved foreshadowing descriptions first, then the questions of pending subtext
// entries; the extraction prompt is given this list.
std::vector<std::string> pending_foreshadow_texts(const std::string& novel_id, int chapter_number,
                                                  domain::ForeshadowingRepository& foreshadowing) {
  std::vector<std::string> pending;
  try {
    if (const auto registry = foreshadowing.get_by_novel_id(domain::NovelId(novel_id))) {
      for (const auto& entry : registry->get_unresolved()) {
        if (!text::is_blank(entry.description())) pending.push_back(entry.description());
      }
      for (const auto& entry : registry->get_pending_subtext_entries()) {
        if (!text::is_blank(entry.question())) pending.push_back(entry.question());
      }
    }
    VLOG_DEBUG(narrative_sync_log(), "伏笔消费检测：获取到 {} 个待回收伏笔 novel={} ch={}",
               pending.size(), novel_id, chapter_number);
  } catch (const std::exception& failure) {
    VLOG_WARN(narrative_sync_log(), "获取待回收伏笔失败: {}", failure.what());
    // A failure midway drops what was gathered so far, so the extraction gets either the full list
    // or none.
    pending.clear();
  }
  return pending;
}

// Fallback source of beat sections: splits the outline of the first node that bears exactly this
// chapter number. No repository, no such node or a failed read all give an empty list.
std::vector<std::string> structure_beat_sections(const std::string& novel_id, int chapter_number,
                                                 domain::StoryNodeRepository* nodes) {
  if (nodes == nullptr) return {};
  try {
    for (const auto& node :
         nodes->get_chapter_nodes_in_range(novel_id, chapter_number, chapter_number)) {
      if (node.number != chapter_number) continue;
      return outline_beat_sections(node.outline.value_or(""));
    }
  } catch (const std::exception& failure) {
    VLOG_DEBUG(narrative_sync_log(), "从结构树取 outline 失败 novel={} ch={}: {}", novel_id,
               chapter_number, failure.what());
  }
  return {};
}

// Runs `step`, logging its failure under `line`; false when it threw.
template <typename Step>
bool guarded_step(const char* line, const std::string& novel_id, int chapter_number, Step&& step) {
  try {
    // A throw skips the rest of this step but not the steps after it. Nothing here undoes what the
    // step had done before it threw.
    step();
    return true;
  } catch (const std::exception& failure) {
    VLOG_WARN(narrative_sync_log(), "{} novel={} ch={}: {}", line, novel_id, chapter_number,
              failure.what());
    return false;
  }
}

// State of one sync, meant for a single run() call, since the flags, pending texts and beat
// sections build up in the members. It keeps references to the caller's arguments, so it must not
// outlive them. It must not be copied or moved either, because barrier_ and writer_ may point into
// its own optionals.
class SyncRun {
 public:
  SyncRun(const std::string& novel_id, int chapter_number, const std::string& content,
          const NarrativeSyncStores& stores)
      : novel_id_(novel_id), chapter_(chapter_number), content_(content), stores_(stores) {
    // A barrier or writer supplied by the caller is borrowed; otherwise one is built on the
    // database and owned here. This dereferences stores_.db, which the entry function has already
    // checked.
    if (stores_.barrier == nullptr) {
      owned_barrier_.emplace(*stores_.db);
      barrier_ = &*owned_barrier_;
    } else {
      barrier_ = stores_.barrier;
    }
    if (stores_.storyline_writer == nullptr) {
      owned_writer_.emplace(*stores_.db);
      writer_ = &*owned_writer_;
    } else {
      writer_ = stores_.storyline_writer;
    }
  }

  Json run(const Json* micro_beats);

 private:
  void extract();
  void score_tension();
  void write_summary_entry(const Json* micro_beats);
  void persist_chapter_extras();
  // The bound of the storylines this chapter begins or extends; 0 (none)
  // when it cannot be read.
  int book_last_chapter();
  void index_vector();
  // The queued writes so far are stored before the next step reads.
  void settle() {
    // A failed wait is only logged, so the steps that follow run even when the queued writes were
    // not confirmed.
    try {
      barrier_->wait();
    } catch (const std::exception& failure) {
      VLOG_WARN(narrative_sync_log(), "叙事同步等待写入确认失败 novel={} ch={}: {}", novel_id_,
                chapter_, failure.what());
    }
  }

  const std::string& novel_id_;
  const int chapter_;
  const std::string& content_;
  const NarrativeSyncStores& stores_;
  std::optional<PersistenceWriteBarrier> owned_barrier_;
  std::optional<QueuedStorylineWriter> owned_writer_;
  WriteBarrier* barrier_ = nullptr;
  StorylineWriter* writer_ = nullptr;

  Json flags_ = initial_sync_flags();
  // Starts as the empty bundle, so the later steps have the expected shape to read even when
  // extraction fails.
  Json bundle_ = empty_extraction_bundle();
  // Tells a real extraction from the empty bundle. Steps run without error on an empty bundle too,
  // so several flags also require this to be true.
  bool extracted_ = false;
  std::optional<domain::knowledge::ChapterSummary> existing_;
  std::vector<std::string> pending_;
  std::vector<std::string> beat_sections_;
};

// A failed model call does not end the sync: the run goes on with the empty bundle, and the
// summary entry is then saved as a draft.
void SyncRun::extract() {
  try {
    auto outcome =
        llm_chapter_extract_bundle(*stores_.llm, content_, chapter_, pending_, stores_.registry);
    bundle_ = std::move(outcome.bundle);
    extracted_ = outcome.extracted;
  } catch (const std::exception& failure) {
    VLOG_WARN(narrative_sync_log(), "LLM 章末 bundle 失败 novel={} ch={}: {}", novel_id_, chapter_,
              failure.what());
    bundle_ = empty_extraction_bundle();
    extracted_ = false;
  }
}

void SyncRun::score_tension() {
  // 50 is the reference when there is no chapter store, no earlier score, or the lookup fails.
  double previous = 50.0;
  if (stores_.chapters != nullptr) {
    try {
      previous = previous_chapter_tension(*stores_.db, novel_id_, chapter_).value_or(50.0);
    } catch (const std::exception&) {
      // The model's reference point stays neutral.
    }
  }
  // Stays unevaluated when scoring throws, so a failed call and an answer without valid scores
  // meet in the same branch below. After a throw two warnings are logged, the first with the
  // cause.
  domain::TensionDimensions dimensions = domain::TensionDimensions::unevaluated();
  try {
    dimensions = TensionScoringService(*stores_.llm, stores_.gateway)
                     .score_chapter(content_, chapter_, previous);
  } catch (const std::exception& failure) {
    VLOG_WARN(narrative_sync_log(), "独立张力评分失败 novel={} ch={}: {}", novel_id_, chapter_,
              failure.what());
  }
  if (dimensions.is_evaluated()) {
    VLOG_INFO(narrative_sync_log(),
              "独立张力评分完成 novel={} ch={} composite={:.1f} plot={:.0f} emotional={:.0f} "
              "pacing={:.0f}",
              novel_id_, chapter_, dimensions.composite_score(), dimensions.plot_tension(),
              dimensions.emotional_tension(), dimensions.pacing_tension());
  } else {
    VLOG_WARN(narrative_sync_log(), "独立张力评分失败 novel={} ch={}: {}", novel_id_, chapter_,
              "模型未给出有效评分");
  }
  // The scores go into the bundle whatever the outcome, because persist_chapter_extras and the
  // final composite flag read them from there.
  bundle_["tension_score"] = dimensions.composite_score();
  bundle_["tension_dimensions"] = Json{{"plot_tension", dimensions.plot_tension()},
                                       {"emotional_tension", dimensions.emotional_tension()},
                                       {"pacing_tension", dimensions.pacing_tension()},
                                       {"composite_score", dimensions.composite_score()}};
}

// Merges the new bundle with the stored entry. Key events and open threads fall back to the stored
// text when the model gave none, and the consistency note is carried over, as the bundle does not
// supply it. The summary has no fallback: an empty one is written as it is and marks the entry
// "draft".
void SyncRun::write_summary_entry(const Json* micro_beats) {
  const std::string summary = bundle_.value("summary", std::string());
  std::string key_events = bundle_.value("key_events", std::string());
  std::string open_threads = bundle_.value("open_threads", std::string());
  std::string consistency_note;
  if (existing_) {
    consistency_note = existing_->consistency_note;
    if (key_events.empty()) key_events = existing_->key_events;
    if (open_threads.empty()) open_threads = existing_->open_threads;
  }
  Json beats = Json::array();
  // Beats handed in by the caller win over the stored ones. An empty or non-array value counts as
  // not given, so it does not wipe stored beats.
  if (micro_beats != nullptr && micro_beats->is_array() && !micro_beats->empty()) {
    beats = *micro_beats;
  } else if (existing_ && existing_->micro_beats.is_array() && !existing_->micro_beats.empty()) {
    beats = Json::parse(existing_->micro_beats.dump());
  }
  domain::knowledge::ChapterSummary entry;
  entry.chapter_id = chapter_;
  entry.summary = summary;
  entry.key_events = key_events.empty() ? "（未提取）" : key_events;
  entry.open_threads = open_threads.empty() ? "无" : open_threads;
  entry.consistency_note = consistency_note;
  entry.beat_sections = beat_sections_;
  entry.micro_beats = nlohmann::json::parse(beats.dump());
  entry.sync_status = summary.empty() ? "draft" : "synced";
  stores_.knowledge->upsert_chapter_summary(novel_id_, entry);
}

// Losing the chapter count only removes the upper bound; the storylines are still recorded.
int SyncRun::book_last_chapter() {
  try {
    return persistence::book_last_chapter(*stores_.db, novel_id_);
  } catch (const std::exception& failure) {
    VLOG_WARN(narrative_sync_log(), "读取全书章数失败，本章故事线不设上限 novel={} ch={}: {}",
              novel_id_, chapter_, failure.what());
    return 0;
  }
}

// Writes the tension, storyline, snapshot, dialogue and timeline parts. They share one guard in
// run(), so a throw in an earlier part skips the later ones. It must run after score_tension,
// which puts the score and dimensions into the bundle.
void SyncRun::persist_chapter_extras() {
  const Json progress = bundle_.value("storyline_progress", Json::array());
  const double score = bundle_.value("tension_score", -1.0);
  if (stores_.chapters != nullptr) {
    write_tension_ephemeral(*stores_.db, novel_id_, chapter_, score,
                            &bundle_["tension_dimensions"]);
    if (stores_.plot_arcs != nullptr)
      auto_generate_plot_point(*stores_.db, *stores_.plot_arcs, novel_id_, chapter_, score);
  }
  if (stores_.storylines != nullptr) {
    // This getter throws while its word file is broken. The tension has been written by then, but
    // the parts below are skipped.
    const auto profile = get_storyline_normalization_profile();
    const StorylineStep step{novel_id_, chapter_, progress,           *stores_.storylines,
                             *writer_,  *profile, book_last_chapter()};
    record_storyline_progress(step);
    advance_storyline_milestones(step);
    // A first chapter that reports no storyline progress gets a main line started from its
    // summary. With progress, chapter 1 has its ranges adjusted like any other chapter.
    if (chapter_ == 1 && progress.empty()) {
      init_first_chapter_main_line(novel_id_, chapter_, bundle_.value("summary", std::string()),
                                   *stores_.storylines, *writer_, step.last_chapter);
    } else {
      adjust_storyline_ranges(step);
    }
  }
  if (chapter_ == 1) init_first_snapshot(*stores_.db, novel_id_, chapter_);
  if (stores_.events != nullptr) persist_dialogues(novel_id_, chapter_, bundle_, *stores_.events);
  persist_timeline_notes(*stores_.db, novel_id_, chapter_, bundle_);
}

// Indexes the best short text at hand: the summary, else the joined beat sections, else the first
// 800 code points of the chapter. With an empty summary and the beats "甲" and "乙", the indexed
// text is "甲；乙".
void SyncRun::index_vector() {
  if (stores_.indexing == nullptr) return;
  std::string indexed = text::strip(bundle_.value("summary", std::string()));
  if (indexed.empty() && !beat_sections_.empty()) indexed = text::join(beat_sections_, "；");
  if (indexed.empty()) indexed = text::head(content_, kIndexFallbackChars);
  try {
    // The collection has to exist before anything is indexed into it. The flag is set only after
    // both calls return, so a failure in either leaves it false.
    stores_.indexing->ensure_collection(novel_id_);
    stores_.indexing->index_chapter_summary(novel_id_, chapter_, indexed);
    flags_["vector_stored"] = true;
    VLOG_DEBUG(narrative_sync_log(), "章节向量索引完成 novel={} ch={}", novel_id_, chapter_);
  } catch (const std::exception& failure) {
    VLOG_WARN(narrative_sync_log(), "章节向量索引失败 novel={} ch={}: [{}] {}", novel_id_, chapter_,
              text::error_kind(failure), failure.what());
  }
}

Json SyncRun::run(const Json* micro_beats) {
  try {
    existing_ = stores_.knowledge->get_chapter_summary(novel_id_, chapter_);
  } catch (const std::exception&) {
    // An unreadable entry is a missing one: the sync writes it afresh.
  }
  // Must come before extract(), which passes these texts to the model call.
  if (stores_.foreshadowing != nullptr)
    pending_ = pending_foreshadow_texts(novel_id_, chapter_, *stores_.foreshadowing);
  extract();
  score_tension();
  // Beat sections already stored for the chapter take precedence; the structure tree is asked only
  // when none of them holds text.
  if (existing_) {
    for (const auto& section : existing_->beat_sections) {
      if (!text::is_blank(section)) beat_sections_.push_back(text::strip(section));
    }
  }
  if (beat_sections_.empty())
    beat_sections_ = structure_beat_sections(novel_id_, chapter_, stores_.story_nodes);
  // Not guarded, unlike the store steps below: if the summary entry cannot be written, the
  // exception ends the sync and reaches the caller.
  write_summary_entry(micro_beats);

  if (stores_.triples != nullptr || stores_.foreshadowing != nullptr) {
    // Triples and foreshadowing share one guard, so a failure while storing triples skips the
    // foreshadowing and leaves both flags false.
    const bool ran = guarded_step("bundle 三元组/伏笔落库失败", novel_id_, chapter_, [&] {
      if (stores_.triples != nullptr)
        persist_bundle_triples(novel_id_, chapter_, bundle_, *stores_.triples);
      if (stores_.foreshadowing != nullptr)
        persist_bundle_foreshadows(novel_id_, chapter_, bundle_, *stores_.foreshadowing);
    });
    flags_["triples_extracted"] = ran && extracted_ && stores_.triples != nullptr;
    flags_["foreshadow_stored"] = ran && extracted_ && stores_.foreshadowing != nullptr;
  }
  if (stores_.storylines != nullptr || stores_.chapters != nullptr || stores_.events != nullptr) {
    guarded_step("bundle 故事线/张力/对话落库失败", novel_id_, chapter_,
                 [&] { persist_chapter_extras(); });
  }
  if (stores_.causal_edges != nullptr) {
    guarded_step("因果边落库失败", novel_id_, chapter_, [&] {
      // True only when at least one edge was stored. If the call throws, the assignment does not
      // happen and the initial false remains.
      flags_["causal_edges_stored"] =
          persist_causal_edges(novel_id_, chapter_, bundle_, *stores_.causal_edges) > 0;
    });
  }
  if (stores_.character_states != nullptr) {
    // Both character steps share this object but are guarded apart, so failed mutations do not
    // keep the end states from being written. Mutations go first.
    CharacterStateWork work(novel_id_, *stores_.character_states, stores_.bibles);
    guarded_step("人物状态突变落库失败", novel_id_, chapter_, [&] {
      flags_["character_mutations_stored"] = work.persist_mutations(chapter_, bundle_) > 0;
    });
    guarded_step("章末人物状态落库失败", novel_id_, chapter_,
                 [&] { work.persist_end_states(chapter_, bundle_); });
  }
  // Waits here because the memory atom and debt steps come after the stores written above.
  settle();
  guarded_step("MemoryAtom 双写失败", novel_id_, chapter_, [&] {
    flags_["memory_atoms_stored"] = persist_bundle_memory_atoms(novel_id_, chapter_, bundle_,
                                                                stores_.bibles, stores_.memory) > 0;
  });
  if (stores_.debts != nullptr) {
    const bool ran = guarded_step("叙事债务更新失败", novel_id_, chapter_, [&] {
      update_narrative_debts(novel_id_, chapter_, bundle_, *stores_.debts, stores_.causal_edges);
    });
    flags_["debt_updated"] = ran && extracted_;
  }
  // Waits again for whatever the last two steps queued, so the message that the chapter is stored
  // is logged after that wait.
  settle();
  VLOG_INFO(narrative_sync_log(),
            "分章叙事已落库 novel={} ch={} beats={}(src=planning/knowledge) summary_len={}",
            novel_id_, chapter_, beat_sections_.size(),
            text::code_point_length(bundle_.value("summary", std::string())));
  index_vector();
  flags_["bundle_extracted"] = extracted_;
  // -1.0 stands for "no score". The exact comparison works because the value is an assigned
  // marker, not a calculated result. Without a score the key is left out of the flags altogether.
  if (const double score = bundle_.value("tension_score", -1.0); score != -1.0)
    flags_["tension_composite"] = score;
  return flags_;
}

}  // namespace

// The flags before any step has run, also returned unchanged for a blank chapter.
// "tension_composite" is not among them, so readers must allow for its absence.
Json initial_sync_flags() {
  return Json{{"vector_stored", false},
              {"foreshadow_stored", false},
              {"triples_extracted", false},
              {"causal_edges_stored", false},
              {"character_mutations_stored", false},
              {"memory_atoms_stored", false},
              {"debt_updated", false},
              {"bundle_extracted", false}};
}

// Splits by lines first and by sentence marks only when that gives a single piece. "甲。乙；丙" gives
// three sections, while "甲。乙\n丙" gives two, the first keeping its "。". Sections beyond the 32nd
// are dropped.
std::vector<std::string> outline_beat_sections(const std::string& outline) {
  const std::string trimmed = text::strip(outline);
  if (trimmed.empty()) return {};
  std::vector<std::string> sections = split_runs(trimmed, U"\n\r");
  if (sections.size() <= 1) sections = split_runs(trimmed, U"；;。！？!?");
  if (sections.size() > kMaxBeatSections) sections.resize(kMaxBeatSections);
  return sections;
}

Json sync_chapter_narrative_after_save(const std::string& novel_id, int chapter_number,
                                       const std::string& content,
                                       const NarrativeSyncStores& stores,
                                       const Json* chapter_micro_beats) {
  // Comes before the service check, so blank text gives the initial flags even when services are
  // missing, and it does not wait for the novel's lock.
  if (text::is_blank(content)) {
    VLOG_DEBUG(narrative_sync_log(), "跳过叙事同步：正文为空 novel={} ch={}", novel_id,
               chapter_number);
    return initial_sync_flags();
  }
  if (stores.llm == nullptr || stores.knowledge == nullptr || stores.db == nullptr) {
    throw std::invalid_argument("叙事同步缺少模型服务、知识服务或数据库，无法执行");
  }
  // Held until the run has finished, its barrier waits and vector indexing included, so a second
  // sync of the same novel starts only after that.
  const auto turn = novel_sync_lock(novel_id);
  return SyncRun(novel_id, chapter_number, content, stores).run(chapter_micro_beats);
}

}  // namespace vellumor::application::narrative
