#pragma once

#include <string_view>

// Enumerations of the planning tree and of the records below a chapter. Each
// has its stored text, and one function each way; a text that is no member
// throws std::invalid_argument with not_a_member_message (enum_text.h).
namespace vellumor::domain {

// Parts contain volumes, volumes acts, acts chapters.
enum class NodeType {
  kPart,     // "part"
  kVolume,   // "volume"
  kAct,      // "act"
  kChapter,  // "chapter"
};

enum class PlanningStatus {
  kDraft,        // "draft"
  kAiGenerated,  // "ai_generated"
  kUserEdited,   // "user_edited"
  kConfirmed,    // "confirmed"
};

// Who produced a node.
enum class PlanningSource {
  kManual,   // "manual"
  kAiMacro,  // "ai_macro": the book-level macro plan
  kAiAct,    // "ai_act": an act's chapter plan
};

// Kind of story element a chapter uses.
enum class ElementType {
  kCharacter,     // "character"
  kLocation,      // "location"
  kItem,          // "item"
  kOrganization,  // "organization"
  kEvent,         // "event"
};

// How a chapter uses an element. (Not the relationship types between
// characters of the story bible.)
enum class RelationType {
  kAppears,    // "appears"
  kMentioned,  // "mentioned"
  kScene,      // "scene"
  kUses,       // "uses"
  kInvolved,   // "involved"
  kOccurs,     // "occurs"
};

// Weight of an element in a chapter.
enum class Importance {
  kMajor,   // "major"
  kNormal,  // "normal"
  kMinor,   // "minor"
};

std::string_view to_text(NodeType value);
NodeType node_type_from_text(std::string_view text);

std::string_view to_text(PlanningStatus value);
PlanningStatus planning_status_from_text(std::string_view text);

std::string_view to_text(PlanningSource value);
PlanningSource planning_source_from_text(std::string_view text);

std::string_view to_text(ElementType value);
ElementType element_type_from_text(std::string_view text);

std::string_view to_text(RelationType value);
RelationType relation_type_from_text(std::string_view text);

std::string_view to_text(Importance value);
Importance importance_from_text(std::string_view text);

}  // namespace vellumor::domain
