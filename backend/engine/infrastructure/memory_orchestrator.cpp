/*
 * Builds the four context layers for writing a chapter (T0 fact locks, T1 emotion ledger, T2
 * recent chapters, T3 echoes) and keeps the story's emotion ledger in a checkpoint row.
 * assemble_context fills the layers in that order and then trims them to the budget.
 * update_emotion_ledger loads the ledger, merges what the model found in the chapter, and stores
 * the result where the next T1 read looks for it. Without a handle the layers stay empty and
 * nothing is written. Database errors are logged here, whereas extraction errors reach the caller.
 */
#include "engine/infrastructure/memory_orchestrator.h"

#include "common/json/json_fields.h"
#include "common/json/json_text.h"
#include "common/text/code_points.h"
#include "common/text/unicode.h"
#include "engine/infrastructure/checkpoint_store.h"
#include "infrastructure/logging/logger.h"
#include "infrastructure/persistence/database/sqlite_connection.h"
#include "infrastructure/persistence/repositories/kernel_memory_rows.h"

namespace vellumor::engine {

namespace {

using Json = nlohmann::ordered_json;

constexpr int kRecentChapterCount = 10;
constexpr std::size_t kRecentChapterChars = 2000;

auto memory_orchestrator_log() {
  static auto instance = logging::get_logger("engine.memory_orchestrator");
  return instance;
}

// The part of `layer` within `max_chars` characters.
void cut(std::string& layer, int max_chars, const char* marker = "") {
  // A negative limit is raised to zero first, since the cast would otherwise wrap to a huge size.
  // The marker is appended on top of the limit.
  layer = text::head(layer, static_cast<std::size_t>(std::max(0, max_chars))) + marker;
}

}  // namespace

// Missing collaborators are built on the same handle, so that they read the same database as this
// class.
MemoryOrchestratorImpl::MemoryOrchestratorImpl(MemoryOrchestratorParts parts)
    : handle_(parts.handle),
      psyche_(parts.psyche ? parts.psyche : std::make_shared<CharacterPsycheEngine>(parts.handle)),
      echo_recall_(parts.echo_recall ? parts.echo_recall
                                     : std::make_shared<EchoRecall>(parts.handle)),
      extractor_(parts.llm_service, parts.prompts) {}

int MemoryOrchestratorImpl::estimate_tokens(const std::string& text) {
  // Counts two characters as one token and rounds down: 5 characters give 2. apply_budget_pressure
  // multiplies by two to get back to characters, so the two must change together.
  return static_cast<int>(text::code_point_length(text) / 2);
}

// The head checkpoint's ledger wins, and the newest one is tried only when the head has none or an
// empty text. Text that does not parse throws instead of falling through; both callers catch it.
std::optional<Json> MemoryOrchestratorImpl::load_ledger_map(const std::string& story_id) {
  if (!handle_) return std::nullopt;
  auto connection = handle_->get_connection();
  auto head = persistence::head_emotion_ledger(*connection, story_id);
  if (head && !json_fields::value_text((*head)["emotion_ledger"]).empty())
    return Json::parse(json_fields::value_text((*head)["emotion_ledger"]));
  auto newest = persistence::newest_emotion_ledger(*connection, story_id);
  if (newest && !json_fields::value_text((*newest)["emotion_ledger"]).empty()) {
    return Json::parse(json_fields::value_text((*newest)["emotion_ledger"]));
  }
  return std::nullopt;
}

std::string MemoryOrchestratorImpl::character_fact_locks(const std::string& story_id,
                                                         int chapter_number) {
  std::vector<std::string> locks;
  if (!handle_) return "";
  try {
    auto connection = handle_->get_connection();
    const auto rows = persistence::story_cast(*connection, story_id);
    for (const auto& row : rows) {
      // The held connection is passed along so that the lock is built on the loan already open
      // here.
      auto lock = psyche_->generate_t0_fact_lock(json_fields::value_text(row["character_id"]),
                                                 chapter_number, &*connection);
      if (lock && !lock->empty()) locks.push_back(std::move(*lock));
    }
  } catch (const std::exception& error) {
    VLOG_DEBUG(memory_orchestrator_log(), "T0角色FactLock组装失败: {}", error.what());
  }
  // Reached after a failure as well: the locks built before it are kept, so one bad character does
  // not empty the layer.
  return text::join(locks, "\n\n");
}

std::string MemoryOrchestratorImpl::ledger_section(const std::string& story_id) {
  try {
    const auto map = load_ledger_map(story_id);
    if (!map || !map->is_object() || map->empty()) return "";
    return EmotionLedger::from_dict(*map).to_t0_section();
  } catch (const std::exception& error) {
    VLOG_DEBUG(memory_orchestrator_log(), "T1情景记忆组装失败: {}", error.what());
    return "";
  }
}

std::string MemoryOrchestratorImpl::recent_chapters(const std::string& story_id,
                                                    int chapter_number) {
  if (!handle_) return "";
  try {
    auto connection = handle_->get_connection();
    // A window of the book, newest first, each text already cut to one
    // character past the limit: the layer never reads whole chapters.
    auto rows = persistence::recent_chapter_heads(*connection, story_id, chapter_number,
                                                  static_cast<int>(kRecentChapterChars) + 1,
                                                  kRecentChapterCount);
    std::vector<std::string> sections;
    // Rows come newest first and are walked backwards, so the text reads in story order and ends
    // with the latest chapter.
    for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
      std::string content = json_fields::value_text((*row)["head"]);
      // The query asked for 2001 characters, so the extra one shows that the chapter goes on. A
      // chapter of exactly 2000 is kept whole and gets no marker.
      if (text::code_point_length(content) > kRecentChapterChars) {
        content = text::head(content, kRecentChapterChars) + "...(截断)";
      }
      sections.push_back("第" + json_fields::value_text((*row)["number"]) + "章 " +
                         json_fields::value_text((*row)["title"]) + "\n" + content);
    }
    return text::join(sections, "\n\n---\n\n");
  } catch (const std::exception& error) {
    VLOG_DEBUG(memory_orchestrator_log(), "T2工作记忆组装失败: {}", error.what());
    return "";
  }
}

std::string MemoryOrchestratorImpl::echoes(const std::string& story_id, int chapter_number) {
  std::vector<std::string> instructions;
  if (!handle_) return "";
  try {
    auto connection = handle_->get_connection();
    const auto rows = persistence::story_cast(*connection, story_id);
    const std::string context = "第" + std::to_string(chapter_number) + "章";
    for (const auto& row : rows) {
      // One line at most per cast member, read over the connection held here. The context names
      // just the chapter, and EchoRecall does not search by it.
      auto echo = echo_recall_->generate_echo_instruction(
          json_fields::value_text(row["character_id"]),
          json_fields::value_text(row["character_name"]), context, &*connection);
      if (echo && !echo->empty()) instructions.push_back(std::move(*echo));
    }
  } catch (const std::exception& error) {
    VLOG_DEBUG(memory_orchestrator_log(), "T3向量召回组装失败: {}", error.what());
  }
  return text::join(instructions, "\n\n");
}

// Nothing is cut while the sum fits, even if one layer is over its own limit. Once it does not
// fit, T3, T2 and T1 are each cut to their own limit, independently of how much is still missing.
// T0 is left whole, so the final total can stay above the budget.
void MemoryOrchestratorImpl::apply_budget_pressure(ContextAssembly& assembly,
                                                   const TokenBudget& budget) {
  auto total = [&] {
    return estimate_tokens(assembly.t0_content) + estimate_tokens(assembly.t1_content) +
           estimate_tokens(assembly.t2_content) + estimate_tokens(assembly.t3_content);
  };
  assembly.total_tokens = total();
  if (assembly.total_tokens <= budget.total) return;
  // With t3_max at 100, a text of 260 characters counts as 130 tokens and is cut to 200
  // characters, which count as 100.
  if (estimate_tokens(assembly.t3_content) > budget.t3_max)
    cut(assembly.t3_content, budget.t3_max * 2);
  if (estimate_tokens(assembly.t2_content) > budget.t2_max) {
    cut(assembly.t2_content, budget.t2_max * 2, "\n...(更多章节已截断)");
  }
  if (estimate_tokens(assembly.t1_content) > budget.t1_max)
    cut(assembly.t1_content, budget.t1_max * 2);
  // Counted again because the cuts and the T2 marker changed the lengths.
  assembly.total_tokens = total();
}

ContextAssembly MemoryOrchestratorImpl::assemble_context(const StoryId& story_id,
                                                         int chapter_number,
                                                         const TokenBudget& budget) {
  ContextAssembly assembly;
  assembly.budget = budget;
  try {
    assembly.t0_content = character_fact_locks(story_id.value(), chapter_number);
    assembly.t1_content = ledger_section(story_id.value());
    assembly.t2_content = recent_chapters(story_id.value(), chapter_number);
    assembly.t3_content = echoes(story_id.value(), chapter_number);
    apply_budget_pressure(assembly, budget);
  } catch (const std::exception& error) {
    // The layers filled before the failure are still returned.
    VLOG_ERROR(memory_orchestrator_log(), "组装上下文失败: {}", error.what());
  }
  return assembly;
}

void MemoryOrchestratorImpl::persist_ledger(const std::string& story_id, int chapter_number,
                                            const EmotionLedger& ledger) {
  if (!handle_) return;
  try {
    // The text is made before a connection is borrowed, so a failure here touches no database
    // state.
    const std::string text = json_text::dump_unescaped(ledger.to_dict());
    auto connection = handle_->get_connection();
    std::string target;
    // Head first, then newest, the same preference as load_ledger_map, so that the next read finds
    // what is written here.
    if (auto head = persistence::head_checkpoint_id(*connection, story_id)) {
      target = json_fields::value_text((*head)["checkpoint_id"]);
    } else if (auto newest = persistence::newest_checkpoint_id(*connection, story_id)) {
      target = json_fields::value_text((*newest)["id"]);
    }
    if (target.empty()) {
      // The story's first ledger: nothing else creates a checkpoint while
      // chapters are written, so without this root the answer just paid for
      // would be dropped, and so would every later one.
      CheckpointStore store(*handle_);
      // The order matters: save() returns the id that the head must point to, and if it throws,
      // the head is not moved. Both calls commit on their own, so this branch returns without a
      // commit.
      const std::string id = store.save(Checkpoint::create(
          story_id, CheckpointType::kChapter, "第" + std::to_string(chapter_number) + "章完成",
          Json::object(), Json::object(), ledger.to_dict(), {}));
      store.set_head(story_id, id);
      VLOG_INFO(memory_orchestrator_log(),
                "[EmotionLedger] 已创建首个 checkpoint story={} checkpoint={}", story_id, id);
      return;
    }
    // Later ledgers overwrite the one in the chosen checkpoint; no checkpoint is added per
    // chapter.
    persistence::set_checkpoint_emotion_ledger(*connection, target, text);
    connection->commit();
    VLOG_INFO(memory_orchestrator_log(),
              "[EmotionLedger] 已更新 story={} checkpoint={} wounds={} boons={} loops={}", story_id,
              target, ledger.wounds().size(), ledger.boons().size(), ledger.open_loops().size());
  } catch (const std::exception& error) {
    VLOG_WARN(memory_orchestrator_log(), "[EmotionLedger] 持久化失败: {}", error.what());
  }
}

EmotionLedger MemoryOrchestratorImpl::update_emotion_ledger(const StoryId& story_id,
                                                            int chapter_number,
                                                            const std::string& chapter_text) {
  EmotionLedger current;
  try {
    const auto map = load_ledger_map(story_id.value());
    if (map && map->is_object() && !map->empty()) current = EmotionLedger::from_dict(*map);
  } catch (const std::exception& error) {
    VLOG_DEBUG(memory_orchestrator_log(), "读取EmotionLedger失败: {}", error.what());
    // A ledger that cannot be read counts as empty, so the chapter is still processed.
    current = EmotionLedger::create_empty();
  }
  // The extractor's own threshold, checked early: a short chapter returns the stored ledger
  // without merging or writing.
  if (text::code_point_length(text::strip(chapter_text)) < EmotionLedgerExtractor::kMinChapterChars)
    return current;
  // Outside the try block on purpose of control flow: an exception from the model or from parsing
  // reaches the caller before anything is written.
  const Json deltas = extractor_.extract_deltas(chapter_text, chapter_number, current);
  EmotionLedger merged = EmotionLedgerExtractor::merge_ledger(current, deltas, chapter_number);
  // An answer that changes nothing causes no write. persist_ledger only logs its failures, so the
  // merged ledger is returned even if it was not stored.
  if (!(merged == current)) persist_ledger(story_id.value(), chapter_number, merged);
  return merged;
}

void MemoryOrchestratorImpl::restore_state(const StoryId& story_id, const Json& character_masks,
                                           const Json& emotion_ledger,
                                           const std::vector<std::string>& active_foreshadows,
                                           const std::string& outline,
                                           const std::string& recent_summary) {
  if (!handle_) return;
  try {
    const std::string text = json_text::dump_unescaped(emotion_ledger);
    auto connection = handle_->get_connection();
    auto head = persistence::head_checkpoint_id(*connection, story_id.value());
    // The ledger goes only into the head checkpoint. Unlike persist_ledger, this neither falls
    // back to the newest checkpoint nor creates one.
    if (head) {
      persistence::set_checkpoint_emotion_ledger(
          *connection, json_fields::value_text((*head)["checkpoint_id"]), text);
      connection->commit();
    }
    VLOG_INFO(memory_orchestrator_log(), "[MemoryRestore] 情绪账本已恢复 story={}",
              story_id.value());
  } catch (const std::exception& error) {
    VLOG_WARN(memory_orchestrator_log(), "[MemoryRestore] 状态恢复失败（非致命）: {}",
              error.what());
  }
}

void MemoryOrchestratorImpl::manage_foreshadow(const StoryId& story_id,
                                               const std::string& foreshadow_id,
                                               const std::string& action, int chapter_number) {
  if (!handle_) return;
  const auto parsed = foreshadow_action_from_text(action);
  // Unknown actions and planting end here, before a connection is borrowed.
  if (!parsed || *parsed == ForeshadowAction::kPlant) return;
  try {
    auto connection = handle_->get_connection();
    switch (*parsed) {
      case ForeshadowAction::kReference:
        persistence::reference_foreshadow(*connection, foreshadow_id, story_id.value());
        break;
      case ForeshadowAction::kAwaken:
        persistence::awaken_foreshadow(*connection, foreshadow_id, story_id.value());
        break;
      case ForeshadowAction::kResolve:
        persistence::resolve_foreshadow(*connection, foreshadow_id, story_id.value(),
                                        chapter_number);
        break;
      case ForeshadowAction::kAbandon:
        persistence::abandon_foreshadow(*connection, foreshadow_id, story_id.value());
        break;
      // Already returned above; the case is listed so that the switch names the value.
      case ForeshadowAction::kPlant:
        break;
    }
    // One commit serves whichever action ran. If the action throws, this is skipped and the loan
    // rolls back during unwinding.
    connection->commit();
  } catch (const std::exception& error) {
    VLOG_ERROR(memory_orchestrator_log(), "管理伏笔失败: {}", error.what());
  }
}

}  // namespace vellumor::engine
