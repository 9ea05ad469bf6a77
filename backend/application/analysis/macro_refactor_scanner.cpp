/*
 * Turns a book's stored events into breakpoints, which are events whose tags clash with a
 * character trait. Each trait is mapped to its target tags, the events are walked once to collect
 * hits for every rule, and each hit is then classified against the character's scars and
 * motivations and given a worded reason. Both public scans go through scan_rules, which reads
 * character states only after the walk has ended. A breakpoint is written in two forms, a JSON
 * tree and direct text, and these have to keep the same keys and order.
 */
#include "application/analysis/macro_refactor_scanner.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "common/json/json_string_writer.h"
#include "common/text/unicode.h"
#include "domain/character_state/character_state.h"
#include "domain/memory/narrative_events.h"
#include "infrastructure/logging/logger.h"

namespace vellumor::application {

namespace {

using PlainJson = nlohmann::json;

// The repository reads every chapter up to this one: all of a book.
constexpr int kAllChapters = 999999;

auto& macro_scanner_log() {
  static auto logger = logging::get_logger("application.analysis.macro_refactor_scanner");
  return logger;
}

struct TraitRule {
  std::string_view trait;
  std::vector<std::string> tags;
};

// Traits are matched by exact name and tags by exact text, prefix included. A tag may serve
// several traits: one event tagged "情绪:激动" gives a breakpoint for "冷酷", "理性" and "温和" when all
// three are scanned.
const std::array<TraitRule, 4>& trait_rules() {
  static const std::array<TraitRule, 4> kRules = {{
      {"冷酷", {"动机:冲动", "情绪:愤怒", "行为:鲁莽", "情绪:激动"}},
      {"理性", {"动机:感性", "情绪:激动", "行为:冲动"}},
      {"谨慎", {"行为:鲁莽", "动机:冲动", "行为:冲动"}},
      {"温和", {"情绪:愤怒", "行为:暴力", "情绪:激动"}},
  }};
  return kRules;
}

// Starts as the plain verdict, "ooc" with nothing to explain it, and classify only upgrades it.
// character_id can be set on an "ooc" result too, when the character is known but no scar or
// motivation accounts for the event; scar_id goes with "scar_triggered" alone.
struct Classification {
  std::string type = "ooc";
  std::optional<std::string> scar_id;
  std::optional<std::string> breakout_reason;
  std::optional<std::string> character_id;
};

// Takes the first non-empty string entity_id among the event's mutations as the character behind
// the whole event; later ones are ignored. The parse is told not to throw, so broken JSON gives a
// discarded value, which is no array and ends as nullopt, and the event then counts as "ooc".
std::optional<std::string> event_character(std::string_view mutations_json) {
  const PlainJson mutations = PlainJson::parse(mutations_json, nullptr, false);
  if (!mutations.is_array()) return std::nullopt;
  for (const PlainJson& mutation : mutations) {
    if (!mutation.is_object()) continue;
    const auto entity = mutation.find("entity_id");
    if (entity != mutation.end() && entity->is_string() && !entity->get<std::string>().empty()) {
      return entity->get<std::string>();
    }
  }
  return std::nullopt;
}

// A character's state is read once per scan, however many of its events
// deviate.
class StateCache {
 public:
  // A null store is accepted here, but get() would dereference it; scan_rules builds the cache
  // either way and hands classify a null cache instead.
  explicit StateCache(domain::CharacterStateRepository* states) : states_(states) {}

  const std::optional<domain::CharacterState>& get(const std::string& character_id,
                                                   const std::string& novel_id) {
    // An empty answer is cached too, so a character without a state is not asked for again. The
    // returned reference stays valid while the map grows, since unordered_map does not move its
    // elements on a rehash.
    auto found = cache_.find(character_id);
    if (found == cache_.end())
      found = cache_.emplace(character_id, states_->get(character_id, novel_id)).first;
    return found->second;
  }

 private:
  domain::CharacterStateRepository* states_;
  std::unordered_map<std::string, std::optional<domain::CharacterState>> cache_;
};

// `tags` holds only the conflicting tags of the event, not its whole list. Scars are checked
// before motivations, so an event that both could explain is "scar_triggered", and of several
// triggered scars the first one returned is named.
Classification classify(StateCache* states, const std::optional<std::string>& character_id,
                        const std::string& novel_id, const std::vector<std::string>& tags) {
  Classification result;
  if (states == nullptr) return result;
  result.character_id = character_id;
  if (!result.character_id) return result;
  const auto& state = states->get(*result.character_id, novel_id);
  if (!state) return result;
  const auto scars = state->check_scar_trigger(tags);
  if (!scars.empty()) {
    const auto& scar = scars.front();
    result.type = "scar_triggered";
    result.scar_id = scar.id;
    result.breakout_reason = "角色伤疤'" + scar.impact + "'被触发（来源：第" +
                             std::to_string(scar.source_chapter) + "章 " + scar.source_event + "）";
    return result;
  }
  for (const auto& motivation : state->get_active_motivations()) {
    // Only a priority of 8 or more explains a deviation, and the first such motivation in the
    // returned order wins, not the strongest: priorities 5, 8, 10 in that order name the one with
    // 8.
    if (motivation.priority < 8) continue;
    result.type = "breakout";
    result.breakout_reason = "角色执念'" + motivation.description + "'驱动的行为突破（来源：第" +
                             std::to_string(motivation.source_chapter) + "章 " +
                             motivation.source_event + "）";
    break;
  }
  return result;
}

std::string breakpoint_reason(const std::string& trait, const std::string& tags_text,
                              const Classification& kind) {
  const std::string head = "人设 '" + trait + "' 与事件标签 [" + tags_text + "] 冲突";
  if (kind.type == "breakout")
    return head + "，但这是人物突破时刻：" + kind.breakout_reason.value_or("");
  if (kind.type == "scar_triggered")
    return head + "，但这是伤疤触发的应激反应：" + kind.breakout_reason.value_or("");
  return head + "（无合理原因的偏离）";
}

std::optional<std::vector<std::string>> target_tags_of(
    const std::string& trait, const std::optional<std::vector<std::string>>& custom) {
  // A custom list replaces the built-in one even when it is empty; scan_breakpoints then finds no
  // targets and returns nothing instead of falling back to the trait's rule.
  if (custom) return custom;
  return trait_conflict_rule(trait);
}

}  // namespace

std::optional<std::vector<std::string>> trait_conflict_rule(const std::string& trait) {
  for (const auto& rule : trait_rules()) {
    if (rule.trait == trait) return rule.tags;
  }
  return std::nullopt;
}

std::vector<std::string> conflicting_tags(const PlainJson& event,
                                          const std::vector<std::string>& target_tags) {
  const auto tags = event.find("tags");
  if (tags == event.end()) return {};
  return conflicting_tags_of(*tags, target_tags);
}

std::vector<std::string> conflicting_tags_of(const PlainJson& tags,
                                             const std::vector<std::string>& target_tags) {
  std::vector<std::string> found;
  if (!tags.is_array()) return found;
  for (const PlainJson& tag : tags) {
    if (!tag.is_string()) continue;
    const auto& text = tag.get_ref<const std::string&>();
    // Whole tags are compared here, which settles the substring hits that the quick check in
    // scan_rules lets through. Tags [b, a, b] against targets {a, b} give [b, a].
    if (std::find(target_tags.begin(), target_tags.end(), text) == target_tags.end()) continue;
    if (std::find(found.begin(), found.end(), text) == found.end()) found.push_back(text);
  }
  return found;
}

nlohmann::ordered_json breakpoint_json(const ports::LogicBreakpoint& breakpoint) {
  const auto optional_text = [](const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json();
  };
  return {{"event_id", breakpoint.event_id},
          {"chapter", breakpoint.chapter},
          {"reason", breakpoint.reason},
          {"tags", breakpoint.tags},
          {"breakpoint_type", breakpoint.breakpoint_type},
          {"related_scar_id", optional_text(breakpoint.related_scar_id)},
          {"breakout_reason", optional_text(breakpoint.breakout_reason)},
          {"character_id", optional_text(breakpoint.character_id)}};
}

std::string breakpoints_json_text(const std::vector<ports::LogicBreakpoint>& breakpoints) {
  // A long book's diagnosis stores tens of thousands of breakpoints in one
  // column: written straight into the text, byte for byte as the raw dump of
  // breakpoint_json would write it, without building the tree first.
  std::string out = "[";
  // About what one breakpoint takes: a long list grows in few steps.
  out.reserve(breakpoints.size() * 320);
  // The separators ", " and ": " are part of the stored format. A key added, dropped or moved here
  // has to change in breakpoint_json as well, or the two forms drift apart.
  const auto key = [&](const char* name, bool first = false) {
    if (!first) out += ", ";
    out += '"';
    out += name;
    out += "\": ";
  };
  const auto optional_text = [&](const std::optional<std::string>& value) {
    if (value) {
      json_text::append_json_string(out, *value);
    } else {
      out += "null";
    }
  };
  for (std::size_t index = 0; index < breakpoints.size(); ++index) {
    const auto& breakpoint = breakpoints[index];
    if (index > 0) out += ", ";
    out += '{';
    key("event_id", true);
    json_text::append_json_string(out, breakpoint.event_id);
    key("chapter");
    out += std::to_string(breakpoint.chapter);
    key("reason");
    json_text::append_json_string(out, breakpoint.reason);
    key("tags");
    out += '[';
    for (std::size_t tag = 0; tag < breakpoint.tags.size(); ++tag) {
      if (tag > 0) out += ", ";
      json_text::append_json_string(out, breakpoint.tags[tag]);
    }
    out += ']';
    key("breakpoint_type");
    json_text::append_json_string(out, breakpoint.breakpoint_type);
    key("related_scar_id");
    optional_text(breakpoint.related_scar_id);
    key("breakout_reason");
    optional_text(breakpoint.breakout_reason);
    key("character_id");
    optional_text(breakpoint.character_id);
    out += '}';
  }
  out += ']';
  return out;
}

MacroRefactorScannerImpl::MacroRefactorScannerImpl(domain::memory::NarrativeEventRepository& events,
                                                   domain::CharacterStateRepository* states)
    : events_(events), states_(states) {}

std::vector<std::vector<ports::LogicBreakpoint>> MacroRefactorScannerImpl::scan_rules(
    const std::string& novel_id, const std::vector<TraitTargets>& rules) {
  std::vector<std::vector<ports::LogicBreakpoint>> results(rules.size());
  if (rules.empty()) return results;
  std::vector<std::string> any_target;
  for (const auto& rule : rules)
    any_target.insert(any_target.end(), rule.targets.begin(), rule.targets.end());

  // The store is stepped under its connection's lock, so the hits are kept
  // lean and the character states are read after the pass.
  struct Hit {
    std::size_t rule;
    std::string event_id;
    int chapter;
    std::vector<std::string> tags;
    std::optional<std::string> character_id;
  };
  std::vector<Hit> hits;
  std::size_t scanned = 0;
  events_.for_each_event_tags(
      novel_id, kAllChapters, [&](const domain::memory::EventTagsView& event) {
        ++scanned;
        // Unescaped, a stored tag equal to a target holds it verbatim: most events
        // are passed over without parsing their tags.
        const bool escaped = event.tags_json.find('\\') != std::string_view::npos;
        // A match here can be a mere substring, as "行为:冲动" inside a longer tag, so it only earns
        // the event a parse. Text with a backslash is parsed regardless, because a Unicode escape
        // can spell a target without containing it verbatim.
        if (!escaped &&
            std::none_of(any_target.begin(), any_target.end(), [&](const std::string& target) {
              return event.tags_json.find(target) != std::string_view::npos;
            })) {
          return;
        }
        const PlainJson tags = PlainJson::parse(event.tags_json, nullptr, false);
        // The outer optional says whether the mutations were looked at yet, the inner one whether
        // they named a character. Their JSON is thus parsed at most once per event, and only after
        // a rule has matched.
        std::optional<std::optional<std::string>> character;
        for (std::size_t index = 0; index < rules.size(); ++index) {
          std::vector<std::string> found = conflicting_tags_of(tags, rules[index].targets);
          if (found.empty()) continue;
          if (!character)
            character = states_ != nullptr ? event_character(event.mutations_json) : std::nullopt;
          // The character is copied, not moved, because a later rule may hit the same event. The
          // event id becomes a string of its own since the hit outlives the callback.
          hits.push_back({index, std::string(event.event_id), event.chapter_number,
                          std::move(found), *character});
        }
      });

  StateCache cache(states_);
  std::vector<std::array<int, 3>> counts(rules.size());
  for (auto& hit : hits) {
    const auto& rule = rules[hit.rule];
    // classify and the reason both read hit.tags, so the move into the breakpoint has to stay
    // after them.
    const Classification kind =
        classify(states_ != nullptr ? &cache : nullptr, hit.character_id, novel_id, hit.tags);
    ports::LogicBreakpoint breakpoint;
    breakpoint.event_id = std::move(hit.event_id);
    breakpoint.chapter = hit.chapter;
    breakpoint.reason = breakpoint_reason(rule.trait, text::join(hit.tags, "、"), kind);
    breakpoint.tags = std::move(hit.tags);
    breakpoint.breakpoint_type = kind.type;
    breakpoint.related_scar_id = kind.scar_id;
    breakpoint.breakout_reason = kind.breakout_reason;
    breakpoint.character_id = kind.character_id;
    // Slots are 0 for ooc, 1 for breakout and 2 for scar, the order in which the log line reads
    // them.
    ++counts[hit.rule][kind.type == "ooc" ? 0 : kind.type == "breakout" ? 1 : 2];
    results[hit.rule].push_back(std::move(breakpoint));
  }
  for (std::size_t index = 0; index < rules.size(); ++index) {
    VLOG_INFO(macro_scanner_log(), "Scanned {} events for trait '{}': OOC={}, Breakout={}, Scar={}",
              scanned, rules[index].trait, counts[index][0], counts[index][1], counts[index][2]);
  }
  return results;
}

std::vector<ports::LogicBreakpoint> MacroRefactorScannerImpl::scan_breakpoints(
    const std::string& novel_id, const std::string& trait,
    const std::optional<std::vector<std::string>>& conflict_tags) {
  auto targets = target_tags_of(trait, conflict_tags);
  if (!targets || targets->empty()) {
    VLOG_WARN(macro_scanner_log(),
              "No conflict rules defined for trait '{}' and no custom tags provided", trait);
    return {};
  }
  return std::move(scan_rules(novel_id, {{trait, std::move(*targets)}}).front());
}

std::vector<std::vector<ports::LogicBreakpoint>> MacroRefactorScannerImpl::scan_traits(
    const std::string& novel_id, const std::vector<std::string>& traits) {
  // One pass for every trait: a long book holds tens of thousands of events.
  std::vector<TraitTargets> rules;
  // Keeps the answer aligned with the input when a trait has no rule: traits [冷酷, X, 温和] with X
  // unknown give rule slots [0, none, 1], and three lists come back with the middle one empty.
  std::vector<std::optional<std::size_t>> rule_of_trait;
  for (const auto& trait : traits) {
    auto targets = trait_conflict_rule(trait);
    if (!targets) {
      VLOG_WARN(macro_scanner_log(),
                "No conflict rules defined for trait '{}' and no custom tags provided", trait);
      rule_of_trait.emplace_back();
      continue;
    }
    rule_of_trait.emplace_back(rules.size());
    rules.push_back({trait, std::move(*targets)});
  }
  auto found = scan_rules(novel_id, rules);
  std::vector<std::vector<ports::LogicBreakpoint>> results;
  // Each rule index occurs once, since a repeated trait gets a rule of its own, so moving its list
  // out leaves no other trait short.
  for (const auto& rule : rule_of_trait)
    results.push_back(rule ? std::move(found[*rule]) : std::vector<ports::LogicBreakpoint>{});
  return results;
}

}  // namespace vellumor::application
