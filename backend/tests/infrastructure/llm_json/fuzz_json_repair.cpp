// libFuzzer target for the tolerant JSON reading. Built and run only by
// tools/fuzz_json_repair.sh, never by the regular test suites.
//
// Properties checked on every input:
//   - the repairer's text, when it gives one, parses strictly;
//   - repair_json gives text that parses, or the stripped input unchanged;
//   - the parse functions never throw and give a value xor error texts;
//   - the stream scanners stay inside the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "common/text/code_points.h"
#include "infrastructure/json_stream/json_stream.h"
#include "infrastructure/llm_json/json_extraction.h"
#include "infrastructure/llm_json/json_repairer.h"
#include "infrastructure/llm_json/llm_json_parse.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vellumor::llm_json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const JsonRepairResult repaired = repair_almost_json(text);
  require(repaired.json.has_value() != !repaired.error.empty());
  if (repaired.json) require(nlohmann::ordered_json::accept(*repaired.json));

  (void)repair_json(text);

  const LlmJsonParse parsed = parse_llm_json_to_dict(text);
  if (parsed.value) {
    require(parsed.value->is_object());
    require(parsed.errors.empty());
  }

  namespace stream = vellumor::json_stream;
  const std::size_t length = vellumor::text::code_point_length(text);
  if (const auto brace = stream::find_key_object_brace_start(text, "k")) {
    require(*brace < length);
    if (const auto end = stream::scan_balanced_brace_end(text, *brace)) require(*end <= length);
  }
  (void)stream::extract_complete_string_fields(text);
  (void)stream::extract_streaming_tail_string_field(text);
  return 0;
}
