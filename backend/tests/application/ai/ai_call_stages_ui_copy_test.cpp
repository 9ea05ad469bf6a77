// The UI keeps its own copy of the AI call stage table (frontend/src/ai/
// aiCallStages.json); this is the check that both say the same. Regenerate
// the copy with VELLUMOR_WRITE_UI_COPY=1 when the table changes.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>

#include "application/ai/ai_call_stages.h"
#include "common/json/json_text.h"

namespace vellumor::ai {
namespace {

TEST(AiCallStagesUiCopyTest, TheUiCopyMatchesTheTable) {
  const std::string path = std::string(VELLUMOR_SOURCE_DIR) + "/frontend/src/ai/aiCallStages.json";
  const auto table = stage_taxonomy_json();
  if (std::getenv("VELLUMOR_WRITE_UI_COPY") != nullptr) {
    json_text::DumpOptions options;
    options.indent = 2;
    std::ofstream(path, std::ios::binary) << json_text::dump(table, options) << "\n";
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing " << path << " (run this test with VELLUMOR_WRITE_UI_COPY=1)";
  const auto copy = nlohmann::ordered_json::parse(in);
  EXPECT_EQ(copy, table);
  EXPECT_EQ(copy["stages"].size(), 39u);
}

}  // namespace
}  // namespace vellumor::ai
