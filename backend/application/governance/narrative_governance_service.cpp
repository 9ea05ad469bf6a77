/*
 * Keeps a novel's chapters in line with its narrative contract. Before a chapter, a budget is
 * derived from story stage, latest report, open debts and contract; after it, the text is checked
 * against the contract and rule-based issues are gathered into a stored report, which may pause
 * the autopilot. That report in turn tightens the next budget. Canonical storylines are filled in
 * from the planning storylines and can be merged. State lives in the governance repository, and
 * most steps also append to an event log whose failures are ignored. Reading the state stores
 * nothing, while the other paths create a missing contract when they need one.
 */
#include "application/governance/narrative_governance_service.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "application/analysis/narrative_sync/narrative_promise.h"
#include "application/governance/storyline_keys.h"
#include "common/ids/ids.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "domain/storyline/storyline_repository.h"
#include "infrastructure/persistence/database/database_connection.h"
#include "infrastructure/persistence/repositories/autopilot_progress_store.h"
#include "infrastructure/persistence/repositories/book_rows.h"
#include "infrastructure/persistence/repositories/governance_book_reads.h"
#include "infrastructure/persistence/repositories/sqlite_governance_repository.h"

namespace vellumor::application::governance {
namespace {

using Json = nlohmann::ordered_json;
using domain::governance::CanonicalStoryline;
using domain::governance::GovernanceIssue;
using domain::governance::GovernanceReport;
using domain::governance::NarrativeContract;

// Stands in for a target that is missing, zero or negative, so progress never divides by zero.
constexpr int kDefaultTargetChapters = 80;
// Shared by story_stage and the checks after a chapter, so both agree on where the opening ends.
constexpr int kOpeningChapters = 12;
// Ordered from mildest to gravest: severity_rank returns the position, so reordering changes every
// severity comparison.
const char* const kSeverities[] = {"info", "low", "medium", "high", "critical"};
// Searched for as literal substrings of the chapter text during the opening chapters.
const char* const kEarlyPayoffTerms[] = {"真相大白",     "彻底平反", "彻底解决", "身份揭晓",
                                         "幕后黑手现身", "大仇得报", "飞升成功", "终局"};
const char* const kPauseNote = "叙事治理发现严重结构风险，已暂停自动驾驶。";

std::vector<std::string> default_forbidden_payoffs() {
  return {"前12章彻底解决书名反差", "前12章让核心敌人无代价退场",
          "前12章一次性公开身份/冤案/传承全部真相"};
}

// The keys are the stage names that story_stage returns.
Json default_reveal_budget() {
  return {{"opening", "hint"},
          {"development", "partial"},
          {"convergence", "major"},
          {"finale", "payoff"}};
}

// Never fails on odd input: a missing key, a null or a map that is no object gives "", and other
// values give their JSON text, so 12 becomes "12".
std::string gov_text(const Json& map, const char* key) {
  if (!map.is_object() || !map.contains(key) || map[key].is_null()) return "";
  const Json& value = map[key];
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// Anything but an array gives an empty list, so an update that sends a wrong type clears the
// field.
std::vector<std::string> gov_texts(const Json& map, const char* key) {
  std::vector<std::string> out;
  if (!map.is_object() || !map.contains(key) || !map[key].is_array()) return out;
  for (const auto& item : map[key])
    out.push_back(item.is_string() ? item.get<std::string>() : item.dump());
  return out;
}

// Works on code points, so full-width spaces are recognised as well and no multi-byte character is
// cut.
std::string strip_whitespace(const std::string& content) {
  std::u32string kept;
  for (char32_t c : text::to_u32(content)) {
    if (!text::is_space(c)) kept.push_back(c);
  }
  return text::to_utf8(kept);
}

// An anchor longer than 12 characters is split at its punctuation.
std::vector<std::string> anchor_terms(const std::string& anchor) {
  // Whitespace cuts a long anchor too. The 16 characters of 重生归来，查清当年冤案，夺回家产 give three terms, and
  // finding any one of them counts as a hit for the whole anchor.
  if (text::code_point_length(anchor) <= 12) return {anchor};
  static const std::u32string kCuts = U"，,。；;：:";
  std::vector<std::string> terms;
  std::u32string current;
  for (char32_t c : text::to_u32(anchor)) {
    if (text::is_space(c) || kCuts.find(c) != std::u32string::npos) {
      if (!current.empty()) terms.push_back(text::to_utf8(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) terms.push_back(text::to_utf8(current));
  return terms;
}

GovernanceIssue make_issue(const char* code, const std::string& severity, const char* title,
                           std::string detail, std::vector<std::string> evidence,
                           const char* suggestion) {
  return {code, severity, title, std::move(detail), std::move(evidence), suggestion};
}

// Zero and negative chapter numbers mean "not set" and end up as null in the span.
std::optional<int> span_value(int chapter) {
  return chapter > 0 ? std::optional<int>(chapter) : std::nullopt;
}

Json optional_int(std::optional<int> value) { return value ? Json(*value) : Json(); }

}  // namespace

// An unknown severity ranks as "info", so it can never raise a report or tighten a budget.
int severity_rank(const std::string& severity) {
  for (int rank = 0; rank < 5; ++rank) {
    if (severity == kSeverities[rank]) return rank;
  }
  return 0;
}

// Clamped, so a chapter beyond the target counts as 1.0: chapter 20 of 80 is 0.25, chapter 90 of
// 80 is 1.0.
double story_progress(int chapter_number, int target_chapters) {
  const int target = target_chapters > 0 ? target_chapters : kDefaultTargetChapters;
  return std::clamp(static_cast<double>(chapter_number) / target, 0.0, 1.0);
}

std::string story_stage(int chapter_number, int target_chapters) {
  const double progress = story_progress(chapter_number, target_chapters);
  // The first twelve chapters are opening however short the book is. With a target of 100, the
  // opening runs to chapter 25, development to 75, convergence to 90, and the finale starts at 91.
  if (chapter_number <= kOpeningChapters || progress <= 0.25) return "opening";
  if (progress <= 0.75) return "development";
  if (progress <= 0.9) return "convergence";
  return "finale";
}

// Share of the contract's anchors found in the text, from 0 to 1. Theme anchors, title promise and
// core question weigh the same, and each counts at most once however often it occurs.
double promise_hit_rate(const std::string& content, const NarrativeContract& contract) {
  const std::string compact = strip_whitespace(content);
  if (compact.empty()) return 0.0;
  std::vector<std::string> anchors;
  auto consider = [&](const std::string& anchor) {
    const std::string trimmed = text::strip(anchor);
    // A single character would match almost any chapter and make the rate meaningless.
    if (text::code_point_length(trimmed) >= 2) anchors.push_back(trimmed);
  };
  for (const auto& anchor : contract.theme_anchors) consider(anchor);
  consider(contract.title_promise);
  consider(contract.core_question);
  // With nothing to measure against, the chapter counts as fully on promise, so an empty contract
  // raises no drift issue.
  if (anchors.empty()) return 1.0;
  int hits = 0;
  for (const auto& anchor : anchors) {
    for (const auto& term : anchor_terms(anchor)) {
      if (text::code_point_length(term) >= 2 &&
          text::find_text(compact, term) != std::string::npos) {
        ++hits;
        // One matching term settles the anchor; going on would count it twice and could push the
        // rate above 1.
        break;
      }
    }
  }
  // Rounded to three decimals: 1 hit among 3 anchors gives 0.333.
  return std::round(1000.0 * hits / static_cast<double>(anchors.size())) / 1000.0;
}

NarrativeGovernanceServiceImpl::NarrativeGovernanceServiceImpl(Collaborators collaborators)
    : parts_(std::move(collaborators)) {}

NarrativeGovernanceServiceImpl::NovelFacts NarrativeGovernanceServiceImpl::load_novel(
    const std::string& novel_id) {
  NovelFacts facts;
  // Without a database, or without a row for the novel, the facts come back with found unset and
  // the callers work with defaults.
  if (!parts_.db) return facts;
  const auto row = persistence::GovernanceBookReads(*parts_.db).premise_row(novel_id);
  if (!row) return facts;
  const nlohmann::json& data = *row;
  facts.found = true;
  // Each field is checked for its type before it is read, so a null or wrongly typed column
  // becomes an empty text or 0 instead of an exception.
  facts.title =
      data.value("title", nlohmann::json()).is_string() ? data["title"].get<std::string>() : "";
  facts.premise =
      data.value("premise", nlohmann::json()).is_string() ? data["premise"].get<std::string>() : "";
  facts.target_chapters = data.value("target_chapters", nlohmann::json()).is_number()
                              ? data["target_chapters"].get<int>()
                              : 0;
  return facts;
}

int NarrativeGovernanceServiceImpl::next_chapter_number(const std::string& novel_id) {
  if (!parts_.db) return 1;
  // A failed read is treated like a book with no chapters, so a budget can still be made for
  // chapter 1.
  try {
    const auto highest = persistence::highest_chapter_number(*parts_.db, novel_id);
    return highest ? static_cast<int>(*highest) + 1 : 1;
  } catch (const std::exception&) {
    return 1;
  }
}

void NarrativeGovernanceServiceImpl::record(const std::string& novel_id, const char* type,
                                            std::optional<int> chapter, const Json& payload) {
  // The conversion from ordered to plain JSON goes through text and is inside the try, so a
  // payload that cannot be serialised is dropped too.
  try {
    parts_.governance->append_event("gevt_" + ids::uuid4_hex(), novel_id, type, chapter,
                                    nlohmann::json::parse(payload.dump()));
  } catch (const std::exception&) {
    // The event log is a history; losing one line never fails the step.
  }
}

// Has a side effect on first use: the derived contract is stored and logged, and from then on
// changes to title or premise no longer alter it.
NarrativeContract NarrativeGovernanceServiceImpl::get_or_create_contract(
    const std::string& novel_id) {
  if (auto stored = parts_.governance->get_contract(novel_id)) return *stored;
  NarrativeContract contract = contract_from_novel(novel_id);
  parts_.governance->save_contract(contract);
  record(novel_id, "NarrativeContractCreated", std::nullopt, contract.to_dict());
  return contract;
}

// The variant for reads: an unsaved contract is derived again on each call, so it follows the
// current title and premise.
NarrativeContract NarrativeGovernanceServiceImpl::stored_or_first_contract(
    const std::string& novel_id) {
  if (auto stored = parts_.governance->get_contract(novel_id)) return *stored;
  return contract_from_novel(novel_id);
}

NarrativeContract NarrativeGovernanceServiceImpl::contract_from_novel(const std::string& novel_id) {
  const NovelFacts novel = load_novel(novel_id);
  narrative::NarrativePromise promise;
  try {
    auto lexicon = narrative::get_narrative_lexicon();
    if (lexicon)
      promise = narrative::extract_narrative_promise(novel.title, novel.premise, *lexicon);
  } catch (const std::exception&) {
    // Without the lexicon the contract still takes the title and premise.
  }
  std::vector<std::string> anchors;
  // The genre goes in first so that the cut to eight can only drop keywords.
  if (!promise.genre_signal.empty()) anchors.push_back(promise.genre_signal);
  for (const auto& keyword : promise.promise_keywords) anchors.push_back(keyword);
  if (anchors.size() > 8) anchors.resize(8);
  NarrativeContract contract;
  contract.novel_id = novel_id;
  // Falls back from the extracted title to the novel's own and then to a fixed text, so the
  // promise is never empty.
  contract.title_promise =
      !promise.title.empty() ? promise.title
                             : (!novel.title.empty() ? novel.title : std::string("未命名叙事承诺"));
  // Prefers the extracted conflict, then the opening hook, then the first 180 characters of the
  // premise. It can still be empty when the novel has no premise.
  contract.core_question = !promise.core_conflict.empty()  ? promise.core_conflict
                           : !promise.opening_hook.empty() ? promise.opening_hook
                                                           : text::head(novel.premise, 180);
  contract.theme_anchors = std::move(anchors);
  contract.forbidden_early_payoffs = default_forbidden_payoffs();
  contract.reveal_budget = default_reveal_budget();
  return contract;
}

NarrativeContract NarrativeGovernanceServiceImpl::update_contract(const std::string& novel_id,
                                                                  const Json& payload) {
  // Starting from the stored or newly made contract keeps every field that the payload does not
  // mention.
  NarrativeContract contract = get_or_create_contract(novel_id);
  const auto has = [&](const char* key) { return payload.is_object() && payload.contains(key); };
  // Presence of the key decides, not its value: a null title_promise clears the text, whereas
  // leaving the key out keeps it.
  if (has("title_promise")) contract.title_promise = gov_text(payload, "title_promise");
  if (has("core_question")) contract.core_question = gov_text(payload, "core_question");
  if (has("theme_anchors")) contract.theme_anchors = gov_texts(payload, "theme_anchors");
  if (has("forbidden_early_payoffs"))
    contract.forbidden_early_payoffs = gov_texts(payload, "forbidden_early_payoffs");
  if (has("reveal_budget")) {
    // A value that is no object empties the budget; it does not bring the defaults back.
    contract.reveal_budget =
        payload["reveal_budget"].is_object() ? payload["reveal_budget"] : Json::object();
  }
  contract.updated_at = domain::governance::now_iso();
  parts_.governance->save_contract(contract);
  record(novel_id, "NarrativeContractUpdated", std::nullopt, contract.to_dict());
  return contract;
}

Json NarrativeGovernanceServiceImpl::preview_chapter_budget(const std::string& novel_id,
                                                            std::optional<int> chapter) {
  // May store a first contract despite being a preview; get_state calls chapter_budget directly to
  // avoid that.
  return chapter_budget(novel_id, chapter, get_or_create_contract(novel_id));
}

Json NarrativeGovernanceServiceImpl::chapter_budget(const std::string& novel_id,
                                                    std::optional<int> chapter,
                                                    const NarrativeContract& contract) {
  // Without a given chapter the budget is for the one after the highest stored number.
  const int number = chapter ? *chapter : next_chapter_number(novel_id);
  const auto latest = parts_.governance->latest_report(novel_id);
  const auto debts = parts_.governance->list_open_debts(novel_id, 8);
  const std::string stage = story_stage(number, load_novel(novel_id).target_chapters);
  // These starting values are the opening's budget: no new storyline, one debt closure and only
  // hints. The later stages override what differs.
  int max_new = 0, max_closures = 1;
  std::string reveal = "hint";
  if (stage == "development") max_new = 1, max_closures = 2, reveal = "partial";
  if (stage == "convergence") max_closures = 3, reveal = "major";
  if (stage == "finale") max_closures = 3, reveal = "payoff";
  std::vector<std::string> notes;
  // A latest report of medium or worse costs one new storyline. Only development has one to lose,
  // going from 1 to 0; the floor keeps the other stages at 0 instead of -1.
  if (latest && severity_rank(latest->severity) >= severity_rank("medium")) {
    notes.push_back("上一章治理报告要求本章优先修复承诺漂移或叙事债务。");
    max_new = std::max(0, max_new - 1);
  }
  if (stage != "development")
    notes.push_back("默认克制新增故事线；优先让现有线发生因果变化、交汇或回收。");
  // At most the first four anchors, which in a derived contract means the genre signal, if there
  // is one, and the leading keywords.
  std::vector<std::string> tags(
      contract.theme_anchors.begin(),
      contract.theme_anchors.begin() +
          static_cast<std::ptrdiff_t>(std::min<std::size_t>(4, contract.theme_anchors.size())));
  std::vector<std::string> debt_ids;
  // Up to eight debts are fetched but at most five are carried over, in the order the repository
  // returns them.
  for (std::size_t i = 0; i < debts.size() && i < 5; ++i) {
    const Json debt = Json::parse(debts[i].dump());
    // A debt may name its id under either key; debt_id wins when both are present.
    std::string id = gov_text(debt, "debt_id");
    if (id.empty()) id = gov_text(debt, "id");
    debt_ids.push_back(id);
  }
  return Json{{"novel_id", novel_id},
              {"chapter_number", number},
              {"max_new_storylines", max_new},
              {"max_debt_closures", max_closures},
              {"allowed_reveal_level", reveal},
              {"must_serve_promise_tags", tags},
              {"carry_over_debt_ids", debt_ids},
              {"notes", notes}};
}

Json NarrativeGovernanceServiceImpl::prepare_chapter(const std::string& novel_id,
                                                     std::optional<int> chapter) {
  Json budget = preview_chapter_budget(novel_id, chapter);
  // Taken from the budget, since the caller may have left the chapter open and the budget has
  // settled it.
  const int number = budget["chapter_number"].get<int>();
  record(novel_id, "ChapterPreparedEvent", number, budget);
  // Has to be built before the return statement, which moves the budget it copies from.
  Json request{{"novel_id", novel_id},
               {"chapter_number", number},
               {"promise_tags", budget["must_serve_promise_tags"]},
               {"debt_ids", budget["carry_over_debt_ids"]}};
  return Json{{"budget", std::move(budget)}, {"context_request", std::move(request)}};
}

GovernanceReport NarrativeGovernanceServiceImpl::commit_chapter(const std::string& novel_id,
                                                                int chapter_number,
                                                                const std::string& content,
                                                                const Json& metadata) {
  // A copy that is always an object, so the log and the evaluation see the same flags even when
  // the metadata was null.
  const Json flags = metadata.is_object() ? metadata : Json::object();
  // Logged before the evaluation, so the commit is on record even if the evaluation throws.
  record(novel_id, "ChapterCommittedEvent", chapter_number,
         Json{{"content_length", text::code_point_length(content)}, {"metadata", flags}});
  return evaluate_after_chapter(novel_id, chapter_number, content, &flags);
}

// Gathers issues from independent rules, takes the gravest as the report's severity, derives hints
// for the next budget, stores the report and only then logs and pauses. `sync_flags` may be null,
// which skips the causal rule.
GovernanceReport NarrativeGovernanceServiceImpl::evaluate_after_chapter(const std::string& novel_id,
                                                                        int chapter_number,
                                                                        const std::string& content,
                                                                        const Json* sync_flags) {
  const NarrativeContract contract = get_or_create_contract(novel_id);
  const double rate = promise_hit_rate(content, contract);
  // Narrower than the opening stage of story_stage, which goes by progress as well: chapter 15 of
  // 80 is still in that stage but gets no opening checks here.
  const bool opening = chapter_number >= 1 && chapter_number <= kOpeningChapters;
  std::vector<GovernanceIssue> issues;
  // Drift is graded by rate. No hit at all is high in the opening and medium later; below 0.25 is
  // medium everywhere. One hit among four anchors is 0.25 and passes, one among five is 0.2 and
  // does not.
  if (rate <= 0.0) {
    issues.push_back(make_issue("promise_drift", opening ? "high" : "medium", "承诺漂移",
                                "本章正文没有命中书名承诺、核心问题或主题锚点。", {},
                                "下一章预算必须服务至少一个承诺标签，并减少新增支线。"));
  } else if (rate < 0.25) {
    issues.push_back(make_issue("promise_drift", "medium", "承诺命中不足",
                                "本章只弱命中核心承诺，容易让读者感到主线退场。", {},
                                "补一处与书名反差或核心冲突直接相关的行动后果。"));
  }
  if (opening) {
    std::vector<std::string> found;
    for (const char* term : kEarlyPayoffTerms) {
      // At most four terms are listed as evidence; one is enough to raise the issue.
      if (found.size() < 4 && text::find_text(content, term) != std::string::npos)
        found.emplace_back(term);
    }
    if (!found.empty()) {
      issues.push_back(make_issue("premature_payoff", "high", "过早结清",
                                  "开篇阶段出现疑似终局式兑现词。", std::move(found),
                                  "改为局部证据、误导性线索或带代价的小胜。"));
    }
  }
  if (chapter_number >= 1 && chapter_number <= 20) {
    int active = 0;
    // Counts lines that are not stored yet as well, so the result does not depend on whether a
    // backfill has already run.
    for (const auto& storyline : canonical_storylines(novel_id))
      active += storyline.status == "active";
    // Integer division gives the limit: 4 up to chapter 8, 5 from chapter 9 and 8 at chapter 20.
    // Five active lines are thus an issue in chapter 5 but not in chapter 9.
    if (active > std::max(4, chapter_number / 3 + 2)) {
      issues.push_back(make_issue(
          "storyline_inflation", "medium", "故事线膨胀",
          "当前活跃 canonical storylines=" + std::to_string(active) + "，超过开篇承载能力。", {},
          "合并同义线，下一章不要新增支线。"));
    }
  }
  // Only an explicit false counts; a missing flag says nothing about the extraction. The first
  // chapter is exempt, having no earlier chapter to follow from.
  if (chapter_number > 1 && sync_flags && sync_flags->is_object() &&
      sync_flags->contains("causal_edges_stored") &&
      (*sync_flags)["causal_edges_stored"] == false) {
    issues.push_back(make_issue("causal_gap", "low", "因果链偏弱",
                                "章后抽取未写入因果边，可能存在事件推进但缺少明确因果。", {},
                                "下一章强化上一章行动导致的具体后果。"));
  }

  GovernanceReport report;
  report.report_id = "gov_" + ids::uuid4_hex();
  report.novel_id = novel_id;
  report.chapter_number = chapter_number;
  report.promise_hit_rate = rate;
  // The lowest rank, so any graver issue replaces it and a report without issues stays at info.
  report.severity = "info";
  bool drift_high = false, payoff = false;
  Json patch = Json::object();
  for (const auto& issue : issues) {
    if (severity_rank(issue.severity) > severity_rank(report.severity))
      report.severity = issue.severity;
    drift_high = drift_high || (issue.code == "promise_drift" && issue.severity == "high");
    payoff = payoff || issue.code == "premature_payoff";
  }
  if (!issues.empty()) {
    // Both flags are always present once there is an issue: a causal gap alone gives a patch with
    // two false values, while a report without issues has an empty one.
    patch = Json{{"must_reduce_new_storylines", false}, {"must_retouch_promise", false}};
    for (const auto& issue : issues) {
      if (issue.code == "promise_drift" || issue.code == "premature_payoff") {
        patch["must_retouch_promise"] = true;
        patch["allowed_reveal_level"] = "hint";
      }
      if (issue.code == "storyline_inflation") {
        patch["must_reduce_new_storylines"] = true;
        patch["max_new_storylines_delta"] = -1;
      }
    }
  }
  // The rules above go no higher than "high", so the pause comes from the second condition: an
  // opening chapter with no promise hit that also contains a payoff term, such as chapter 3 with a
  // rate of 0 and 真相大白.
  report.should_pause_autopilot =
      report.severity == "critical" || (opening && drift_high && payoff);
  // Raised before the report is saved and copied, so the store, the events and the caller all see
  // "critical".
  if (report.should_pause_autopilot) report.severity = "critical";
  report.issues = std::move(issues);
  report.budget_patch = std::move(patch);
  // Saved before the pause, so that the reason is on record by the time the autopilot stops.
  parts_.governance->save_report(report);
  const Json report_map = report.to_dict();
  // The evaluation's event names the report stored just before it: both are
  // the chapter's newest and kept together, and the report whole in each
  // event was a second copy of every chapter's report. A pause keeps its own
  // copy, since the report it names may be replaced by the next evaluation.
  record(novel_id, "GovernanceEvaluatedEvent", chapter_number,
         Json{{"report_id", report.report_id},
              {"chapter_number", chapter_number},
              {"severity", report.severity}});
  if (report.should_pause_autopilot) {
    pause_autopilot(novel_id);
    record(novel_id, "AutopilotPausedForGovernanceEvent", chapter_number, report_map);
  }
  return report;
}

void NarrativeGovernanceServiceImpl::pause_autopilot(const std::string& novel_id) {
  if (!parts_.db) return;
  try {
    persistence::AutopilotProgressStore(*parts_.db).pause_for_review(novel_id, kPauseNote);
  } catch (const std::exception&) {
    // Returning here also skips the listener, which is therefore only told of a pause that was
    // stored.
    return;  // the report still says it should pause; the author sees it there
  }
  if (parts_.on_paused) {
    try {
      parts_.on_paused(novel_id);
    } catch (const std::exception&) {
      // The pause is stored; a listener that fails does not undo it.
    }
  }
}

CanonicalStoryline NarrativeGovernanceServiceImpl::merge_storylines(const std::string& novel_id,
                                                                    const Json& payload) {
  // The state read shows the lines filled in from the book's storylines
  // before they are stored; a merge of them finds them stored.
  backfill_canonical_storylines(novel_id);
  std::vector<std::string> source_ids;
  // Blank ids are dropped and the rest trimmed, so stray spaces do not make a lookup miss.
  for (const auto& id : gov_texts(payload, "source_ids")) {
    if (!text::strip(id).empty()) source_ids.push_back(text::strip(id));
  }
  const std::string target_id = text::strip(gov_text(payload, "target_id"));
  const std::string given_title = text::strip(gov_text(payload, "title"));
  std::optional<CanonicalStoryline> target;
  if (!target_id.empty()) {
    target = parts_.governance->get_storyline(target_id);
    // A line of another novel is treated as not found, so a merge cannot change or absorb it; the
    // sources below get the same check.
    if (target && target->novel_id != novel_id) target.reset();
  }
  std::vector<CanonicalStoryline> sources;
  for (const auto& id : source_ids) {
    auto source = parts_.governance->get_storyline(id);
    if (source && source->novel_id == novel_id) sources.push_back(std::move(*source));
  }
  // Without a usable target a new line is made, titled by the request, else by the first source,
  // else by a fixed text.
  if (!target) {
    const std::string title = !given_title.empty() ? given_title
                              : !sources.empty()   ? sources.front().title
                                                   : std::string("未命名故事线");
    CanonicalStoryline made;
    // Id and key are both derived from the title, so they have to be set from the same one.
    made.canonical_id = canonical_id_for(novel_id, title);
    made.novel_id = novel_id;
    made.canonical_key = normalize_storyline_key(title);
    made.title = title;
    target = std::move(made);
  }
  // The order is the target's own aliases, the titles of the sources, their aliases and finally
  // those of the request. Adding the titles keeps the names of the deleted lines findable.
  std::vector<std::vector<std::string>> alias_lists{target->aliases};
  std::vector<std::string> titles;
  for (const auto& source : sources) titles.push_back(source.title);
  alias_lists.push_back(titles);
  for (const auto& source : sources) alias_lists.push_back(source.aliases);
  alias_lists.push_back(gov_texts(payload, "aliases"));
  target->aliases = merge_aliases(alias_lists);
  std::vector<std::vector<std::string>> id_lists{target->source_storyline_ids};
  for (const auto& source : sources) id_lists.push_back(source.source_storyline_ids);
  // The requested ids are recorded as given, including those for which no line was found.
  id_lists.push_back(source_ids);
  target->source_storyline_ids = merge_aliases(id_lists);
  target->promise_tags = merge_aliases({target->promise_tags, gov_texts(payload, "promise_tags")});
  target->updated_at = domain::governance::now_iso();
  // The merged line is stored before the sources go, so a failure in between leaves duplicates
  // rather than losing a storyline.
  parts_.governance->upsert_storyline(*target);
  for (const auto& source : sources) {
    // The target may be listed among its own sources; without this check the line just stored
    // would be deleted.
    if (source.canonical_id != target->canonical_id)
      parts_.governance->delete_storyline(source.canonical_id);
  }
  record(novel_id, "CanonicalStorylinesMerged", std::nullopt, target->to_dict());
  return *target;
}

Json NarrativeGovernanceServiceImpl::review_action(const std::string& novel_id,
                                                   const Json& payload) {
  const std::string report_id = text::strip(gov_text(payload, "report_id"));
  // A missing action counts as accepted, as do null and blank ones through the empty case below.
  // Words outside the three known pairs are passed on as the status unchanged.
  const std::string action = payload.is_object() && payload.contains("action")
                                 ? text::strip(gov_text(payload, "action"))
                                 : "accepted";
  std::string status = action;
  if (action == "accept" || action == "accepted" || action.empty()) status = "accepted";
  if (action == "ignore" || action == "ignored") status = "ignored";
  if (action == "modify" || action == "modified") status = "modified";
  // Without a report id no report changes, yet the action is still logged and answered.
  if (!report_id.empty()) parts_.governance->update_report_status(novel_id, report_id, status);
  record(novel_id, "GovernanceReviewAction", std::nullopt,
         Json{{"report_id", report_id}, {"status", status}});
  return Json{{"report_id", report_id}, {"status", status}};
}

// Derives canonical lines for the planning storylines whose key is not stored yet, and returns
// only those. It writes nothing, so both the read path and the backfill can use it.
std::vector<CanonicalStoryline> NarrativeGovernanceServiceImpl::unstored_canonical_storylines(
    const std::string& novel_id, const std::vector<CanonicalStoryline>& stored) {
  std::vector<CanonicalStoryline> made_list;
  if (!parts_.planning_storylines) return made_list;
  std::vector<domain::Storyline> planning;
  try {
    planning = parts_.planning_storylines->get_by_novel_id(domain::NovelId(novel_id));
  } catch (const std::exception&) {
    // A failed read shows the stored lines alone instead of failing the whole state.
    return made_list;
  }
  std::set<std::string> keys;
  for (const auto& known : stored) keys.insert(known.canonical_key);
  for (const auto& storyline : planning) {
    // The title falls back from the name to the first 40 characters of the description and then to
    // the id, so the key is always made from some text.
    std::string title =
        !storyline.name.empty() ? storyline.name : text::head(storyline.description, 40);
    if (title.empty()) title = storyline.id();
    const std::string key = normalize_storyline_key(title);
    // The insert fails both for keys already stored and for a repeat within this loop, so of two
    // planning lines with the same key the first one wins.
    if (!keys.insert(key).second) continue;
    CanonicalStoryline made;
    made.canonical_id = canonical_id_for(novel_id, title, {storyline.id()});
    made.novel_id = novel_id;
    made.canonical_key = key;
    made.title = title;
    made.aliases = merge_aliases({{storyline.description}});
    made.goal = storyline.progress_summary;
    made.span = Json{{"start", optional_int(span_value(storyline.estimated_chapter_start))},
                     {"end", optional_int(span_value(storyline.estimated_chapter_end))},
                     {"last_active", optional_int(span_value(storyline.last_active_chapter))}};
    // Links the canonical line to its planning storyline, which a later merge carries over into
    // the target.
    made.source_storyline_ids = {storyline.id()};
    made_list.push_back(std::move(made));
  }
  return made_list;
}

std::vector<CanonicalStoryline> NarrativeGovernanceServiceImpl::canonical_storylines(
    const std::string& novel_id) {
  std::vector<CanonicalStoryline> all = parts_.governance->list_storylines(novel_id);
  // The new lines are complete before the first is appended, so the list being read as `stored`
  // does not grow under the search.
  for (auto& made : unstored_canonical_storylines(novel_id, all)) all.push_back(std::move(made));
  return all;
}

// Repeating this adds nothing new: the lines it stored are then found by their key and left out.
void NarrativeGovernanceServiceImpl::backfill_canonical_storylines(const std::string& novel_id) {
  for (const auto& made :
       unstored_canonical_storylines(novel_id, parts_.governance->list_storylines(novel_id))) {
    parts_.governance->upsert_storyline(made);
  }
}

// A read: the contract a book without one would get, and the canonical
// lines its storylines would fill in, are shown without being stored; the
// first write that needs them stores them.
Json NarrativeGovernanceServiceImpl::get_state(const std::string& novel_id) {
  const NarrativeContract contract = stored_or_first_contract(novel_id);
  Json storylines = Json::array();
  for (const auto& storyline : canonical_storylines(novel_id))
    storylines.push_back(storyline.to_dict());
  Json debts = Json::array();
  // A wider cut than the budget's: up to 50 debts are shown here, while the preview below carries
  // over at most five.
  for (const auto& debt : parts_.governance->list_open_debts(novel_id, 50))
    debts.push_back(Json::parse(debt.dump()));
  const auto latest = parts_.governance->latest_report(novel_id);
  // The preview gets the contract loaded above; going through preview_chapter_budget would store
  // one. A book without a report shows null as its latest.
  return Json{{"contract", contract.to_dict()},
              {"canonical_storylines", std::move(storylines)},
              {"open_debts", std::move(debts)},
              {"latest_report", latest ? latest->to_dict() : Json()},
              {"chapter_budget_preview", chapter_budget(novel_id, std::nullopt, contract)}};
}

}  // namespace vellumor::application::governance
