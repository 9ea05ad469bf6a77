#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/shared/clock.h"

// One edge of a novel's knowledge graph: subject, predicate, object, with
// confidence, source, chapters, tags and attributes. No storage here.
namespace vellumor::domain::bible {

enum class SourceType {
  kManual,           // "manual": entered or confirmed by the author
  kAutoInferred,     // "auto_inferred"
  kChapterInferred,  // "chapter_inferred": inferred from a chapter's text
  kBibleGenerated,   // "bible_generated"
  kAiGenerated,      // "ai_generated"
};

std::string_view to_text(SourceType source);
// Throws std::invalid_argument for a text that is no member.
SourceType source_type_from_text(std::string_view text);

// A date-time as a triple holds it: a local wall-clock time without offset
// (the times the triple takes itself), or a time that came with an offset,
// which keeps it when written again.
struct TripleTime {
  TimePoint instant;
  std::optional<int> offset_minutes;  // nullopt: naive local time

  static TripleTime now();
  // ISO-8601 text, any offset form; naive text is local time. Throws
  // std::invalid_argument "Invalid isoformat string: '<text>'".
  static TripleTime parse(std::string_view text);
  // "2026-12-14T21:20:07.123456" (fraction only when not zero), plus the
  // offset ("+08:00") when it has one.
  std::string iso() const;
  bool operator==(const TripleTime&) const = default;
};

// The list and map fields may arrive as JSON text (as stored and sent):
// construct through `TripleInit`, whose `*_json` members take that form.
struct TripleInit {
  std::string id;
  std::string novel_id;
  std::string subject_type;
  std::string subject_id;
  std::string predicate;
  std::string object_type;
  std::string object_id;
  double confidence = 1.0;
  std::string source_type = "manual";
  std::optional<std::string> source_chapter_id;
  std::optional<std::string> first_appearance;
  // A JSON array (or JSON text of one; empty text is an empty list).
  nlohmann::ordered_json related_chapters = nlohmann::ordered_json::array();
  std::optional<std::string> description;
  nlohmann::ordered_json tags = nlohmann::ordered_json::array();
  // A JSON object (or JSON text of one; empty text is an empty map).
  nlohmann::ordered_json attributes = nlohmann::ordered_json::object();
  std::optional<TripleTime> created_at;  // nullopt: now
  std::optional<TripleTime> updated_at;  // nullopt: now
};

class Triple {
 public:
  using RelationKey = std::tuple<std::string, std::string, std::string, std::string, std::string>;

  // Throws std::invalid_argument for a source type outside the enumeration
  // and nlohmann::json::parse_error for list or map text that is not JSON.
  explicit Triple(TripleInit init);

  // Required keys id, novel_id, subject_type, subject_id, predicate,
  // object_type, object_id: a missing one throws std::out_of_range naming it.
  static Triple from_dict(const nlohmann::ordered_json& map);
  // Keys in the order of the map form.
  nlohmann::ordered_json to_dict() const;

  bool is_auto_inferred() const;
  bool is_confirmed() const { return confidence >= 1.0; }
  // Appends and stamps updated_at, unless the chapter is already listed.
  void add_related_chapter(const std::string& chapter_id);
  void increase_confidence(double amount = 0.1);
  // Confidence 1.0, source manual, updated_at now.
  void confirm();
  RelationKey get_relation_key() const;

  std::string id;
  std::string novel_id;
  std::string subject_type;
  std::string subject_id;
  std::string predicate;
  std::string object_type;
  std::string object_id;
  double confidence = 1.0;
  SourceType source_type = SourceType::kManual;
  std::optional<std::string> source_chapter_id;
  std::optional<std::string> first_appearance;
  std::vector<std::string> related_chapters;
  std::optional<std::string> description;
  std::vector<std::string> tags;
  nlohmann::ordered_json attributes;
  TripleTime created_at;
  TripleTime updated_at;
};

}  // namespace vellumor::domain::bible
