/*
 * Builds the text of each named context slot of a chapter prompt from the book's stores, the
 * assembler, the memory engine and the optional character kernel. Both public entries, for one
 * slot or a list, create an AllocationReads on the stack and pass it down through slot_of, which
 * picks the builder by key. Slots that need the same bible, worldbuilding, node list,
 * foreshadowing registry or assembler text share one read of it, and a failed read is repeated to
 * each as the same exception. Most builders turn a std::exception into a log line and an empty
 * string, so a missing source costs one slot and not the prompt. The kernel is the one thing kept
 * between calls, behind a mutex.
 */
#include "application/chapter_craft/services/context/sources/book_context_sources.h"

#include <exception>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "application/chapter_craft/rules/character_state_vector_manager.h"
#include "application/chapter_craft/services/context/context_assembler.h"
#include "application/chapter_craft/services/context/sources/cast_slots.h"
#include "application/chapter_craft/services/context/sources/slot_providers.h"
#include "application/chapter_craft/services/context/sources/story_slots.h"
#include "application/chapter_craft/services/memory/memory_engine.h"
#include "application/character/cast_records.h"
#include "application/ports/chapter_context_ports.h"
#include "application/ports/narrative_state_services.h"
#include "application/world/narrative_contract.h"
#include "common/text/unicode.h"
#include "common/text/whole_message.h"
#include "domain/bible/bible.h"
#include "domain/bible/bible_repository.h"
#include "domain/bible/triple.h"
#include "domain/chapter/chapter.h"
#include "domain/chapter/chapter_repository.h"
#include "domain/evolution/evolution_model.h"
#include "domain/foreshadowing/foreshadowing_repository.h"
#include "domain/novel/novel.h"
#include "domain/novel/novel_repository.h"
#include "domain/ports/embedding_service.h"
#include "domain/ports/vector_store.h"
#include "domain/storyline/storyline_repository.h"
#include "domain/structure/chapter_element_repository.h"
#include "domain/structure/story_node_repository.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/wide_read_scope.h"
#include "infrastructure/persistence/repositories/context_source_reads.h"
#include "infrastructure/persistence/repositories/sqlite_evolution_repository.h"
#include "infrastructure/persistence/repositories/sqlite_triple_repository.h"
#include "infrastructure/persistence/repositories/worldbuilding_repository.h"
#include "infrastructure/vectors/collection_names.h"

namespace vellumor::application::chapter_craft {

namespace {

auto& sources_log() {
  static auto log = logging::get_logger("application.engine.context.sources");
  return log;
}

using SlotMaker = std::function<std::string()>;

// Runs one slot's source: a failure logs `warning` and the slot stays empty.
std::string guarded(const char* warning, const SlotMaker& make) {
  // Catches only std::exception; anything else thrown by `make` passes through to the caller.
  // `make` runs before this function returns, so the lambdas handed in may capture locals by
  // reference.
  try {
    return make();
  } catch (const std::exception& error) {
    VLOG_WARN(sources_log(), "{}: {}", warning, text::error_text(error));
    return "";
  }
}

// Same contract as guarded, but the failure is logged at debug level, for sources whose absence
// has a fallback or is not worth a warning.
std::string guarded_debug(const char* note, const SlotMaker& make) {
  try {
    return make();
  } catch (const std::exception& error) {
    VLOG_DEBUG(sources_log(), "{}: {}", note, text::error_text(error));
    return "";
  }
}

// "major" gives 0 and "minor" gives 2; whatever else is stored, "normal" and an empty string
// included, gives 1, so an unknown importance ranks between the two.
int planned_rank(const std::string& importance) {
  if (importance == "major") return 0;
  if (importance == "minor") return 2;
  return 1;
}

// A null store and a book without a bible both come back as nullopt, so callers need no null check
// of their own. A failing store still throws.
std::optional<domain::bible::Bible> read_bible(domain::bible::BibleRepository* bibles,
                                               const std::string& novel_id) {
  if (bibles == nullptr) return std::nullopt;
  return bibles->get_by_novel_id(domain::NovelId(novel_id));
}

// One read shared by the slots of an allocation: made on first need, and a
// failure is kept and thrown again to every slot that asks, so each still
// logs its own warning and stays empty as if it had read alone.
template <typename T>
class SourcesOnceRead {
 public:
  // Only the first call runs its `read`; later calls ignore the callable they pass and get the
  // stored result. The reference stays valid as long as this object. There is no lock, so one
  // object belongs to one thread.
  template <typename Read>
  const T& get(Read&& read) {
    if (!done_) {
      // Set before the read and not after it: a read that throws counts as made, otherwise each
      // further slot would repeat the failing query.
      done_ = true;
      try {
        value_ = read();
      } catch (...) {
        // Keeps the exception whatever its type, so a later slot sees the same type and message as
        // the first one did.
        failure_ = std::current_exception();
      }
    }
    if (failure_) std::rethrow_exception(failure_);
    return value_;
  }

 private:
  bool done_ = false;
  // Needs a T that can be default-constructed and assigned. After a failed read this default is
  // never handed out, because get throws first.
  T value_{};
  std::exception_ptr failure_;
};

}  // namespace

// The shared reads of one slot_content or slot_contents call. It holds references to the parts and
// the request and hands out references into its own caches, so it must not outlive the call, and
// pointers taken from it must not be stored.
struct BookContextSources::AllocationReads {
  AllocationReads(const BookContextSourceParts& parts, const SlotRequest& request)
      : parts(parts), request(request) {}

  // An empty optional means no store or no bible; a failed read throws instead. Callers that can
  // do without the bible have to catch that themselves.
  const std::optional<domain::bible::Bible>& bible() {
    return bible_read.get([this] { return read_bible(parts.bibles.get(), request.novel_id); });
  }
  // Checks for a null store here because narrative_contract asks without looking first.
  const std::optional<domain::bible::Worldbuilding>& worldbuilding() {
    return worldbuilding_read.get([this] {
      return parts.worldbuildings ? parts.worldbuildings->get_by_novel_id(request.novel_id)
                                  : std::optional<domain::bible::Worldbuilding>();
    });
  }
  // Dereferences the store unchecked: call it only where `parts.story_nodes` is known to be set,
  // as act_summary does with its early return.
  const std::vector<domain::StoryNode>& story_nodes() {
    return nodes_read.get(
        [this] { return parts.story_nodes->get_by_novel_sync(request.novel_id); });
  }
  // Needs a non-null foreshadowing store; pending_foreshadowings returns early without one.
  const std::optional<domain::ForeshadowingRegistry>& registry() {
    return registry_read.get(
        [this] { return parts.foreshadowing->get_by_novel_id(domain::NovelId(request.novel_id)); });
  }
  // The assembler's texts that both their own slots and the editor's note use.
  const std::string& scars_and_motivations() {
    // Needs a non-null assembler. Both users, memory_or_assembler and context_brief, reach it only
    // inside their own check for one.
    return scars_read.get(
        [this] { return parts.assembler->build_scars_and_motivations(request.novel_id); });
  }
  // The text depends on the chapter number and the outline, so the cached copy holds for this
  // request only. Like the text above, it needs a non-null assembler.
  const std::string& debt_due() {
    return debt_read.get([this] {
      return parts.assembler->build_debt_due_block(request.novel_id, request.chapter_number,
                                                   request.outline);
    });
  }

  const BookContextSourceParts& parts;
  const SlotRequest& request;
  // One cache per source: a bible that cannot be read leaves the other five unaffected.
  SourcesOnceRead<std::optional<domain::bible::Bible>> bible_read;
  SourcesOnceRead<std::optional<domain::bible::Worldbuilding>> worldbuilding_read;
  SourcesOnceRead<std::vector<domain::StoryNode>> nodes_read;
  SourcesOnceRead<std::optional<domain::ForeshadowingRegistry>> registry_read;
  SourcesOnceRead<std::string> scars_read;
  SourcesOnceRead<std::string> debt_read;
};

BookContextSources::BookContextSources(BookContextSourceParts parts) : parts_(std::move(parts)) {}

// Starts with fresh reads on each call, so it sees the stores as they are now. For several slots
// of one prompt slot_contents avoids reading the same data again for each key.
std::string BookContextSources::slot_content(std::string_view slot_key,
                                             const SlotRequest& request) {
  AllocationReads reads(parts_, request);
  return slot_of(slot_key, request, reads);
}

std::vector<std::string> BookContextSources::slot_contents(
    const std::vector<std::string_view>& keys, const SlotRequest& request) {
  // The slots read the same few tables a dozen times over.
  std::optional<persistence::WideReadScope> pages;
  // Declared before `reads` and the loop, so the scope stays open for every read below and closes
  // when the function returns. Without the `reads` part there is no database to open it on, and
  // the slots are built without it.
  if (parts_.reads) pages.emplace(parts_.reads->database());
  AllocationReads reads(parts_, request);
  std::vector<std::string> contents;
  contents.reserve(keys.size());
  // The result has one entry per key in the order of the keys, with an empty string where a slot
  // has nothing, so callers can match by index. A key given twice is built twice from the same
  // shared reads. An exception that leaves slot_of ends the whole call, and the texts built so far
  // are lost.
  for (const std::string_view key : keys) contents.push_back(slot_of(key, request, reads));
  return contents;
}

std::string BookContextSources::narrative_contract(AllocationReads& reads) {
  // Either store failing leaves its source out (a partial contract beats
  // none); the rendering error is the caller's.
  const domain::bible::Bible* bible = nullptr;
  const domain::bible::Worldbuilding* worldbuilding = nullptr;
  // Each source has its own try block, so a failure of one cannot drop the other. A null pointer
  // stands for both "absent" and "could not be read". The pointers lead into the caches of
  // `reads`, which outlive the rendering below.
  try {
    if (const auto& read = reads.bible()) bible = &*read;
  } catch (const std::exception&) {
    // Without the bible the contract is built from what else there is.
  }
  try {
    if (const auto& read = reads.worldbuilding()) worldbuilding = &*read;
  } catch (const std::exception&) {
    // Without the worldbuilding the contract is built from what else there is.
  }
  return world::build_narrative_contract_for_sources(bible, worldbuilding);
}

// Keys are compared exactly, case included. One that matches nothing here falls through to
// memory_or_assembler, which answers an unknown key with an empty string, so a misspelt key shows
// up as an empty slot and not as an error. Where one builder serves two keys, the bool tells them
// apart.
std::string BookContextSources::slot_of(std::string_view slot_key, const SlotRequest& request,
                                        AllocationReads& reads) {
  const std::string key(slot_key);
  if (key == "narrative_contract") {
    // Its rendering error is the caller's: the context cannot go out without
    // the author's contract.
    return narrative_contract(reads);
  }
  if (key == "character_anchors") return character_anchors(request, reads);
  if (key == "character_state_lock") return character_state_lock(request, reads);
  if (key == "pending_foreshadowings") return pending_foreshadowings(request, false, reads);
  if (key == "deferred_foreshadowings") return pending_foreshadowings(request, true, reads);
  if (key == "current_act_summary") return act_summary(request, true, reads);
  if (key == "recent_act_summaries") return act_summary(request, false, reads);
  if (key == "graph_subnetwork") return graph_subnetwork(request, reads);
  if (key == "vector_recall") return vector_recall(request);
  if (key == "diagnosis_breakpoints") return diagnosis_breakpoints(request);
  if (key == "evolution_presenter") return evolution_state(request);
  if (key == "narrative_promise") return narrative_promise(request);
  if (key == "storyline_context") return storyline_context(request);
  if (key == "worldbuilding_core") return worldbuilding(request, true, reads);
  if (key == "immersion_details") return worldbuilding(request, false, reads);
  if (key == "key_props") return key_props(request);
  if (key == "context_brief") return context_brief(request, reads);
  if (key == "recent_chapters") return recent_chapters(request);
  return memory_or_assembler(slot_key, request, reads);
}

// Handles the slots made by the assembler and the memory engine. When the part behind a key is
// null, its block is skipped and the key runs on to the empty string at the end, the same answer
// an unknown key gets.
std::string BookContextSources::memory_or_assembler(std::string_view slot_key,
                                                    const SlotRequest& request,
                                                    AllocationReads& reads) {
  const std::string& novel = request.novel_id;
  const int chapter = request.chapter_number;
  if (const auto* assembler = parts_.assembler.get()) {
    if (slot_key == "story_anchor") {
      return guarded("STORY_ANCHOR 构建失败", [&] { return assembler->build_story_anchor(novel); });
    }
    if (slot_key == "scars_and_motivations") {
      return guarded("SCARS_AND_MOTIVATIONS 构建失败",
                     [&] { return reads.scars_and_motivations(); });
    }
    if (slot_key == "debt_due") {
      return guarded("DEBT_DUE 构建失败", [&] { return reads.debt_due(); });
    }
    if (slot_key == "causal_chains") {
      return guarded("CAUSAL_CHAINS 构建失败",
                     [&] { return assembler->build_causal_chains(novel); });
    }
  }
  if (auto* memory = parts_.memory.get()) {
    if (slot_key == "fact_lock") {
      return guarded("FACT_LOCK 构建失败", [&] {
        // The engine reads the same bible store: it is handed the bible this
        // allocation read, or reads (and reports) on its own when that failed.
        const std::optional<domain::bible::Bible>* bible = nullptr;
        try {
          // Taking the address keeps two cases apart: a null pointer means the read failed, while
          // a pointer to an empty optional means it succeeded and the book has no bible.
          bible = &reads.bible();
        } catch (const std::exception&) {
          // The engine reads (and reports) the bible itself when this read failed.
        }
        return memory->build_fact_lock_section(novel, chapter, bible);
      });
    }
    if (slot_key == "completed_beats") {
      return guarded("COMPLETED_BEATS 构建失败",
                     [&] { return memory->get_completed_beats_section(novel); });
    }
    if (slot_key == "revealed_clues") {
      return guarded("REVEALED_CLUES 构建失败",
                     [&] { return memory->get_revealed_clues_section(novel); });
    }
  }
  return "";
}

// Makes the kernel on first need and keeps it for the life of this object. It returns null when
// the factory or one of the three stores is missing, or when creation failed; callers then take
// the bible road. The lock is held while the factory runs, so a second thread waits for the result
// and does not build its own.
std::shared_ptr<ports::CharacterNarrativeKernel> BookContextSources::kernel() {
  std::lock_guard lock(kernel_mu_);
  if (!kernel_asked_ && parts_.make_kernel && parts_.bibles && parts_.chapter_elements &&
      parts_.story_nodes) {
    // Set before the factory is called, so one failure is final: later calls return null at once
    // and do not try again.
    kernel_asked_ = true;
    try {
      kernel_ = parts_.make_kernel();
    } catch (const std::exception& error) {
      VLOG_DEBUG(sources_log(), "角色叙事内核初始化失败: {}", text::error_text(error));
    }
  }
  return kernel_;
}

// Joins the ready-made lock texts of the planned characters. With `t0` only the major ones count.
// For a plan of one major, one normal and one minor character, t0 = true reads "t0" of the first
// alone, and t0 = false reads "t2", "t1" and "t2". An empty result tells the caller to use the
// kernel's own locks.
std::string BookContextSources::projection_locks(const SlotRequest& request,
                                                 const character::ChapterCastPlan& plan, bool t0) {
  if (!parts_.make_projections) return "";
  return guarded_debug("角色 Projection 锁构建失败", [&] {
    std::shared_ptr<ports::CharacterProjectionService> service;
    // Creation has its own catch so that an unavailable service gets its own log line; the null
    // pointer then leads to the empty result.
    try {
      service = parts_.make_projections();
    } catch (const std::exception& error) {
      VLOG_DEBUG(sources_log(), "角色 Projection 服务不可用: {}", text::error_text(error));
    }
    if (!service) return std::string();
    std::vector<std::string> locks;
    for (const auto& slot : plan.slots) {
      const bool major = slot.importance == "major";
      if (t0 && !major) continue;
      // A throw here leaves the lambda and empties the whole block, the locks gathered so far
      // included. Missing or wrongly typed entries, checked below, cost only the one character.
      const auto projection = service->get_projection(request.novel_id, slot.character_id, true);
      const auto found = projection.find("context_locks");
      if (found == projection.end() || !found->is_object()) continue;
      // Outside t0, "normal" reads "t1" and every other importance, major included, reads "t2".
      const char* tier = t0 ? "t0" : slot.importance == "normal" ? "t1" : "t2";
      const auto lock = found->find(tier);
      if (lock == found->end() || !lock->is_string()) continue;
      std::string text_lock = lock->get<std::string>();
      if (!text::is_blank(text_lock)) locks.push_back(std::move(text_lock));
    }
    return text::join(locks, "\n");
  });
}

// Tries the kernel first and falls back to the bible road only when there is no kernel or it
// yielded neither locks nor location hints. An exception on the kernel road does not fall back: it
// empties the slot. So does a failed bible read, because that comes first.
std::string BookContextSources::character_anchors(const SlotRequest& request,
                                                  AllocationReads& reads) {
  if (!parts_.bibles) return "";
  return guarded("获取角色锚点失败", [&] {
    const auto& bible = reads.bible();
    if (auto kernel_service = kernel()) {
      ports::CastPlanOptions options;
      // Without a "characters" entry from the scene director the options keep their defaults, and
      // the plan rests on the outline and the chapter alone.
      if (request.scene_director != nullptr && request.scene_director->contains("characters")) {
        options.scene_characters = scene_director_names(request.scene_director);
      }
      auto plan = kernel_service->plan_cast(request.novel_id, request.chapter_number,
                                            request.outline, options);
      // The plan is applied before any lock text is asked for. Only this slot applies one;
      // character_state_lock plans too but leaves its plan unapplied.
      kernel_service->apply_cast_plan(plan, true);
      std::string locks = projection_locks(request, plan, true);
      // Second choice when the projections gave nothing: the t0 tier the kernel compiles for the
      // same plan, stripped so that blank text counts as empty.
      if (locks.empty()) {
        locks = text::strip(
            kernel_service->build_context_locks(request.novel_id, request.chapter_number, &plan)
                .t0);
      }
      std::vector<std::string> parts;
      if (!locks.empty()) parts.push_back("【角色状态锚点】\n" + locks);
      if (bible) {
        std::string hints = scene_location_hints(*bible, request.outline, request.scene_director);
        if (!hints.empty()) parts.push_back(std::move(hints));
      }
      // When both parts are empty, control leaves the kernel branch and goes on to the bible
      // below.
      if (!parts.empty()) return text::join(parts, "\n\n");
    }
    if (!bible) return std::string();
    return bible_road_anchors(request, *bible);
  });
}

// Schedules the cast from the bible, with planned ranks and recent activity as optional inputs.
// Each of those lookups has its own catch, so a failure logs a warning and the schedule is made
// without that input.
std::string BookContextSources::bible_road_anchors(const SlotRequest& request,
                                                   const domain::bible::Bible& bible) {
  CastScheduleInput input;
  input.outline = request.outline;
  input.chapter_number = request.chapter_number;
  input.scene_characters = scene_director_names(request.scene_director);
  if (parts_.story_nodes && parts_.chapter_elements) {
    std::string node_id;
    try {
      // The range starts and ends at the same chapter and only the first node is used. With no
      // node the id stays empty and the planned cast is not looked up.
      for (const auto& node : parts_.story_nodes->get_chapter_nodes_in_range(
               request.novel_id, request.chapter_number, request.chapter_number)) {
        node_id = node.id;
        break;
      }
    } catch (const std::exception& error) {
      VLOG_WARN(sources_log(), "获取章节节点ID失败: {}", text::error_text(error));
    }
    if (!node_id.empty()) {
      try {
        for (const auto& member : parts_.chapter_elements->get_planned_cast_sync(node_id)) {
          // emplace keeps the first rank of a character listed twice: "minor" followed by "major"
          // stays 2.
          input.planned_ranks.emplace(member.element_id, planned_rank(member.importance));
        }
      } catch (const std::exception& error) {
        VLOG_WARN(sources_log(), "读取预规划选角失败: {}", text::error_text(error));
        // Drops whatever was collected before the failure, so the schedule uses the whole plan or
        // none of it.
        input.planned_ranks.clear();
      }
    }
  }
  if (parts_.chapter_elements) {
    try {
      input.activity = parts_.chapter_elements->get_recent_char_activity_sync(
          request.novel_id, request.chapter_number, 5);
    } catch (const std::exception& error) {
      VLOG_WARN(sources_log(), "查询最近角色活动失败: {}", text::error_text(error));
    }
  }
  const auto cast = schedule_cast(bible, input);
  // Counted for the log line only; the rendering does not use it.
  int recent = 0;
  for (const auto& scheduled : cast) recent += scheduled.recently_appeared ? 1 : 0;
  VLOG_INFO(sources_log(), "[CharacterAnchors] 选中 {} 个角色, 包含 {} 个刚登场角色", cast.size(),
            recent);
  return render_character_anchors(
      cast, request.chapter_number,
      scene_location_hints(bible, request.outline, request.scene_director));
}

// Gives the locks below t0. Once a kernel exists and does not throw, its answer is final even when
// empty. The bible road runs only without a kernel or after its exception, unlike in
// character_anchors.
std::string BookContextSources::character_state_lock(const SlotRequest& request,
                                                     AllocationReads& reads) {
  if (auto kernel_service = kernel()) {
    try {
      // Planned with an empty outline and default options, so this cast can differ from the one
      // character_anchors plans.
      auto plan = kernel_service->plan_cast(request.novel_id, request.chapter_number, "",
                                            ports::CastPlanOptions{});
      std::string locks = projection_locks(request, plan, false);
      if (!locks.empty()) return locks;
      const auto compiled =
          kernel_service->build_context_locks(request.novel_id, request.chapter_number, &plan);
      std::vector<std::string> tiers;
      // Keeps t1 ahead of t2 and leaves out a blank tier, so the join adds no stray separator.
      for (const auto* tier : {&compiled.t1, &compiled.t2}) {
        std::string trimmed = text::strip(*tier);
        if (!trimmed.empty()) tiers.push_back(std::move(trimmed));
      }
      return text::join(tiers, "\n\n");
    } catch (const std::exception& error) {
      VLOG_DEBUG(sources_log(), "角色内核状态锁构建失败: {}", text::error_text(error));
    }
  }
  // Brings the state vectors up to date from the bible, then has the manager render them. The
  // vectors are filed under novel id and character name and stay in the manager after this call.
  return guarded_debug("角色状态锁构建失败", [&] {
    const auto& bible = reads.bible();
    if (!bible) return std::string();
    auto& manager = rules::get_character_state_vector_manager();
    std::vector<std::string> names;
    for (const auto& character : bible->characters()) {
      // Takes characters in the bible's order up to the cap; those after it are neither updated
      // nor named in the lock block.
      if (names.size() == kMaxScheduledCast) break;
      // Added before the profile is checked, so a character with nothing to update is still passed
      // to generate_lock_block.
      names.push_back(character.name);
      const auto& profile = character.profile;
      const bool has_any = !profile.mental_state.empty() || !profile.verbal_tic.empty() ||
                           !profile.idle_behavior.empty();
      // A character the bible says nothing of gets no vector; one that has a
      // vector follows the bible as it is now, a cleared field included.
      if (!has_any && !manager.contains(request.novel_id, character.name)) continue;
      nlohmann::json state = nlohmann::json::object();
      state["emotional_baseline"] = profile.mental_state;
      state["voice_print"] = {{"common_expressions", nlohmann::json::array()}};
      if (!profile.verbal_tic.empty()) {
        // nlohmann turns a list of pairs that start with a string into an object. A tic "well"
        // gives {"common_expressions": ["well"], "vocabulary_style": "colloquial"}; without a tic
        // the array is empty and the style key is absent.
        state["voice_print"] = {{"common_expressions", {profile.verbal_tic}},
                                {"vocabulary_style", "colloquial"}};
      }
      state["nervous_habit"] = {{"primary", profile.idle_behavior}};
      manager.update_from_bible(request.novel_id, character.name, state);
    }
    return manager.generate_lock_block(request.novel_id, names);
  });
}

// Serves two slots from one registry read; `deferred` picks the formatter and the warning text. A
// book without a registry gives an empty slot and no warning.
std::string BookContextSources::pending_foreshadowings(const SlotRequest& request, bool deferred,
                                                       AllocationReads& reads) {
  if (!parts_.foreshadowing) return "";
  return guarded(deferred ? "获取冗余伏笔参考失败" : "获取待回收伏笔失败", [&] {
    const auto& registry = reads.registry();
    if (!registry) return std::string();
    return deferred ? format_deferred_foreshadowings(*registry, request.chapter_number)
                    : format_pending_foreshadowings(*registry, request.chapter_number);
  });
}

// Both act slots format the same node list, so asking for both costs one read. The null check has
// to come before the lambda, because story_nodes() dereferences the store.
std::string BookContextSources::act_summary(const SlotRequest& request, bool current,
                                            AllocationReads& reads) {
  if (!parts_.story_nodes) return "";
  return guarded(current ? "获取当前幕摘要失败" : "获取近期幕摘要失败", [&] {
    const auto& nodes = reads.story_nodes();
    return current ? format_current_act(nodes, request.chapter_number)
                   : format_recent_acts(nodes, request.chapter_number);
  });
}

// Gathers triples in four ways: by entity, by trigger predicate, by meaning and by recency, then
// ranks them together. Only the bible lookup and the semantic search may fail on their own; an
// exception from any other query empties the whole slot.
std::string BookContextSources::graph_subnetwork(const SlotRequest& request,
                                                 AllocationReads& reads) {
  if (!parts_.triples) return "";
  return guarded("获取图谱子网失败", [&] {
    auto& triples = *parts_.triples;
    const std::string& novel = request.novel_id;
    std::vector<std::string> entities = outline_bracket_entities(request.outline);
    try {
      if (const auto& bible = reads.bible()) {
        for (const auto& character : bible->characters()) {
          // The empty name must be skipped, since find("") succeeds in any outline. The test is a
          // plain substring search, so "Lin" also matches inside "Linda".
          if (character.name.empty() || request.outline.find(character.name) == std::string::npos)
            continue;
          // Adds both the name and the id, so a triple can be found by either. An outline that
          // mentions "Lin" with id "c1" adds "Lin" and "c1", each only if not already in the list.
          for (const std::string& entity : {character.name, character.character_id().value()}) {
            if (std::find(entities.begin(), entities.end(), entity) == entities.end())
              entities.push_back(entity);
          }
        }
      }
    } catch (const std::exception&) {
      // The bracketed names alone still find their triples.
    }
    // The position in `lists` says where a triple came from, and rank_subnetwork receives them in
    // this order: entity, predicate, semantic, recent. Keep the indices when adding a query.
    std::vector<std::vector<domain::bible::Triple>> lists(4);
    if (!entities.empty()) lists[0] = triples.get_by_entity_ids_sync(novel, entities);
    if (const auto predicates = trigger_predicates(request.outline); !predicates.empty()) {
      lists[1] = triples.search_by_predicate_sync(novel, predicates, entities, 20);
    }
    if (parts_.vector_store && parts_.embeddings && !request.outline.empty()) {
      try {
        const auto hits =
            parts_.vector_store->search(vectors::novel_collection_name(novel, "triples"),
                                        parts_.embeddings->embed(request.outline), 10);
        for (const auto& hit : hits) {
          // The bound is inclusive: a score of 0.5 is kept and 0.49 dropped.
          if (hit.score < 0.5) continue;
          const auto id = hit.payload.find("triple_id");
          if (id == hit.payload.end() || !id->is_string()) continue;
          // The index holds only ids, so the triple itself is read from the store. An id the store
          // no longer knows is skipped.
          if (auto triple = triples.get_by_id(novel, id->get<std::string>()))
            lists[2].push_back(std::move(*triple));
        }
        VLOG_INFO(sources_log(), "[SemanticSearch] 找到 {} 个语义相关三元组", lists[2].size());
      } catch (const std::exception& error) {
        VLOG_DEBUG(sources_log(), "向量语义检索失败（可能未索引）: {}", text::error_text(error));
        // Removes the hits added before the failure; the other three lists still make up the slot.
        lists[2].clear();
      }
    }
    // Does not depend on the outline, so a chapter whose outline names nobody can still get recent
    // triples.
    lists[3] = triples.get_recent_triples_sync(novel, request.chapter_number, 5, 20);
    const auto starred_ids = triples.get_starred_triple_ids_sync(novel);
    return format_subnetwork(
        rank_subnetwork(lists, std::set<std::string>(starred_ids.begin(), starred_ids.end())));
  });
}

std::string BookContextSources::vector_recall(const SlotRequest& request) {
  if (!parts_.vector_store || !parts_.embeddings) return "";
  return guarded("向量召回失败", [&] {
    // The store checks the name before it touches a folder: ids of any form
    // map to a plain collection name. A book never indexed has nothing to
    // recall; a context read never creates its storage.
    const std::string collection = vectors::novel_collection_name(request.novel_id, "chunks");
    if (!parts_.vector_store->has_collection(collection)) return std::string();
    // The outline is embedded only after the collection is known to exist, so a book without an
    // index costs no embedding call.
    const auto hits =
        parts_.vector_store->search(collection, parts_.embeddings->embed(request.outline), 5);
    return format_vector_recall(hits, request.chapter_number);
  });
}

std::string BookContextSources::diagnosis_breakpoints(const SlotRequest& request) {
  if (!parts_.reads) return "";
  return guarded("获取宏观叙事校准补丁失败", [&] {
    // Stripped so that a patch of nothing but whitespace counts as empty.
    return text::strip(parts_.reads->newest_open_diagnosis_patch(request.novel_id));
  });
}

// Presents the ending state of the snapshot found before this chapter on the "main" branch. A book
// with no such snapshot, as at its start, gives an empty slot without a warning.
std::string BookContextSources::evolution_state(const SlotRequest& request) {
  if (!parts_.presenter || !parts_.evolution) return "";
  return guarded("Evolution presenter 构建失败", [&] {
    const auto snapshot = parts_.evolution->get_latest_active_before(request.novel_id, "main",
                                                                     request.chapter_number);
    return snapshot ? parts_.presenter->present(snapshot->ending_state) : std::string();
  });
}

std::string BookContextSources::narrative_promise(const SlotRequest& request) {
  if (!parts_.promise || !parts_.novels) return "";
  // Written out instead of using guarded_debug because its log line also carries the novel id and
  // the chapter number.
  try {
    const auto novel = parts_.novels->get_by_id(domain::NovelId(request.novel_id));
    return novel ? parts_.promise->build(*novel, request.chapter_number) : std::string();
  } catch (const std::exception& error) {
    VLOG_DEBUG(sources_log(), "叙事承诺锁构建失败 novel={} ch={}: {}", request.novel_id,
               request.chapter_number, text::error_text(error));
    return "";
  }
}

std::string BookContextSources::storyline_context(const SlotRequest& request) {
  return guarded("故事线上下文构建失败", [&] {
    // The two stores are passed on as raw pointers that may be null; this function does not check
    // them.
    return build_storyline_slot_content(parts_.storylines.get(), parts_.confluence_points.get(),
                                        request.novel_id, request.chapter_number);
  });
}

// The core rules and the immersion details are two renderings of one shared read; `core` picks the
// formatter and the warning text.
std::string BookContextSources::worldbuilding(const SlotRequest& request, bool core,
                                              AllocationReads& reads) {
  if (!parts_.worldbuildings) return "";
  return guarded(core ? "世界核心规则构建失败" : "世界沉浸感细节构建失败", [&] {
    const auto& stored = reads.worldbuilding();
    if (!stored) return std::string();
    return core ? format_worldbuilding_core(*stored) : format_immersion_details(*stored);
  });
}

std::string BookContextSources::key_props(const SlotRequest& request) {
  if (!parts_.reads) return "";
  std::vector<persistence::PropContextRow> rows;
  // The read and the formatting are caught apart: a failed read is silent, while a failure in
  // format_key_props logs a warning.
  try {
    rows = parts_.reads->prop_rows(request.novel_id);
  } catch (const std::exception&) {
    return "";  // a book without the props table has no key props
  }
  return guarded("关键道具构建失败", [&] { return format_key_props(rows); });
}

// Loads the chapter record without its text, since only the hint is needed. A missing chapter, a
// null store and a failed read all give an empty string, and none of them is logged.
std::string BookContextSources::generation_hint(const std::string& novel_id,
                                                int chapter_number) const {
  if (!parts_.chapters) return "";
  try {
    const auto chapter =
        parts_.chapters->find_by_number_without_text(domain::NovelId(novel_id), chapter_number);
    return chapter ? chapter->generation_hint : std::string();
  } catch (const std::exception&) {
    return "";
  }
}

// Hands build_context_brief a set of callables instead of finished texts. One whose part is
// missing stays unset. They capture the request and the shared reads by reference, so they must
// not be kept beyond this call.
std::string BookContextSources::context_brief(const SlotRequest& request, AllocationReads& reads) {
  ContextBriefSources sources;
  sources.generation_hint = [&] {
    return generation_hint(request.novel_id, request.chapter_number);
  };
  if (parts_.bridges) {
    sources.bridge = [&]() -> std::optional<ChapterBridgeHint> {
      try {
        // Asks for the bridge left by the chapter before this one: chapter 5 asks for 4, and
        // chapter 1 asks for 0.
        const auto fields =
            parts_.bridges->bridge_after(request.novel_id, request.chapter_number - 1);
        if (!fields) return std::nullopt;
        // Filled by position, so the order here has to follow the member order of
        // ChapterBridgeHint.
        return ChapterBridgeHint{fields->suspense_hook, fields->emotional_residue,
                                 fields->scene_state, fields->unfinished_actions};
      } catch (const std::exception& error) {
        VLOG_DEBUG(sources_log(), "衔接提示获取失败: {}", text::error_text(error));
        return std::nullopt;
      }
    };
  }
  if (parts_.assembler) {
    // Uses the same cached text as the slot of that name, so it is built once for both. If
    // building it failed, the slot logs a warning and the brief logs the repeated exception at
    // debug level.
    sources.scars_and_motivations = [&] {
      return guarded_debug("角色状态概要获取失败", [&] { return reads.scars_and_motivations(); });
    };
    sources.debt_due = [&] {
      return guarded_debug("叙事备忘获取失败", [&] { return reads.debt_due(); });
    };
  }
  return build_context_brief(request.chapter_number, sources);
}

std::string BookContextSources::recent_chapters(const SlotRequest& request) {
  if (!parts_.chapters) return "";
  return guarded("获取最近章节失败", [&] {
    // Only the window is read: a long book's earlier chapters never load.
    const auto window = parts_.chapters->list_by_number_range(
        domain::NovelId(request.novel_id),
        std::max(1, request.chapter_number - kRecentChapterWindow), request.chapter_number);
    // The window starts at chapter 1 at the earliest and includes the current chapter. If it were
    // 5, chapter 3 would load 1 to 3 and chapter 12 would load 7 to 12.
    return build_recent_chapters_context(window, request.chapter_number, kRecentChapterWindow,
                                         request.current_beat_index);
  });
}

}  // namespace vellumor::application::chapter_craft
