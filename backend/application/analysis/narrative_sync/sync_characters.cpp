/*
 * Stores what one chapter's extraction bundle says about characters and about cause and effect:
 * causal edges, changes to character states, and memory atoms. Items lacking the fields a step
 * needs are skipped. Names become character ids through the novel's bible. persist_mutations and
 * persist_end_states work on the same cached states, so the later one can replace the summary the
 * earlier one set. In the edge and state steps a failing item is logged and the next goes on; a
 * failure while storing a memory atom reaches the caller.
 */
#include "application/analysis/narrative_sync/sync_characters.h"

#include <algorithm>
#include <set>

#include "application/analysis/narrative_sync/sync_log.h"
#include "application/memory/legacy_memory_importer.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"

namespace vellumor::application::narrative {

namespace {

constexpr int kMaxMemoryCharactersPerEdge = 4;

// Lowering first lets Triggers pass as triggers. The list keeps unknown or empty names away from
// causal_type_from_text; they count as causes.
domain::CausalType edge_type(const std::string& name) {
  static const std::set<std::string> kTypes = {"causes", "motivates", "triggers", "prevents",
                                               "resolves"};
  const std::string lowered = text::to_lower(name);
  return kTypes.count(lowered) > 0 ? domain::causal_type_from_text(lowered)
                                   : domain::CausalType::kCauses;
}

// A name missing from the map is returned as is, so a state or atom for a character outside the
// bible is keyed by the name itself.
std::string mapped_id(const std::map<std::string, std::string>& ids, const std::string& name) {
  const auto found = ids.find(name);
  return found == ids.end() ? name : found->second;
}

// Keywords of a target: its whitespace words of two characters or more, else
// the whole lowered target.
bool edge_closed_by(const domain::CausalEdge& edge, const std::string& chapter_text) {
  const std::string target = text::to_lower(edge.target_event_summary);
  std::vector<std::string> keywords;
  for (auto& word : text::split_whitespace(target)) {
    if (text::code_point_length(word) >= 2) keywords.push_back(std::move(word));
  }
  if (keywords.empty()) keywords.push_back(target);
  std::size_t hits = 0;
  for (const auto& word : keywords) {
    // The empty check matters for an edge without a target: its only keyword is empty, and find
    // would report it in every chapter.
    if (!word.empty() && chapter_text.find(word) != std::string::npos) ++hits;
  }
  // At least half the keywords must appear: with three, two hits close the edge (4 >= 3) and one
  // does not (2 < 3); with two, one hit is enough.
  return hits * 2 >= keywords.size() && hits > 0;
}

void close_reached_edges(const std::string& novel_id, int chapter_number, const Json& bundle,
                         domain::CausalEdgeRepository& edges,
                         const std::set<std::string>& stored_now) {
  // Lowered like the targets, as the search in edge_closed_by is case-sensitive. Only these three
  // texts of the bundle are searched, not the chapter's prose.
  const std::string chapter_text = text::to_lower(
      text::join({bundle.value("summary", std::string()), bundle.value("key_events", std::string()),
                  bundle.value("open_threads", std::string())},
                 " "));
  for (const auto& edge : edges.get_unresolved(novel_id)) {
    // An edge saved from this same chapter is passed over, since the summary that came with it may
    // well name its target and would close it at once.
    if (stored_now.count(edge.id) > 0 || !edge_closed_by(edge, chapter_text)) continue;
    try {
      edges.resolve(edge.id, chapter_number);
      VLOG_INFO(narrative_sync_log(), "因果边闭环 novel={} ch={} edge={} {}→{}", novel_id,
                chapter_number, head_chars(edge.id, 8), head_chars(edge.source_event_summary, 20),
                head_chars(edge.target_event_summary, 20));
    } catch (const std::exception& failure) {
      VLOG_DEBUG(narrative_sync_log(), "因果边闭环失败: {}", failure.what());
    }
  }
}

// A missing or unreadable value gives 7, one short of the 8 at which persist_mutations sets the
// last flag of an emotional arc node. Others are pulled into range: 15 becomes 10, 0 becomes 1.
int mutation_intensity(const Json& item) {
  const auto value = item_whole(item.contains("intensity") ? item["intensity"] : Json());
  return value ? std::clamp(*value, 1, 10) : 7;
}

}  // namespace

// Without a bible the map is empty, and after a failure it holds what was read so far; mapped_id
// then falls back to the names. failure_line is the caller's log prefix, put directly before the
// error text.
std::map<std::string, std::string> character_ids_by_name(const std::string& novel_id,
                                                         domain::bible::BibleRepository* bibles,
                                                         const char* failure_line) {
  std::map<std::string, std::string> ids;
  if (bibles == nullptr) return ids;
  try {
    if (const auto bible = bibles->get_by_novel_id(domain::NovelId(novel_id))) {
      for (const auto& character : bible->characters()) {
        // emplace keeps the first entry, so of two characters with one name the earlier in the
        // bible owns it.
        if (!character.name.empty()) ids.emplace(character.name, character.character_id().value());
      }
    }
  } catch (const std::exception& failure) {
    VLOG_DEBUG(narrative_sync_log(), "{}{}", failure_line, failure.what());
  }
  return ids;
}

int persist_causal_edges(const std::string& novel_id, int chapter_number, const Json& bundle,
                         domain::CausalEdgeRepository& edges) {
  const Json items = bundle.value("causal_edges", Json::array());
  std::set<std::string> stored_now;
  for (const auto& wrapped : items) {
    const Json& item = unwrap_item(wrapped);
    const std::string source = item_text(item, "source_event");
    const std::string target = item_text(item, "target_event");
    if (source.empty() || target.empty()) continue;
    const auto strength_value =
        item_fraction(item.contains("strength") ? item["strength"] : Json());
    const double strength = std::clamp(strength_value.value_or(0.8), 0.0, 1.0);
    const domain::CausalType type = edge_type(item_text(item, "causal_type"));
    try {
      domain::CausalEdge edge(
          "", novel_id, source, std::max(0, chapter_number), type, target, std::nullopt, strength,
          0.7, item_text(item, "state_change"),
          item_names(item.contains("involved_characters") ? item["involved_characters"] : Json()));
      edges.save(edge);
      stored_now.insert(edge.id);
      VLOG_DEBUG(narrative_sync_log(), "因果边入库 novel={} ch={} {}→{} type={} strength={:.1f}",
                 novel_id, chapter_number, head_chars(source, 30), head_chars(target, 30),
                 domain::to_text(type), strength);
    } catch (const std::exception& failure) {
      VLOG_DEBUG(narrative_sync_log(), "因果边入库跳过: {}", failure.what());
    }
  }
  // A chapter without new edges can still reach the target of an older one, so a summary or key
  // events are enough to run the check. Closed edges do not enter the returned count.
  if (!stored_now.empty() || !bundle.value("summary", std::string()).empty() ||
      !bundle.value("key_events", std::string()).empty()) {
    try {
      close_reached_edges(novel_id, chapter_number, bundle, edges, stored_now);
    } catch (const std::exception& failure) {
      VLOG_DEBUG(narrative_sync_log(), "因果边闭环检测失败: {}", failure.what());
    }
  }
  if (!stored_now.empty()) {
    VLOG_INFO(narrative_sync_log(), "因果边落库完成 novel={} ch={} saved={}", novel_id,
              chapter_number, stored_now.size());
  }
  return static_cast<int>(stored_now.size());
}

// One scar and one motivation give, for example, 伤疤: 断臂(8/10) | 执念: 复仇(P9). At most three scars
// are listed. With neither kind the result is empty, and persist_mutations then keeps the old
// summary.
std::string character_state_summary(const domain::CharacterState& state) {
  std::vector<std::string> parts;
  std::vector<std::string> scars;
  for (const auto& scar : state.get_active_scars()) {
    if (scars.size() >= 3) break;
    scars.push_back(scar.impact + "(" + std::to_string(scar.intensity) + "/10)");
  }
  if (!scars.empty()) parts.push_back("伤疤: " + text::join(scars, "; "));
  std::vector<std::string> drives;
  for (const auto& motivation : state.get_top_motivations(3)) {
    drives.push_back(motivation.description + "(P" + std::to_string(motivation.priority) + ")");
  }
  if (!drives.empty()) parts.push_back("执念: " + text::join(drives, "; "));
  return text::join(parts, " | ");
}

// Each character is read from the store once and then served from loaded_, so several items for
// one character, from either persist step, build on the same object. A new record is only held
// here; the caller saves it.
domain::CharacterState& CharacterStateWork::state_of(const std::string& character_id,
                                                     bool with_bible_traits, int chapter_number) {
  auto found = loaded_.find(character_id);
  if (found != loaded_.end()) return found->second;
  auto stored = states_.get(character_id, novel_id_);
  if (!stored) {
    domain::CharacterState fresh;
    fresh.character_id = character_id;
    fresh.novel_id = novel_id_;
    fresh.last_updated_chapter = chapter_number;
    // Traits are seeded only while a record is being created. If persist_end_states creates it
    // first, a later call asking for traits gets the cached record without them.
    if (with_bible_traits && bibles_ != nullptr) {
      try {
        if (const auto bible = bibles_->get_by_novel_id(domain::NovelId(novel_id_))) {
          for (const auto& character : bible->characters()) {
            if (character.character_id().value() != character_id) continue;
            const std::string trait = head_chars(text::strip(character.description), 50);
            if (!trait.empty()) fresh.base_traits.push_back(trait);
            break;
          }
        }
      } catch (const std::exception& failure) {
        VLOG_DEBUG(narrative_sync_log(), "Bible 加载失败，人物突变无法关联 character_id: {}",
                   failure.what());
      }
    }
    stored = std::move(fresh);
  }
  return loaded_.emplace(character_id, std::move(*stored)).first->second;
}

int CharacterStateWork::persist_mutations(int chapter_number, const Json& bundle) {
  const Json items = bundle.value("character_mutations", Json::array());
  if (items.empty()) return 0;
  const auto ids =
      character_ids_by_name(novel_id_, bibles_, "Bible 加载失败，人物突变无法关联 character_id: ");
  int stored = 0;
  for (const auto& wrapped : items) {
    const Json& item = unwrap_item(wrapped);
    const std::string name = item_text(item, "character_name");
    const std::string source = item_text(item, "source_event");
    const std::string impact = item_text(item, "impact_or_description");
    if (name.empty() || (source.empty() && impact.empty())) continue;
    std::string type = text::to_lower(item_text(item, "mutation_type"));
    if (type.empty()) type = "scar";
    const int intensity = mutation_intensity(item);
    // One field serves two uses: a whole number is a motivation's priority, an array a scar's
    // tags. The const reference keeps the chosen temporary alive for the rest of the iteration.
    const Json& tags_or_priority = item.contains("sensitivity_tags_or_priority")
                                       ? item["sensitivity_tags_or_priority"]
                                       : Json();
    try {
      domain::CharacterState& state = state_of(mapped_id(ids, name), true, chapter_number);
      if (type == "motivation") {
        const auto priority = item_whole(tags_or_priority);
        state.add_motivation(domain::Motivation("", impact, source, chapter_number,
                                                priority ? std::clamp(*priority, 1, 10) : 5));
      } else if (type == "emotional_arc") {
        state.add_emotional_arc_node(
            domain::EmotionalArcNode(chapter_number, impact, source, intensity, intensity >= 8));
      } else {
        // Unknown types are stored as scars too, but only the type scar itself, which an empty one
        // has become above, takes over the tags.
        std::vector<std::string> tags;
        if (type == "scar" && tags_or_priority.is_array()) tags = item_names(tags_or_priority);
        state.add_scar(domain::Scar("", source, chapter_number, impact, tags, intensity));
      }
      // Emotional arc nodes do not enter this text, so a character with neither active scars nor
      // motivations keeps the earlier summary.
      if (const std::string summary = character_state_summary(state); !summary.empty()) {
        state.current_state_summary = summary;
      }
      state.last_updated_chapter = chapter_number;
      // Saving after each item keeps earlier changes when a later one throws. Two mutations of one
      // character make two saves, the second carrying both, and count as two.
      states_.save(state);
      ++stored;
      VLOG_DEBUG(narrative_sync_log(), "人物状态突变入库 novel={} ch={} char={} type={}", novel_id_,
                 chapter_number, state.character_id, type);
    } catch (const std::exception& failure) {
      VLOG_DEBUG(narrative_sync_log(), "人物状态突变入库跳过: {}", failure.what());
    }
  }
  if (stored > 0) {
    VLOG_INFO(narrative_sync_log(), "人物状态突变落库完成 novel={} ch={} processed={}", novel_id_,
              chapter_number, stored);
  }
  return stored;
}

int CharacterStateWork::persist_end_states(int chapter_number, const Json& bundle) {
  const Json items = bundle.value("character_states", Json::array());
  if (items.empty()) return 0;
  const auto ids =
      character_ids_by_name(novel_id_, bibles_, "Bible 加载失败，章末状态无法关联 character_id: ");
  int stored = 0;
  for (const auto& wrapped : items) {
    const Json& item = unwrap_item(wrapped);
    const std::string name = item_text(item, "character_name");
    const std::string mental = item_text(item, "mental_state");
    if (name.empty() || mental.empty()) continue;
    try {
      domain::CharacterState& state = state_of(mapped_id(ids, name), false, chapter_number);
      state.add_emotional_arc_node(
          domain::EmotionalArcNode(chapter_number, mental, "章末状态快照", 5, false));
      // Replaces the scar and motivation summary that persist_mutations may have set for this
      // chapter; run in the other order, that summary would replace the mental state instead.
      state.current_state_summary = mental;
      state.last_updated_chapter = chapter_number;
      states_.save(state);
      ++stored;
      VLOG_DEBUG(narrative_sync_log(), "章末人物状态已落库 novel={} ch={} char={} state={}",
                 novel_id_, chapter_number, state.character_id, head_chars(mental, 30));
    } catch (const std::exception& failure) {
      VLOG_DEBUG(narrative_sync_log(), "章末人物状态落库跳过: {}", failure.what());
    }
  }
  if (stored > 0) {
    VLOG_INFO(narrative_sync_log(), "章末人物状态落库完成 novel={} ch={} saved={}", novel_id_,
              chapter_number, stored);
  }
  return stored;
}

int persist_bundle_memory_atoms(const std::string& novel_id, int chapter_number, const Json& bundle,
                                domain::bible::BibleRepository* bibles,
                                memory::NarrativeMemoryServiceImpl* memory) {
  if (memory == nullptr) {
    VLOG_DEBUG(narrative_sync_log(), "memory substrate unavailable: {}", "未提供叙事记忆服务");
    return 0;
  }
  const auto ids =
      character_ids_by_name(novel_id, bibles, "Bible 加载失败，MemoryAtom 人物名将退化为名称ID: ");
  memory::LegacyMemoryImporter importer(*memory);
  int saved = 0;
  // Counts an atom only once the importer has returned. Nothing here catches its exceptions, so
  // one ends the whole function before the trim and without a count.
  const auto remember = [&](const std::string& name, const char* type, const Json& payload,
                            const char* source, double confidence) {
    importer.remember_bundle_item(novel_id, mapped_id(ids, name), type, payload, chapter_number,
                                  name, source, "candidate", confidence);
    ++saved;
  };
  for (const auto& wrapped : bundle.value("character_states", Json::array())) {
    const Json& item = unwrap_item(wrapped);
    const std::string name = item_text(item, "character_name");
    if (item.is_object() && !name.empty()) remember(name, "state", item, "chapter_extract", 0.55);
  }
  for (const auto& wrapped : bundle.value("character_mutations", Json::array())) {
    const Json& item = unwrap_item(wrapped);
    const std::string name = item_text(item, "character_name");
    if (!item.is_object() || name.empty()) continue;
    const std::string type = text::to_lower(item_text(item, "mutation_type"));
    // Every other type, the empty one included, is kept as emotion, whereas persist_mutations
    // files an empty or unknown type as a scar.
    const char* memory_type = type == "scar"         ? "scar"
                              : type == "motivation" ? "motivation"
                                                     : "emotion";
    remember(name, memory_type, item, "chapter_extract", 0.55);
  }
  for (const auto& wrapped : bundle.value("dialogues", Json::array())) {
    const Json& item = unwrap_item(wrapped);
    const std::string speaker = item_text(item, "speaker");
    if (item.is_object() && !speaker.empty() && !item_text(item, "content").empty()) {
      remember(speaker, "voice", item, "dialogue_extract", 0.5);
    }
  }
  for (const auto& wrapped : bundle.value("relation_triples", Json::array())) {
    const Json& item = unwrap_item(wrapped);
    const std::string subject = item_text(item, "subject");
    if (item.is_object() && !subject.empty())
      remember(subject, "relationship", item, "triple_extract", 0.5);
  }
  for (const auto& wrapped : bundle.value("causal_edges", Json::array())) {
    const Json& item = unwrap_item(wrapped);
    if (!item.is_object()) continue;
    const auto names =
        item_names(item.contains("involved_characters") ? item["involved_characters"] : Json());
    // Each of the first four names gets its own atom with the whole edge as payload, so an edge
    // with six characters adds four.
    for (std::size_t index = 0; index < names.size() && index < kMaxMemoryCharactersPerEdge;
         ++index) {
      remember(names[index], "debt", item, "causal_extract", 0.5);
    }
  }
  if (saved > 0) {
    VLOG_INFO(narrative_sync_log(), "MemoryAtom 双写完成 novel={} ch={} saved={}", novel_id,
              chapter_number, saved);
    // Trimming runs once, after all items are in. Its failure is only logged: the new atoms are
    // already stored, so their count is still returned.
    try {
      memory->trim_atoms(novel_id);
    } catch (const std::exception& error) {
      VLOG_WARN(narrative_sync_log(),
                "MemoryAtom 清理失败，旧的候选记忆留待下一章再清 novel={}: {}", novel_id,
                error.what());
    }
  }
  return saved;
}

}  // namespace vellumor::application::narrative
