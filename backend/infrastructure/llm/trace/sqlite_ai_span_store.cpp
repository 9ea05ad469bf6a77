#include "infrastructure/llm/trace/sqlite_ai_span_store.h"

namespace vellumor::llm {

std::shared_ptr<AiSpanStore> make_default_ai_span_store() { return nullptr; }

}  // namespace vellumor::llm
