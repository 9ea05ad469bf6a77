/*
 * Converts model connection profiles and the configuration that holds them to and from JSON. On
 * the way in, a Reader fetches each member by type, substitutes a fallback for a bad one and notes
 * the problem, so parsing runs to the end and a single ProfileValidationError reports everything
 * found. config_from_json parses each profile through profile_from_json, merges their problems
 * with its own and normalises the result only when there are none. On the way out, to_json writes
 * the same member names that the parsers read.
 */
#include "infrastructure/llm/profiles/llm_profile.h"

#include <cmath>

#include "common/text/unicode.h"
#include "common/text/value_text.h"

namespace vellumor::llm {

namespace {

// A problem at profiles, 0, id reads "profiles.0.id: Field required"; several are separated by ";
// ".
std::string joined_message(const std::vector<FieldProblem>& problems) {
  std::string message;
  for (const auto& problem : problems) {
    if (!message.empty()) message += "; ";
    message += text::join(problem.loc, ".") + ": " + problem.message;
  }
  return message;
}

// Collects the problems of one record, so that every bad member is reported.
class Reader {
 public:
  // `loc` is the path of the record itself, put in front of each member name that a problem
  // reports. It is empty for the top-level configuration.
  Reader(const nlohmann::json& object, std::vector<std::string> loc)
      : object_(object), loc_(std::move(loc)) {}

  // An explicit null counts as absent, so it gets the fallback instead of a type problem. The
  // pointer leads into the caller's JSON and is valid only as long as that is.
  const nlohmann::json* find(const char* name) const {
    if (!object_.is_object()) return nullptr;
    auto found = object_.find(name);
    if (found == object_.end() || found->is_null()) return nullptr;
    return &*found;
  }

  // Numbers are accepted and turned into text. `required` only asks that the member is there and
  // not null: an empty string passes.
  std::string text_member(const char* name, const std::string& fallback, bool required = false) {
    const auto* value = find(name);
    if (value == nullptr) {
      if (required) add(name, "Field required", "missing");
      return fallback;
    }
    if (value->is_string()) return value->get<std::string>();
    if (value->is_number()) return text::str(*value);
    add(name, "Input should be a valid string", "string_type");
    return fallback;
  }

  // A missing member quietly gives the fallback; a bad one gives it too but leaves a problem
  // behind, so the caller can go on reading.
  double number_member(const char* name, double fallback) {
    const auto* value = find(name);
    if (value == nullptr) return fallback;
    if (value->is_number()) return value->get<double>();
    if (value->is_string()) {
      try {
        std::size_t used = 0;
        std::string text = text::strip(value->get<std::string>());
        double parsed = std::stod(text, &used);
        // stod stops at the first character it cannot use, so "0.7x" would pass as 0.7 without
        // this check. A partial read falls through to the problem below.
        if (used == text.size()) return parsed;
      } catch (const std::exception&) {
        // Not a number: the field is absent.
      }
    }
    add(name, "Input should be a valid number", "float_type");
    return fallback;
  }

  // Whole values are accepted in several forms: 30, 30.0 and "30" all give 30. 30.5 is a problem,
  // and so is the text "30.0", because stoi stops at the point after two of its four characters.
  int int_member(const char* name, int fallback) {
    const auto* value = find(name);
    if (value == nullptr) return fallback;
    if (value->is_number_integer()) return value->get<int>();
    if (value->is_number_float()) {
      double number = value->get<double>();
      if (std::floor(number) == number) return static_cast<int>(number);
    }
    if (value->is_string()) {
      try {
        std::size_t used = 0;
        std::string text = text::strip(value->get<std::string>());
        int parsed = std::stoi(text, &used);
        if (used == text.size()) return parsed;
      } catch (const std::exception&) {
        // Not a whole number: the field is absent.
      }
    }
    add(name, "Input should be a valid integer", "int_type");
    return fallback;
  }

  bool bool_member(const char* name, bool fallback) {
    const auto* value = find(name);
    if (value == nullptr) return fallback;
    if (value->is_boolean()) return value->get<bool>();
    // Besides true and false only the integers 0 and 1 are taken; the text "true" is a problem.
    if (value->is_number_integer() &&
        (value->get<long long>() == 0 || value->get<long long>() == 1)) {
      return value->get<long long>() == 1;
    }
    add(name, "Input should be a valid boolean", "bool_type");
    return fallback;
  }

  nlohmann::ordered_json object_member(const char* name) {
    const auto* value = find(name);
    if (value == nullptr) return nlohmann::ordered_json::object();
    // The source type sorts its keys, so the copy starts out in alphabetical order, not in the
    // order of the original text.
    if (value->is_object()) return nlohmann::ordered_json(*value);
    add(name, "Input should be a valid dictionary", "dict_type");
    return nlohmann::ordered_json::object();
  }

  void add(const std::string& name, std::string message, std::string type) {
    // Works on a copy, so that the member name does not stay on the path for the next problem.
    auto loc = loc_;
    loc.push_back(name);
    problems_.push_back({std::move(loc), std::move(message), std::move(type)});
  }

  // Mutable so that the parsers can move the list out. Problems added after such a move would not
  // reach the error already being built.
  std::vector<FieldProblem>& problems() { return problems_; }

 private:
  // Held by reference: the JSON must outlive the reader.
  const nlohmann::json& object_;
  std::vector<std::string> loc_;
  std::vector<FieldProblem> problems_;
};

}  // namespace

// The message is built from the list before the list is moved into its member, since the base is
// initialised first.
ProfileValidationError::ProfileValidationError(std::vector<FieldProblem> problems)
    : std::invalid_argument(joined_message(problems)), problems_(std::move(problems)) {}

void LLMControlConfig::normalise() {
  // An unknown mode becomes "unified" without a problem being reported.
  if (endpoint_mode != "unified" && endpoint_mode != "independent") endpoint_mode = "unified";
  // front() below needs at least one profile. Without any, active_profile_id is left as it was,
  // even if it names nothing.
  if (profiles.empty()) return;
  bool names_profile = false;
  for (const auto& profile : profiles) {
    if (active_profile_id && profile.id == *active_profile_id) names_profile = true;
  }
  // Covers both an unset id and one that matches no profile. With profiles "a" and "b" and an
  // active id of "c", "a" becomes active.
  if (!names_profile) active_profile_id = profiles.front().id;
}

// Anything but an object gives an empty object, so the result can be iterated without a check.
nlohmann::ordered_json clean_extra_headers(const nlohmann::json& headers) {
  nlohmann::ordered_json cleaned = nlohmann::ordered_json::object();
  if (!headers.is_object()) return cleaned;
  for (const auto& [key, value] : headers.items()) {
    std::string name = text::strip(key);
    std::string text_value =
        text::strip(value.is_string() ? value.get<std::string>() : text::str(value));
    // Tested after trimming, so a header whose name or value is only spaces is dropped as well.
    if (name.empty() || text_value.empty()) continue;
    // Names that differ only in surrounding spaces meet here, and the later one replaces the
    // earlier. Names that differ in letter case stay separate.
    cleaned[name] = text_value;
  }
  return cleaned;
}

nlohmann::ordered_json to_json(const LLMPreset& preset) {
  return nlohmann::ordered_json{{"key", preset.key},
                                {"label", preset.label},
                                {"protocol", preset.protocol},
                                {"default_base_url", preset.default_base_url},
                                {"default_model", preset.default_model},
                                {"description", preset.description},
                                {"tags", preset.tags}};
}

// The members come out in the order they are assigned. api_key is written as it stands, so the
// result holds a secret.
nlohmann::ordered_json to_json(const LLMProfile& profile) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["id"] = profile.id;
  value["name"] = profile.name;
  value["preset_key"] = profile.preset_key;
  value["protocol"] = profile.protocol;
  value["base_url"] = profile.base_url;
  value["api_key"] = profile.api_key;
  value["model"] = profile.model;
  value["temperature"] = profile.temperature;
  value["max_tokens"] = profile.max_tokens;
  value["timeout_seconds"] = profile.timeout_seconds;
  value["extra_headers"] = profile.extra_headers;
  value["extra_query"] = profile.extra_query;
  value["extra_body"] = profile.extra_body;
  value["notes"] = profile.notes;
  value["use_legacy_chat_completions"] = profile.use_legacy_chat_completions;
  return value;
}

nlohmann::ordered_json to_json(const LLMControlConfig& config) {
  nlohmann::ordered_json profiles = nlohmann::ordered_json::array();
  for (const auto& profile : config.profiles) profiles.push_back(to_json(profile));
  // An unset active_profile_id is written as null, which config_from_json reads back as unset.
  return nlohmann::ordered_json{
      {"version", config.version},
      {"active_profile_id",
       config.active_profile_id ? nlohmann::ordered_json(*config.active_profile_id) : nullptr},
      {"endpoint_mode", config.endpoint_mode},
      {"profiles", profiles}};
}

// `loc` only labels the problems. A value that is not an object is refused at once, as it has no
// members to check; after that, all members are read before anything is thrown.
LLMProfile profile_from_json(const nlohmann::json& value, const std::vector<std::string>& loc) {
  if (!value.is_object()) {
    throw ProfileValidationError({{loc, "Input should be a valid dictionary", "dict_type"}});
  }
  Reader reader(value, loc);
  LLMProfile profile;
  profile.id = reader.text_member("id", "", /*required=*/true);
  profile.name = reader.text_member("name", "", /*required=*/true);
  profile.preset_key = reader.text_member("preset_key", profile.preset_key);
  profile.protocol = reader.text_member("protocol", profile.protocol);
  if (profile.protocol != kProtocolOpenAI && profile.protocol != kProtocolAnthropic &&
      profile.protocol != kProtocolGemini) {
    reader.add("protocol", "Input should be 'openai', 'anthropic' or 'gemini'", "literal_error");
  }
  profile.base_url = reader.text_member("base_url", "");
  profile.api_key = reader.text_member("api_key", "");
  profile.model = reader.text_member("model", "");
  profile.temperature = reader.number_member("temperature", profile.temperature);
  // Written as a negated range so that NaN, which stod accepts as the text "nan", fails too. Both
  // ends are allowed: 2.0 passes and 2.1 does not.
  if (!(profile.temperature >= 0.0 && profile.temperature <= 2.0)) {
    reader.add("temperature", kTemperatureRangeMessage, "value_error");
  }
  profile.max_tokens = reader.int_member("max_tokens", profile.max_tokens);
  if (profile.max_tokens <= 0) reader.add("max_tokens", kPositiveValueMessage, "value_error");
  profile.timeout_seconds = reader.int_member("timeout_seconds", profile.timeout_seconds);
  if (profile.timeout_seconds <= 0)
    reader.add("timeout_seconds", kPositiveValueMessage, "value_error");
  profile.extra_headers = clean_extra_headers(reader.object_member("extra_headers"));
  profile.extra_query = reader.object_member("extra_query");
  profile.extra_body = reader.object_member("extra_body");
  profile.notes = reader.text_member("notes", "");
  profile.use_legacy_chat_completions = reader.bool_member("use_legacy_chat_completions", false);
  // Thrown only here, after the last member, so one bad field does not hide the others.
  if (!reader.problems().empty()) throw ProfileValidationError(std::move(reader.problems()));
  return profile;
}

LLMControlConfig config_from_json(const nlohmann::json& value) {
  if (!value.is_object())
    throw ProfileValidationError({{{}, "Input should be a valid dictionary", "dict_type"}});
  Reader reader(value, {});
  LLMControlConfig config;
  config.version = reader.int_member("version", 1);
  // Read without text_member because the id is optional: absent leaves it unset, not empty. A
  // number is a problem here, though text_member would accept one.
  if (const auto* active = reader.find("active_profile_id")) {
    if (active->is_string()) {
      config.active_profile_id = active->get<std::string>();
    } else {
      reader.add("active_profile_id", "Input should be a valid string", "string_type");
    }
  }
  config.endpoint_mode = reader.text_member("endpoint_mode", "unified");
  // Taken out now so that the configuration's own problems come before those of its profiles. From
  // here on the reader is used only for find, which adds none.
  std::vector<FieldProblem> problems = std::move(reader.problems());
  if (const auto* profiles = reader.find("profiles")) {
    if (!profiles->is_array()) {
      problems.push_back({{"profiles"}, "Input should be a valid list", "list_type"});
    } else {
      for (std::size_t index = 0; index < profiles->size(); ++index) {
        // Caught per profile, so one bad entry does not stop the check of the rest. Its problems
        // already carry the index, as in "profiles.1.max_tokens".
        try {
          config.profiles.push_back(
              profile_from_json((*profiles)[index], {"profiles", std::to_string(index)}));
        } catch (const ProfileValidationError& error) {
          problems.insert(problems.end(), error.problems().begin(), error.problems().end());
        }
      }
    }
  }
  // A single problem in any profile rejects the whole configuration; the valid profiles are not
  // returned on their own.
  if (!problems.empty()) throw ProfileValidationError(std::move(problems));
  config.normalise();
  return config;
}

}  // namespace vellumor::llm
