/*
 * Builds, checks, writes and reads the plan document. The reader checks JSON presence and type,
 * then hands the values to the record constructors, which enforce the ranges, so plans built in
 * code and plans read from JSON obey the same limits. Every refusal is a PlanValidationError;
 * plan_from_json catches those from nested records and rethrows them with the path in front. The
 * to_json overloads write the keys the reader looks up.
 */
#include "application/chapter_craft/dag/plan/chapter_execution_plan.h"

#include <cmath>
#include <utility>

#include "common/json/json_numbers.h"
#include "common/text/code_points.h"
#include "common/text/value_text.h"

namespace vellumor::application::chapter_craft {
namespace {

using Json = nlohmann::ordered_json;

// An empty field stands for the value as a whole, so the problem text then appears alone without
// the colon.
std::string plan_problem_text(const std::string& field, const std::string& problem) {
  return field.empty() ? problem : field + "：" + problem;
}

// Never returns, which is why callers dereference an optional or pointer right after a guard that
// calls it.
[[noreturn]] void refuse_plan_field(const std::string& field, const std::string& problem) {
  throw PlanValidationError(field, problem);
}

// The pointer refers into `object` and lives no longer than it. nullptr means the key is absent; a
// key holding JSON null gives a valid pointer to that null, and callers treat the two cases
// differently.
const Json* plan_member(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A text member: absent gives `fallback`, null gives nullopt when allowed.
std::optional<std::string> plan_text_member(const Json& object, const char* key, bool nullable,
                                            std::optional<std::string> fallback) {
  const Json* value = plan_member(object, key);
  if (value == nullptr) return fallback;
  if (value->is_null() && nullable) return std::nullopt;
  // A null where `nullable` is false also ends up here and is refused as not being text.
  if (!value->is_string()) refuse_plan_field(key, "应为文本");
  return value->get<std::string>();
}

// Whole numbers as lax readers take them: an integer, a real without a
// fraction, or a decimal text; never a truth value.
std::optional<long long> plan_whole_number(const Json& value) {
  // Truth values are not integers to the JSON library, so they pass every branch and give nullopt.
  // 2500 and 2500.0 both give 2500, while 2500.5 gives nullopt.
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (std::isfinite(number) && std::trunc(number) == number)
      return static_cast<long long>(number);
    return std::nullopt;
  }
  if (value.is_string()) {
    if (auto parsed = json_numbers::parse_whole_number(value.get<std::string>())) return *parsed;
  }
  return std::nullopt;
}

std::optional<double> plan_real_number(const Json& value) {
  // Turned away before the shared helper sees it, so `"weight": true` is refused as not a number
  // whatever that helper accepts.
  if (value.is_boolean()) return std::nullopt;
  return json_numbers::real_number(value);
}

// Absent gives an empty object, but an explicit null is refused; the record constructors are more
// lenient and turn null into {}.
Json plan_object_member(const Json& object, const char* key) {
  const Json* value = plan_member(object, key);
  if (value == nullptr) return Json::object();
  if (!value->is_object()) refuse_plan_field(key, "应为对象");
  return *value;
}

PlanningEnvelope envelope_from_json(const Json& value) {
  if (!value.is_object()) refuse_plan_field("", "应为对象");
  std::optional<long long> chapter_number;
  // A null chapter number counts as absent. The word target below differs: absent gives 2500,
  // while null is refused as not a whole number.
  if (const Json* chapter = plan_member(value, "chapter_number");
      chapter != nullptr && !chapter->is_null()) {
    chapter_number = plan_whole_number(*chapter);
    if (!chapter_number) refuse_plan_field("chapter_number", "应为整数");
  }
  int target = 2500;
  if (const Json* words = plan_member(value, "target_chapter_words"); words != nullptr) {
    const auto number = plan_whole_number(*words);
    if (!number) refuse_plan_field("target_chapter_words", "应为整数");
    // Must come before the narrowing to int: 4294969796 is 2^32 + 2500 and could otherwise wrap to
    // 2500, which the constructor would accept.
    if (*number < kMinTargetChapterWords || *number > kMaxTargetChapterWords) {
      refuse_plan_field("target_chapter_words",
                        "须在 200 到 100000 之间（当前 " + std::to_string(*number) + "）");
    }
    target = static_cast<int>(*number);
  }
  return PlanningEnvelope(plan_text_member(value, "novel_id", true, std::nullopt), chapter_number,
                          target,
                          plan_text_member(value, "source_outline_hash", true, std::nullopt));
}

PlanAtomSpec atom_from_json(const Json& value) {
  if (!value.is_object()) refuse_plan_field("", "应为对象");
  // Required keys are checked for presence here, so the "" fallbacks passed to plan_text_member
  // below are not used.
  const Json* id = plan_member(value, "id");
  if (id == nullptr) refuse_plan_field("id", "缺少必填字段");
  const Json* intent = plan_member(value, "intent");
  if (intent == nullptr) refuse_plan_field("intent", "缺少必填字段");
  double weight = 1.0;
  if (const Json* given = plan_member(value, "weight"); given != nullptr) {
    const auto number = plan_real_number(*given);
    if (!number) refuse_plan_field("weight", "应为数字");
    weight = *number;
  }
  // Dereferencing is sound because, with `nullable` false and a fallback given, plan_text_member
  // either returns a text or throws. Lengths and ranges are left to the constructor.
  return PlanAtomSpec(*plan_text_member(value, "id", false, ""),
                      *plan_text_member(value, "intent", false, ""), weight,
                      plan_text_member(value, "source_hint", true, std::nullopt),
                      plan_object_member(value, "extensions"));
}

// Keeps the key with a null value instead of leaving it out.
Json optional_text_json(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

PlanValidationError::PlanValidationError(std::string field, const std::string& problem)
    : PlanValidationError(std::move(field), problem, 0) {}

// The int only tells this overload from the public one. The base class is initialised before the
// members, so the message is composed from `field` and `problem` before they are moved away.
PlanValidationError::PlanValidationError(std::string field, std::string problem, int)
    : domain::ValidationError(plan_problem_text(field, problem)),
      field_(std::move(field)),
      problem_(std::move(problem)) {}

// Builds the message anew from the bare problem, so prefixes do not pile up in the text. "weight"
// nested in "atoms[3]" gives "atoms[3].weight"; an empty field gives just "atoms[3]".
PlanValidationError PlanValidationError::nested_in(const std::string& prefix) const {
  return PlanValidationError(field_.empty() ? prefix : prefix + "." + field_, problem_);
}

// These texts are written into plan JSON, so changing one changes the stored form.
std::string_view to_text(PlanDecompositionMode mode) {
  switch (mode) {
    case PlanDecompositionMode::kBeatSheet:
      return "beat_sheet";
    case PlanDecompositionMode::kStructuredOutline:
      return "structured_outline";
    case PlanDecompositionMode::kLlmOutlineDecompose:
      return "llm_outline_decompose";
    case PlanDecompositionMode::kRawOutlineSingle:
      return "raw_outline_single";
    case PlanDecompositionMode::kEmptyOutline:
      return "empty_outline";
    case PlanDecompositionMode::kErrorSingleOutline:
      return "error_single_outline";
  }
  // Reached only by a value outside the enumerators. Leaving out a default case lets compilers
  // warn when a new mode is not handled.
  return "";
}

PlanningEnvelope::PlanningEnvelope(std::optional<std::string> novel_id_in,
                                   std::optional<long long> chapter_number_in,
                                   int target_chapter_words_in,
                                   std::optional<std::string> source_outline_hash_in)
    : novel_id(std::move(novel_id_in)),
      chapter_number(chapter_number_in),
      target_chapter_words(target_chapter_words_in),
      source_outline_hash(std::move(source_outline_hash_in)) {
  // Runs at construction only; the members are public, and a later assignment is not checked.
  if (target_chapter_words < kMinTargetChapterWords ||
      target_chapter_words > kMaxTargetChapterWords) {
    refuse_plan_field("target_chapter_words", "须在 200 到 100000 之间（当前 " +
                                                  std::to_string(target_chapter_words) + "）");
  }
}

PlanAtomSpec::PlanAtomSpec(std::string id_in, std::string intent_in, double weight_in,
                           std::optional<std::string> source_hint_in, Json extensions_in)
    : id(std::move(id_in)),
      intent(std::move(intent_in)),
      weight(weight_in),
      source_hint(std::move(source_hint_in)),
      extensions(std::move(extensions_in)) {
  // Counted in code points, not bytes: 64 Chinese characters take 192 bytes in UTF-8 and still
  // fit.
  const std::size_t id_length = text::code_point_length(id);
  if (id_length < 1 || id_length > kMaxAtomIdLength) {
    refuse_plan_field("id",
                      "长度须在 1 到 64 个字符之间（当前 " + std::to_string(id_length) + "）");
  }
  if (intent.empty()) refuse_plan_field("intent", "不能为空");
  // The finiteness test is needed for NaN, which compares false with both bounds and would
  // otherwise pass.
  if (!std::isfinite(weight) || weight < kMinAtomWeight || weight > kMaxAtomWeight) {
    refuse_plan_field("weight", "须在 0.01 到 100 之间（当前 " + text::float_text(weight) + "）");
  }
  // Null is replaced before the type check, so a default-constructed JSON value is accepted as an
  // empty map.
  if (extensions.is_null()) extensions = Json::object();
  if (!extensions.is_object()) refuse_plan_field("extensions", "应为对象");
}

ChapterExecutionPlan::ChapterExecutionPlan(PlanningEnvelope envelope_in,
                                           std::vector<PlanAtomSpec> atoms_in, Json extensions_in,
                                           Json provenance_in, std::string schema_version_in)
    : schema_version(std::move(schema_version_in)),
      envelope(std::move(envelope_in)),
      atoms(std::move(atoms_in)),
      extensions(std::move(extensions_in)),
      provenance(std::move(provenance_in)) {
  // Both maps are brought to objects first, so to_json writes {} and not null for a caller who
  // passed nothing useful.
  if (extensions.is_null()) extensions = Json::object();
  if (provenance.is_null()) provenance = Json::object();
  if (!extensions.is_object()) refuse_plan_field("extensions", "应为对象");
  if (!provenance.is_object()) refuse_plan_field("provenance", "应为对象");
}

Json to_json(const PlanningEnvelope& envelope) {
  // ordered_json keeps insertion order, so the order of these assignments is the key order of the
  // output.
  Json value = Json::object();
  value["novel_id"] = optional_text_json(envelope.novel_id);
  value["chapter_number"] =
      envelope.chapter_number ? Json(*envelope.chapter_number) : Json(nullptr);
  value["target_chapter_words"] = envelope.target_chapter_words;
  value["source_outline_hash"] = optional_text_json(envelope.source_outline_hash);
  return value;
}

Json to_json(const PlanAtomSpec& atom) {
  Json value = Json::object();
  value["id"] = atom.id;
  value["intent"] = atom.intent;
  value["weight"] = atom.weight;  // a double: written with its fraction (1.0)
  value["source_hint"] = optional_text_json(atom.source_hint);
  value["extensions"] = atom.extensions;
  return value;
}

Json to_json(const ChapterExecutionPlan& plan) {
  Json value = Json::object();
  value["schema_version"] = plan.schema_version;
  value["envelope"] = to_json(plan.envelope);
  // Starts as an array so that a plan without atoms is written as [] and not null.
  Json atoms = Json::array();
  for (const auto& atom : plan.atoms) atoms.push_back(to_json(atom));
  value["atoms"] = std::move(atoms);
  value["extensions"] = plan.extensions;
  value["provenance"] = plan.provenance;
  return value;
}

ChapterExecutionPlan plan_from_json(const Json& value) {
  if (!value.is_object()) refuse_plan_field("", "章节执行计划应为 JSON 对象");
  const Json* envelope_json = plan_member(value, "envelope");
  if (envelope_json == nullptr) refuse_plan_field("envelope", "缺少必填字段");
  std::optional<PlanningEnvelope> envelope;
  try {
    envelope = envelope_from_json(*envelope_json);
  } catch (const PlanValidationError& error) {
    // The envelope reader knows only its own field names; the path is added here, as in
    // "envelope.target_chapter_words".
    throw error.nested_in("envelope");
  }
  std::vector<PlanAtomSpec> atoms;
  // A missing list gives a plan without atoms, while a null one is refused as not being a list.
  if (const Json* list = plan_member(value, "atoms"); list != nullptr) {
    if (!list->is_array()) refuse_plan_field("atoms", "应为列表");
    for (std::size_t index = 0; index < list->size(); ++index) {
      try {
        atoms.push_back(atom_from_json((*list)[index]));
      } catch (const PlanValidationError& error) {
        // The index counts from 0: an empty intent in the third atom is reported as
        // "atoms[2].intent".
        throw error.nested_in("atoms[" + std::to_string(index) + "]");
      }
    }
  }
  // These members sit at the top level, so their errors need no prefix. The schema version may be
  // any text; it is not compared with the current constant.
  return ChapterExecutionPlan(
      std::move(*envelope), std::move(atoms), plan_object_member(value, "extensions"),
      plan_object_member(value, "provenance"),
      *plan_text_member(value, "schema_version", false, kChapterPlanSchemaVersion));
}

}  // namespace vellumor::application::chapter_craft
