/*
 * Stores what a synced chapter yields besides foreshadowing entries: tension columns, a plot
 * point, a first snapshot, dialogue events, timeline notes and narrative debts. The functions
 * share no state in memory and meet only in the stores. auto_generate_plot_point, for instance,
 * gets this chapter's score as an argument but reads the previous one from the tension table, so
 * chapter N can yield a point only once chapter N-1 has been scored there. Most failures are
 * logged and stay inside their step, while write_tension_ephemeral rethrows database errors other
 * than a lock.
 */
#include "application/analysis/narrative_sync/sync_extras.h"

#include <sqlite3.h>

#include <cmath>

#include "application/analysis/narrative_sync/sync_log.h"
#include "application/analysis/workbench_monitor.h"
#include "common/ids/ids.h"
#include "common/json/json_text.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "common/text/value_text.h"
#include "common/time/timestamps.h"
#include "domain/tension/plot_arc.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/database/sqlite_error.h"
#include "infrastructure/persistence/repositories/chapter_tension_store.h"
#include "infrastructure/persistence/repositories/snapshot_store.h"
#include "infrastructure/persistence/repositories/timeline_note_store.h"

namespace vellumor::application::narrative {

namespace {

// A score of exactly this value means that no evaluation took place; -1.0 has an exact binary
// form, so the == tests on it hold.
constexpr double kUnevaluatedTension = -1.0;

// Rounds for the description texts alone, a half going to the even neighbour: 62.5 reads 62 and
// 63.5 reads 64. The rule compares unrounded scores, so a text may show 65 for a 64.6 that missed
// the 65 limit.
std::string whole_text(double value) {
  return std::to_string(static_cast<long long>(text::round_half_even(value, 0)));
}

// The key is tested first because operator[] on a const JSON object is undefined for a missing
// key.
std::optional<double> ex_number(const Json& map, const char* key) {
  if (!map.is_object() || !map.contains(key)) return std::nullopt;
  return item_fraction(map[key]);
}

}  // namespace

// A change of 10 or more is settled by its direction, and only smaller moves reach the last two
// tests. So 30 to 15 is a resolution although both scores are low, and 50 to 55 gives no point.
std::optional<PlotPointDecision> plot_point_for(double previous, double score) {
  using domain::PlotPointType;
  const std::string p = whole_text(previous);
  const std::string s = whole_text(score);
  // A rise is named by where it lands, highest limit first: 60 to 76 is a climax, 45 to 58 a
  // turning point, 20 to 40 rising action.
  if (score - previous >= 10) {
    if (score >= 75)
      return PlotPointDecision{PlotPointType::kClimax, "高潮：张力从 " + p + " 跃升至 " + s};
    if (score >= 55)
      return PlotPointDecision{PlotPointType::kTurningPoint, "转折：张力从 " + p + " 上升至 " + s};
    return PlotPointDecision{PlotPointType::kRisingAction, "升温：张力从 " + p + " 提升至 " + s};
  }
  if (previous - score >= 10) {
    // Falling action needs a high start and a low end, as in 70 to 40; 70 to 50 ends too high and
    // becomes a resolution.
    if (previous >= 65 && score < 45) {
      return PlotPointDecision{PlotPointType::kFallingAction, "回落：张力从 " + p + " 降至 " + s};
    }
    return PlotPointDecision{PlotPointType::kResolution, "缓和：张力从 " + p + " 回落至 " + s};
  }
  // The move is under 10 here, so this catches a score that just crosses 65, such as 60 to 66.
  // From 66 to 70 nothing is made, as the previous chapter was already above the limit.
  if (score >= 65 && previous < 65)
    return PlotPointDecision{PlotPointType::kClimax, "高峰：张力达到 " + s};
  if (score <= 30 && previous <= 30) {
    return PlotPointDecision{PlotPointType::kOpening,
                             "持续低张：" + p + "→" + s + "（需注入冲突）"};
  }
  return std::nullopt;
}

// Non-empty dimensions take precedence, and tension_score is then ignored even if the composite is
// unevaluated. Without them a finite score is written alone; with neither, nothing is written and
// the result is still true.
bool write_tension_ephemeral(persistence::DatabaseConnection& db, const std::string& novel_id,
                             int chapter_number, std::optional<double> tension_score,
                             const Json* dimensions) {
  try {
    if (dimensions != nullptr && dimensions->is_object() && !dimensions->empty()) {
      const auto composite = ex_number(*dimensions, "composite_score");
      // A missing composite counts as unevaluated. The stored row stays as it was, and the caller
      // cannot tell this skip from a write by the result.
      if (!composite || *composite == kUnevaluatedTension) {
        VLOG_WARN(narrative_sync_log(), "跳过 unevaluated 张力写入 novel={} ch={}", novel_id,
                  chapter_number);
        return true;
      }
      // An absent or unreadable dimension goes to the store as JSON null, not as a number that
      // would pass for a real score.
      const auto column = [&](const char* key) -> nlohmann::json {
        const auto value = ex_number(*dimensions, key);
        return value ? nlohmann::json(*value) : nlohmann::json();
      };
      persistence::ChapterTensionStore(db).write_dimensions(
          novel_id, chapter_number, *composite, column("plot_tension"), column("emotional_tension"),
          column("pacing_tension"));
      VLOG_DEBUG(narrative_sync_log(), "张力维度已落库 novel={} ch={} composite={:.1f}", novel_id,
                 chapter_number, *composite);
    } else if (tension_score && std::isfinite(*tension_score)) {
      persistence::ChapterTensionStore(db).write_score(novel_id, chapter_number, *tension_score);
      VLOG_DEBUG(narrative_sync_log(), "张力值已落库 novel={} ch={} tension={:.1f}", novel_id,
                 chapter_number, *tension_score);
    }
    return true;
  } catch (const persistence::SqliteError& failure) {
    const int code = failure.primary_code();
    // Only a lock becomes false here. The rethrow below leaves the function, because the
    // std::exception handler after it does not cover exceptions thrown from a sibling handler.
    if (code == SQLITE_BUSY || code == SQLITE_LOCKED) {
      VLOG_WARN(narrative_sync_log(), "_write_tension_ephemeral: DB 被锁，写入失败: {}",
                failure.what());
      return false;
    }
    throw;
  } catch (const std::exception& failure) {
    VLOG_WARN(narrative_sync_log(), "_write_tension_ephemeral: 张力值落库失败 novel={} ch={}: {}",
              novel_id, chapter_number, failure.what());
    return false;
  }
}

std::optional<double> previous_chapter_tension(persistence::DatabaseConnection& db,
                                               const std::string& novel_id, int chapter_number) {
  const auto row = persistence::ChapterTensionStore(db).tension_of(novel_id, chapter_number - 1);
  if (!row || !row->contains("tension_score") || !(*row)["tension_score"].is_number())
    return std::nullopt;
  const double value = (*row)["tension_score"].get<double>();
  if (!std::isfinite(value)) return std::nullopt;
  // A new row holds the column default (50 beside no dimensions) until it is
  // scored: that is no tension the chapter had, and no rise starts from it.
  ChapterTensionRow stored;
  stored.tension_score = value;
  // plot_tension keeps its initial value when the column is null, so the check below can weigh the
  // score together with the absence of dimensions.
  if (row->contains("plot_tension") && (*row)["plot_tension"].is_number()) {
    stored.plot_tension = (*row)["plot_tension"].get<double>();
  }
  if (is_unscored_tension(stored)) return std::nullopt;
  return value;
}

// Every early return comes before the save, so a run that makes no point leaves the stored arc
// untouched and creates none.
void auto_generate_plot_point(persistence::DatabaseConnection& db, domain::PlotArcRepository& arcs,
                              const std::string& novel_id, int chapter_number, double score) {
  try {
    if (score == kUnevaluatedTension) return;
    const auto previous = previous_chapter_tension(db, novel_id, chapter_number);
    if (!previous) return;
    const auto decision = plot_point_for(*previous, score);
    if (!decision) return;
    auto arc = arcs.get_by_novel_id(domain::NovelId(novel_id));
    // The new arc exists only in memory until the save below; its point list is empty, so the
    // duplicate check lets it pass.
    if (!arc)
      arc.emplace(ids::uuid4(), domain::NovelId(novel_id), std::vector<domain::PlotPoint>{},
                  "default", "主情节弧");
    // A chapter keeps its first point: a repeated sync adds no second one, even if the new score
    // would give another type.
    for (const auto& point : arc->key_points) {
      if (point.chapter_number() == chapter_number) return;
    }
    const auto level = domain::tension_level_from_score(score);
    arc->add_plot_point(
        domain::PlotPoint(chapter_number, decision->type, decision->description, level));
    arcs.save(*arc);
    VLOG_INFO(narrative_sync_log(), "自动生成剧情点 novel={} ch={} type={} tension={:.0f} level={}",
              novel_id, chapter_number, domain::to_text(decision->type), score,
              domain::display_name(level));
  } catch (const std::exception& failure) {
    VLOG_WARN(narrative_sync_log(), "自动生成剧情点失败 novel={} ch={}: {}", novel_id,
              chapter_number, failure.what());
  }
}

// The check goes by novel, not by chapter, and chapter_number only helps to build the chapter id.
// A call for chapter 4 of a novel without snapshots would therefore create one too.
void init_first_snapshot(persistence::DatabaseConnection& db, const std::string& novel_id,
                         int chapter_number) {
  try {
    persistence::SnapshotStore snapshots(db);
    if (snapshots.has_snapshot(novel_id)) {
      VLOG_INFO(narrative_sync_log(), "首章已有快照，跳过初始化 novel={}", novel_id);
      return;
    }
    const std::string id = "snapshot-" + ids::uuid4();
    const std::string stamp = timestamps::iso_utc_naive();
    // One stamp serves both the JSON state and the row, so the two times agree. For novel n1 and
    // chapter 1 the chapter list is a one-element array holding n1-ch1.
    snapshots.insert_first_chapter_snapshot(
        id, novel_id,
        json_text::dump_unescaped(
            nlohmann::json::array({novel_id + "-ch" + std::to_string(chapter_number)})),
        json_text::dump_unescaped(nlohmann::json{{"exists", true}, {"timestamp", stamp}}), stamp);
    VLOG_INFO(narrative_sync_log(), "首章自动创建快照 novel={} snapshot={}", novel_id, id);
  } catch (const std::exception& failure) {
    VLOG_WARN(narrative_sync_log(), "首章快照初始化失败 novel={}: {}", novel_id, failure.what());
  }
}

// Only dialogues with both speaker and content become events. An exception ends the loop, but the
// count rises after each successful append, so the events before it are still reported.
int persist_dialogues(const std::string& novel_id, int chapter_number, const Json& bundle,
                      domain::memory::NarrativeEventRepository& events) {
  const Json items = bundle.value("dialogues", Json::array());
  if (items.empty()) return 0;
  int appended = 0;
  try {
    for (const auto& item : items) {
      const std::string speaker = item_text(item, "speaker");
      const std::string content = item_text(item, "content");
      if (speaker.empty() || content.empty()) continue;
      std::string summary = speaker + ": " + head_chars(content, 100);
      // The length is counted in code points, not bytes: a Chinese text of 100 characters gets no
      // dots, one of 101 does.
      if (text::code_point_length(content) > 100) summary += "...";
      std::vector<std::string> tags = {"对话:" + speaker};
      if (const std::string context = item_text(item, "context"); !context.empty())
        tags.push_back("场景:" + context);
      events.append_event(novel_id, chapter_number, summary, nlohmann::json::array(), tags);
      ++appended;
    }
    // Logs the size of the whole list, skipped items included, so it can exceed the returned
    // count.
    VLOG_INFO(narrative_sync_log(), "对话提取完成 novel={} ch={} count={}", novel_id,
              chapter_number, items.size());
  } catch (const std::exception& failure) {
    VLOG_WARN(narrative_sync_log(), "对话落库失败 novel={} ch={}: {}", novel_id, chapter_number,
              failure.what());
  }
  return appended;
}

// Gathers all notes first and hands them over in one append, so an exception while reading an item
// stops the step before the store is touched.
int persist_timeline_notes(persistence::DatabaseConnection& db, const std::string& novel_id,
                           int chapter_number, const Json& bundle) {
  const Json items = bundle.value("timeline_events", Json::array());
  if (items.empty()) return 0;
  int stored = 0;
  try {
    std::vector<persistence::TimelineNoteInsert> notes;
    for (const auto& item : items) {
      const std::string event = item_text(item, "event");
      if (event.empty()) continue;
      std::string time_point = item_text(item, "time_point");
      // An event without a time is placed by its chapter, for example 第3章 for chapter 3.
      if (time_point.empty()) time_point = "第" + std::to_string(chapter_number) + "章";
      notes.push_back({"tl-" + ids::uuid4(), time_point, event, item_text(item, "description")});
    }
    persistence::TimelineNoteStore(db).append(novel_id, notes);
    stored = static_cast<int>(notes.size());
    VLOG_INFO(narrative_sync_log(), "时间轴事件提取完成 novel={} ch={} count={}", novel_id,
              chapter_number, items.size());
  } catch (const std::exception& failure) {
    VLOG_WARN(narrative_sync_log(), "时间轴落库失败 novel={} ch={}: {}", novel_id, chapter_number,
              failure.what());
    return 0;
  }
  return stored;
}

// Opens debts first, then settles foreshadowing debts, then causal ones, and marks overdue debts
// last. Each save, each resolve and each later step catches its own exceptions, so one failure
// does not stop the rest, and the result counts only successful saves. `edges` may be null, which
// skips the causal settling.
int update_narrative_debts(const std::string& novel_id, int chapter_number, const Json& bundle,
                           domain::NarrativeDebtRepository& debts,
                           domain::CausalEdgeRepository* edges) {
  int created = 0;
  for (const auto& wrapped : bundle.value("causal_edges", Json::array())) {
    const Json& item = unwrap_item(wrapped);
    const std::string source = item_text(item, "source_event");
    const std::string target = item_text(item, "target_event");
    if (source.empty() || target.empty()) continue;
    // A missing or unreadable strength counts as 0.8 and so opens a debt; 0.6 itself still passes
    // the limit.
    const double strength =
        item_fraction(item.contains("strength") ? item["strength"] : Json()).value_or(0.8);
    if (strength < 0.6) continue;
    try {
      // Strength 0.92 gives chapter + 15 and 4, 0.8 gives chapter + 15 and 3, 0.75 gives chapter +
      // 10 and 3, 0.65 gives chapter + 10 and 2. The description must keep both event texts word
      // for word, because the causal settling below searches it for them.
      debts.save(domain::NarrativeDebt(
          "", novel_id, domain::DebtType::kCausalChain, source + " → " + target, chapter_number,
          chapter_number + (strength >= 0.8 ? 15 : 10),
          strength >= 0.9   ? 4
          : strength >= 0.7 ? 3
                            : 2,
          false, std::nullopt,
          item_names(item.contains("involved_characters") ? item["involved_characters"] : Json()),
          "因果链未闭环，" + target + "尚未发生"));
      ++created;
    } catch (const std::exception& failure) {
      VLOG_DEBUG(narrative_sync_log(), "因果债务入库跳过: {}", failure.what());
    }
  }
  for (const auto& wrapped : bundle.value("character_mutations", Json::array())) {
    const Json& item = unwrap_item(wrapped);
    if (text::to_lower(item_text(item, "mutation_type")) != "motivation") continue;
    const std::string impact = item_text(item, "impact_or_description");
    if (impact.empty()) continue;
    // The fallback of 5 lies under the limit of 7, so a motivation without a readable priority
    // opens no debt. Priorities 7 and 8 are saved with 3, those from 9 up with 4.
    const int priority = item_whole(item.contains("sensitivity_tags_or_priority")
                                        ? item["sensitivity_tags_or_priority"]
                                        : Json())
                             .value_or(5);
    if (priority < 7) continue;
    const std::string name = item_text(item, "character_name");
    try {
      debts.save(domain::NarrativeDebt(
          "", novel_id, domain::DebtType::kCharacterArc, name + "的执念: " + impact, chapter_number,
          chapter_number + 20, priority >= 9 ? 4 : 3, false, std::nullopt,
          name.empty() ? std::vector<std::string>{} : std::vector<std::string>{name},
          "高优先级执念(P" + std::to_string(priority) + ")需要最终闭环"));
      ++created;
    } catch (const std::exception& failure) {
      VLOG_DEBUG(narrative_sync_log(), "角色弧债务入库跳过: {}", failure.what());
    }
  }
  const Json consumed = bundle.value("consumed_foreshadows", Json::array());
  if (!consumed.empty()) {
    try {
      auto open = debts.get_by_type(novel_id, domain::DebtType::kForeshadowing);
      // `open` is read once before the loop and does not show what the loop settles, so `settled`
      // keeps a second text from paying the same debt.
      std::vector<bool> settled(open.size(), false);
      for (const auto& value : consumed) {
        const std::string wanted =
            value.is_string() ? text::to_lower(text::strip(value.get<std::string>())) : "";
        if (wanted.empty()) continue;
        for (std::size_t i = 0; i < open.size(); ++i) {
          if (settled[i] || open[i].is_resolved()) continue;
          const std::string description = text::to_lower(text::strip(open[i].description));
          // Containment in either direction is enough, since a consumed text may be a part of the
          // description or a longer wording around it.
          if (description.find(wanted) == std::string::npos &&
              wanted.find(description) == std::string::npos)
            continue;
          try {
            debts.resolve(open[i].id, chapter_number);
            settled[i] = true;
            VLOG_INFO(narrative_sync_log(), "叙事债务结算 novel={} ch={} debt={}", novel_id,
                      chapter_number, head_chars(open[i].description, 40));
            // A text pays for one debt at most; after a failed resolve the search goes on to the
            // next matching debt.
            break;
          } catch (const std::exception& failure) {
            VLOG_DEBUG(narrative_sync_log(), "叙事债务结算失败: {}", failure.what());
          }
        }
      }
    } catch (const std::exception& failure) {
      VLOG_DEBUG(narrative_sync_log(), "伏笔债务结算失败: {}", failure.what());
    }
  }
  if (edges != nullptr) {
    try {
      std::vector<domain::CausalEdge> closed;
      for (auto& edge : edges->get_by_novel(novel_id)) {
        // Only edges already closed in this chapter count, so the step that resolves edges has to
        // run before this function, or their debts stay open.
        if (edge.is_resolved && edge.resolved_chapter == chapter_number)
          closed.push_back(std::move(edge));
      }
      if (!closed.empty()) {
        for (const auto& debt : debts.get_by_type(novel_id, domain::DebtType::kCausalChain)) {
          if (debt.is_resolved()) continue;
          for (const auto& edge : closed) {
            if (debt.description.find(edge.source_event_summary) == std::string::npos ||
                debt.description.find(edge.target_event_summary) == std::string::npos) {
              continue;
            }
            try {
              debts.resolve(debt.id, chapter_number);
              VLOG_INFO(narrative_sync_log(), "因果债务自动结算 novel={} ch={} debt={}", novel_id,
                        chapter_number, head_chars(debt.description, 40));
            } catch (const std::exception& failure) {
              VLOG_DEBUG(narrative_sync_log(), "因果债务结算失败: {}", failure.what());
            }
            // One closed edge is enough to settle a debt. Leaving here also means that a failed
            // resolve is not tried again for another edge.
            break;
          }
        }
      }
    } catch (const std::exception& failure) {
      VLOG_DEBUG(narrative_sync_log(), "因果边闭环债务结算失败: {}", failure.what());
    }
  }
  // Runs even when the bundle opened and settled nothing, so debts from earlier chapters are still
  // checked.
  try {
    if (const int overdue = debts.mark_overdue_batch(novel_id, chapter_number); overdue > 0) {
      VLOG_INFO(narrative_sync_log(), "叙事债务逾期标记 novel={} ch={} overdue={}", novel_id,
                chapter_number, overdue);
    }
  } catch (const std::exception& failure) {
    VLOG_DEBUG(narrative_sync_log(), "逾期标记失败: {}", failure.what());
  }
  if (created > 0) {
    VLOG_INFO(narrative_sync_log(), "叙事债务更新完成 novel={} ch={} new_debts={}", novel_id,
              chapter_number, created);
  }
  return created;
}

}  // namespace vellumor::application::narrative
