/*
 * Stands in for a web search by logging each request and returning a fixed text or an empty list,
 * without using the result limit.
 */
#include "infrastructure/llm/web_search/web_search_tool.h"

#include <mutex>

#include "infrastructure/logging/logger.h"

namespace vellumor::llm {

namespace {

auto& web_search_tool_log() {
  static auto instance = logging::get_logger("infrastructure.llm.web_search");
  return instance;
}

}  // namespace

WebSearchTool::WebSearchTool() {
  // Static, so however many tools are constructed, also from several threads, the warning appears
  // once per process.
  static std::once_flag warned;
  std::call_once(warned, [] {
    VLOG_WARN(web_search_tool_log(), "网络搜索工具不可用：此版本未包含搜索客户端");
  });
}

std::string WebSearchTool::search(const std::string& query, int /*max_results*/) const {
  VLOG_WARN(web_search_tool_log(), "Web search unavailable for: '{}'", query);
  return kUnavailableText;
}

std::vector<WebSearchResult> WebSearchTool::search_raw(const std::string& query,
                                                       int /*max_results*/) const {
  // Logged as an error because the empty list alone looks like a search without hits.
  VLOG_ERROR(web_search_tool_log(), "Web search failed for: '{}': no search client in this build",
             query);
  return {};
}

}  // namespace vellumor::llm
