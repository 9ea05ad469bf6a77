#pragma once

#include <string>
#include <vector>

namespace vellumor::llm {

// One result of a web search.
struct WebSearchResult {
  std::string title;
  std::string href;
  std::string body;
};

// Web search for fact checking by agents. This build carries no search
// client, so the tool reports itself unavailable: `search` answers the
// unavailable text and `search_raw` nothing, each with a log line; neither
// ever throws.
class WebSearchTool {
 public:
  static constexpr const char* kUnavailableText = "搜索工具不可用。";

  WebSearchTool();

  // Whether a search client is present (never, in this build).
  bool available() const { return false; }
  std::string search(const std::string& query, int max_results = 5) const;
  std::vector<WebSearchResult> search_raw(const std::string& query, int max_results = 5) const;
};

}  // namespace vellumor::llm
