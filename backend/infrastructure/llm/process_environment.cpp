/*
 * Reads DISABLE_SSL_VERIFY into a settings value; only "true", in any letter case, counts, so "1"
 * gives false.
 */
#include "infrastructure/llm/process_environment.h"

#include "common/text/unicode.h"
#include "infrastructure/config/env.h"

namespace vellumor::llm {

ProcessEnvironmentSettings ProcessEnvironmentSettings::from_env() {
  return ProcessEnvironmentSettings{text::ascii_lower(env::trimmed("DISABLE_SSL_VERIFY")) ==
                                    "true"};
}

}  // namespace vellumor::llm
