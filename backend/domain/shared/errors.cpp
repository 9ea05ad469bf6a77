/*
 * Builds the Chinese messages for failed domain rules and the exceptions that carry them. Message
 * functions turn a type into the author's word through entity_noun, and exception constructors
 * pass the finished text up to DomainException. Errors about a particular record also keep its raw
 * type and id in NamedRecord, so handlers need not parse the text.
 */
#include "domain/shared/errors.h"

#include <functional>
#include <map>
#include <utility>

namespace vellumor::domain {

// Keys must match the type strings exactly, including case and spaces: "Chapter" gives "章节", while
// "chapter" comes back unchanged.
std::string entity_noun(const std::string& entity_type) {
  static const std::map<std::string, std::string, std::less<>> kNouns = {
      {"Novel", "小说"},
      {"Chapter", "章节"},
      {"Bible", "故事圣经"},
      {"Character", "角色"},
      {"World setting", "世界观设定"},
      {"Location", "地点"},
      {"TimelineNote", "时间线条目"},
      {"StyleNote", "文风条目"},
      {"Foreshadowing", "伏笔"},
      {"SubtextLedgerEntry", "潜台词条目"},
      {"DAGVersion", "工作流版本"},
      {"NodeType", "节点类型"},
      {"Storyline", "故事线"},
      {"Snapshot", "快照"},
      {"Checkpoint", "检查点"},
      {"Branch", "分支"},
      {"Prop", "道具"},
      {"Beat sheet", "节拍表"},
      {"Entity", "实体"},
      {"Relationship", "人物关系"},
      {"Conflict", "冲突"},
      {"Event", "事件"},
      {"Prompt node", "提示词节点"},
      {"Prompt template", "提示词模板"},
      {"Prompt version", "提示词版本"},
      {"Parent structure node", "上级结构节点"},
  };
  const auto found = kNouns.find(entity_type);
  return found == kNouns.end() ? entity_type : found->second;
}

std::string not_found_message(const std::string& entity_type, const std::string& entity_id) {
  return entity_noun(entity_type) + "“" + entity_id + "”不存在，可能已被删除，请刷新后重试";
}

std::string already_exists_message(const std::string& entity_type, const std::string& entity_id) {
  return entity_noun(entity_type) + "“" + entity_id + "”已存在，请换一个编号";
}

// Takes the expected number first but prints the given one first: (4, 6) says chapter 6 can't be
// created and the next should be 4.
std::string chapter_number_gap_message(long long expected, long long given) {
  return "第 " + std::to_string(given) + " 章无法创建：章节号必须连续，本书下一章应为第 " +
         std::to_string(expected) + " 章，请改用这个章号后重试";
}

std::string nothing_to_review_message(int chapter_number) {
  return "第 " + std::to_string(chapter_number) +
         " 章还没有正文，无法审阅：请先写入或生成本章正文后再试";
}

std::string bible_missing_message(const std::string& novel_id) {
  return "小说“" + novel_id + "”还没有故事圣经，请先创建或生成故事圣经后再试";
}

std::string character_not_in_bible_message(const std::string& name) {
  return "故事圣经里没有角色“" + name + "”，请先在「作品设定」中添加该角色，或检查名字是否写错";
}

DomainException::DomainException(const std::string& message) : text::RuntimeError(message) {}

NamedRecord::NamedRecord(std::string entity_type, std::string entity_id)
    : entity_type_(std::move(entity_type)), entity_id_(std::move(entity_id)) {}

// DomainException is the first base, so the message is built from both strings before NamedRecord
// moves them away. Swapping the bases in the class would build it from moved-from strings.
EntityNotFoundError::EntityNotFoundError(std::string entity_type, std::string entity_id)
    : DomainException(not_found_message(entity_type, entity_id)),
      NamedRecord(std::move(entity_type), std::move(entity_id)) {}

EntityNotFoundError::EntityNotFoundError(std::string entity_type, std::string entity_id,
                                         const std::string& message)
    : DomainException(message), NamedRecord(std::move(entity_type), std::move(entity_id)) {}

NovelNotFoundError::NovelNotFoundError(const std::string& novel_id)
    : EntityNotFoundError("Novel", novel_id, "小说不存在: " + novel_id) {}

// The stored id is the phrase "for novel n1", not the bare novel id, which appears only in the
// message.
BibleNotFoundError::BibleNotFoundError(const std::string& novel_id)
    : EntityNotFoundError("Bible", "for novel " + novel_id, bible_missing_message(novel_id)) {}

// `what` goes into the message untranslated, without entity_noun, and is also stored as the entity
// type.
RowNotInBookError::RowNotInBookError(const std::string& what, const std::string& row_id)
    : EntityNotFoundError(what, row_id, what + "“" + row_id + "”不在本书中，请刷新后重试") {}

IdTakenError::IdTakenError(const std::string& message) : DomainException(message) {}

InvalidOperationError::InvalidOperationError(const std::string& message)
    : DomainException(message) {}

DuplicateIdError::DuplicateIdError(std::string entity_type, std::string entity_id)
    : InvalidOperationError(already_exists_message(entity_type, entity_id)),
      NamedRecord(std::move(entity_type), std::move(entity_id)) {}

// Shares its wording with EntityNotFoundError but derives from InvalidOperationError, so a handler
// for EntityNotFoundError won't catch it.
ChildNotFoundError::ChildNotFoundError(std::string entity_type, std::string entity_id)
    : InvalidOperationError(not_found_message(entity_type, entity_id)),
      NamedRecord(std::move(entity_type), std::move(entity_id)) {}

ValidationError::ValidationError(const std::string& message) : DomainException(message) {}

}  // namespace vellumor::domain
