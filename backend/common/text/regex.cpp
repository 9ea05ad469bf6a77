#include "common/text/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <new>
#include <stdexcept>

namespace vellumor::text {

namespace {

// What a search needs of a compiled pattern.
struct SearchTarget {
  const pcre2_code* code;
  uint32_t pairs;
  const RegexLimits& limits;
};

}  // namespace

struct Regex::Impl {
  pcre2_code* code = nullptr;
  uint32_t pairs = 1;  // the whole match and every capture group
  RegexLimits limits;  // zero fields: the library's defaults
  SearchTarget target() const { return SearchTarget{code, pairs, limits}; }
  ~Impl() { pcre2_code_free(code); }
};

namespace {

// One match block per thread, grown to the largest pattern it has served:
// a search allocates nothing, and a pattern shared between threads never
// shares a block.
class ThreadMatchData {
 public:
  ~ThreadMatchData() { pcre2_match_data_free(data_); }

  pcre2_match_data* for_pairs(uint32_t pairs) {
    if (pairs > capacity_) {
      pcre2_match_data* grown = pcre2_match_data_create(pairs, nullptr);
      if (grown == nullptr) throw std::bad_alloc();
      pcre2_match_data_free(data_);
      data_ = grown;
      capacity_ = pairs;
    }
    return data_;
  }

 private:
  pcre2_match_data* data_ = nullptr;
  uint32_t capacity_ = 0;
};

// The JIT's stack: the machine stack of a compiled pattern's backtracking. Its
// own 32 KiB default runs out on long repeated runs (a stacking pattern over a
// few thousand characters of "的…的…"), and running out reads like "no
// match". It is reserved up to the maximum and committed as it grows.
constexpr PCRE2_SIZE kJitStackStartBytes = 32 * 1024;
constexpr PCRE2_SIZE kJitStackMaxBytes = 8 * 1024 * 1024;

// One match context per thread with its own JIT stack (a JIT stack serves
// one search at a time). The same context carries the search limits of the
// pattern being searched, set before each search.
class ThreadJitStack {
 public:
  ~ThreadJitStack() {
    pcre2_match_context_free(context_);
    pcre2_jit_stack_free(stack_);
  }

  // The context with the limits of `limits` applied (library defaults for
  // zero fields), or nullptr when no context could be made: the search then
  // runs with the defaults and falls back to the interpreter if it runs out.
  pcre2_match_context* context(const RegexLimits& limits) {
    if (!tried_) {
      tried_ = true;
      context_ = pcre2_match_context_create(nullptr);
      if (context_ != nullptr) {
        stack_ = pcre2_jit_stack_create(kJitStackStartBytes, kJitStackMaxBytes, nullptr);
        // Without a stack of its own the JIT uses its small default one.
        if (stack_ != nullptr) pcre2_jit_stack_assign(context_, nullptr, stack_);
      }
    }
    if (context_ != nullptr) {
      pcre2_set_match_limit(context_,
                            limits.match_limit != 0 ? limits.match_limit : default_match_limit());
      pcre2_set_depth_limit(context_,
                            limits.depth_limit != 0 ? limits.depth_limit : default_depth_limit());
    }
    return context_;
  }

 private:
  static uint32_t default_match_limit() {
    static const uint32_t limit = [] {
      uint32_t value = 10000000;
      pcre2_config(PCRE2_CONFIG_MATCHLIMIT, &value);
      return value;
    }();
    return limit;
  }
  static uint32_t default_depth_limit() {
    static const uint32_t limit = [] {
      uint32_t value = 10000000;
      pcre2_config(PCRE2_CONFIG_DEPTHLIMIT, &value);
      return value;
    }();
    return limit;
  }

  pcre2_jit_stack* stack_ = nullptr;
  pcre2_match_context* context_ = nullptr;
  bool tried_ = false;
};

[[noreturn]] void throw_match_error(int code) {
  PCRE2_UCHAR message[256];
  pcre2_get_error_message(code, message, sizeof message);
  throw std::runtime_error("regex match failed: " + std::string(reinterpret_cast<char*>(message)));
}

// The ovector of the first match at or after `from`, or nullptr. Valid until
// the next search on this thread. Throws std::runtime_error when the search
// itself fails (a resource limit): a failed search is never "no match".
const PCRE2_SIZE* match_at(const SearchTarget& impl, std::string_view subject, std::size_t from) {
  if (from > subject.size()) return nullptr;
  thread_local ThreadMatchData match_data;
  thread_local ThreadJitStack jit_stack;
  pcre2_match_data* data = match_data.for_pairs(impl.pairs);
  pcre2_match_context* context = jit_stack.context(impl.limits);
  const auto subject_bytes = reinterpret_cast<PCRE2_SPTR>(subject.data());
  int count = pcre2_match(impl.code, subject_bytes, subject.size(), from, 0, data, context);
  if (count == PCRE2_ERROR_JIT_STACKLIMIT) {
    // Deeper than even the large JIT stack: the interpreter keeps its
    // backtracking frames on the heap (the same limits hold there).
    count =
        pcre2_match(impl.code, subject_bytes, subject.size(), from, PCRE2_NO_JIT, data, context);
  }
  if (count == PCRE2_ERROR_NOMATCH) return nullptr;
  if (count < 0) throw_match_error(count);
  return pcre2_get_ovector_pointer(data);
}

// Calls `visit(ovector)` for every non-overlapping match, left to right.
template <typename Visit>
void for_each_match(const SearchTarget& impl, std::string_view subject, Visit visit) {
  std::size_t from = 0;
  while (const PCRE2_SIZE* ovector = match_at(impl, subject, from)) {
    const std::size_t begin = ovector[0];
    const std::size_t end = ovector[1];
    visit(ovector);
    from = end > begin ? end : end + 1;
    // Keep an empty match from splitting a multi-byte character.
    while (from < subject.size() && (static_cast<unsigned char>(subject[from]) & 0xC0) == 0x80)
      ++from;
    if (from > subject.size()) break;
  }
}

RegexMatch match_of(const PCRE2_SIZE* ovector, uint32_t pairs, std::string_view subject) {
  RegexMatch result;
  result.begin = ovector[0];
  result.end = ovector[1];
  result.groups.reserve(pairs);
  for (uint32_t index = 0; index < pairs; ++index) {
    if (ovector[2 * index] == PCRE2_UNSET) {
      result.groups.emplace_back(std::nullopt);
    } else {
      result.groups.emplace_back(std::string(
          subject.substr(ovector[2 * index], ovector[2 * index + 1] - ovector[2 * index])));
    }
  }
  return result;
}

}  // namespace

const std::string& RegexMatch::group(std::size_t index) const {
  static const std::string kEmpty;
  return index < groups.size() && groups[index] ? *groups[index] : kEmpty;
}

Regex::Regex(std::string_view pattern, bool case_insensitive, bool multiline)
    : Regex(pattern, RegexLimits{}, case_insensitive, multiline) {}

Regex::Regex(std::string_view pattern, const RegexLimits& limits, bool case_insensitive,
             bool multiline)
    : impl_(std::make_unique<Impl>()) {
  impl_->limits = limits;
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (case_insensitive) options |= PCRE2_CASELESS;
  if (multiline) options |= PCRE2_MULTILINE;
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                              &error_code, &error_offset, nullptr);
  if (impl_->code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error_code, message, sizeof message);
    throw std::invalid_argument("regex: " + std::string(reinterpret_cast<char*>(message)) +
                                " at offset " + std::to_string(error_offset));
  }
  uint32_t captures = 0;
  pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &captures);
  impl_->pairs = captures + 1;
  // JIT is an optimisation only; an unsupported platform falls back to the interpreter.
  pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::optional<RegexMatch> Regex::search(std::string_view subject, std::size_t from) const {
  const PCRE2_SIZE* ovector = match_at(impl_->target(), subject, from);
  if (ovector == nullptr) return std::nullopt;
  return match_of(ovector, impl_->pairs, subject);
}

bool Regex::matches_anywhere(std::string_view subject) const {
  return match_at(impl_->target(), subject, 0) != nullptr;
}

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
  std::vector<RegexMatch> matches;
  for_each_match(impl_->target(), subject, [&](const PCRE2_SIZE* ovector) {
    matches.push_back(match_of(ovector, impl_->pairs, subject));
  });
  return matches;
}

std::vector<RegexSpan> Regex::find_spans(std::string_view subject) const {
  std::vector<RegexSpan> spans;
  for_each_match(impl_->target(), subject, [&](const PCRE2_SIZE* ovector) {
    spans.push_back({ovector[0], ovector[1]});
  });
  return spans;
}

std::size_t Regex::count(std::string_view subject) const {
  std::size_t matches = 0;
  for_each_match(impl_->target(), subject, [&](const PCRE2_SIZE*) { ++matches; });
  return matches;
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  std::string out;
  std::size_t last = 0;
  for (const auto& span : find_spans(subject)) {
    out.append(subject.substr(last, span.begin - last));
    out.append(replacement);
    last = span.end;
  }
  out.append(subject.substr(last));
  return out;
}

}  // namespace vellumor::text
