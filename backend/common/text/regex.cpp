#include "common/text/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <stdexcept>

namespace vellumor::text {

struct Regex::Impl {
  pcre2_code* code = nullptr;
  ~Impl() { pcre2_code_free(code); }
};

namespace {

struct MatchData {
  explicit MatchData(const pcre2_code* code) : data(pcre2_match_data_create_from_pattern(code, nullptr)) {}
  ~MatchData() { pcre2_match_data_free(data); }
  pcre2_match_data* data;
};

}  // namespace

const std::string& RegexMatch::group(std::size_t index) const {
  static const std::string kEmpty;
  return index < groups.size() && groups[index] ? *groups[index] : kEmpty;
}

Regex::Regex(std::string_view pattern, bool case_insensitive, bool multiline) : impl_(std::make_unique<Impl>()) {
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (case_insensitive) options |= PCRE2_CASELESS;
  if (multiline) options |= PCRE2_MULTILINE;
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error_code,
                              &error_offset, nullptr);
  if (impl_->code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error_code, message, sizeof message);
    throw std::invalid_argument("regex: " + std::string(reinterpret_cast<char*>(message)) + " at offset " +
                                std::to_string(error_offset));
  }
  // JIT is an optimisation only; an unsupported platform falls back to the interpreter.
  pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::optional<RegexMatch> Regex::search(std::string_view subject, std::size_t from) const {
  if (from > subject.size()) return std::nullopt;
  MatchData match(impl_->code);
  int count = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), from, 0,
                          match.data, nullptr);
  if (count < 0) return std::nullopt;
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.data);
  uint32_t pairs = pcre2_get_ovector_count(match.data);
  RegexMatch result;
  result.begin = ovector[0];
  result.end = ovector[1];
  for (uint32_t index = 0; index < pairs; ++index) {
    if (ovector[2 * index] == PCRE2_UNSET) {
      result.groups.emplace_back(std::nullopt);
    } else {
      result.groups.emplace_back(std::string(subject.substr(ovector[2 * index], ovector[2 * index + 1] - ovector[2 * index])));
    }
  }
  return result;
}

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
  std::vector<RegexMatch> matches;
  std::size_t from = 0;
  while (auto match = search(subject, from)) {
    from = match->end > match->begin ? match->end : match->end + 1;
    // Keep an empty match from splitting a multi-byte character.
    while (from < subject.size() && (static_cast<unsigned char>(subject[from]) & 0xC0) == 0x80) ++from;
    matches.push_back(std::move(*match));
    if (from > subject.size()) break;
  }
  return matches;
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  std::string out;
  std::size_t last = 0;
  for (const auto& match : find_all(subject)) {
    out.append(subject.substr(last, match.begin - last));
    out.append(replacement);
    last = match.end;
  }
  out.append(subject.substr(last));
  return out;
}

}  // namespace vellumor::text
