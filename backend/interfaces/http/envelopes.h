#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

// The success envelopes some route groups answer with.
namespace vellumor::http {

// {"success": true, "data": <data>, "message": <message or null>}
nlohmann::ordered_json success_envelope(nlohmann::ordered_json data,
                                        std::optional<std::string> message = std::nullopt);

// Number of pages: 0 for no items, otherwise total / page_size rounded up.
std::int64_t total_pages(std::int64_t total, std::int64_t page_size);

// {"success": true, "data": [...], "total", "page", "page_size",
//  "total_pages", "message"}. Throws std::invalid_argument when `data` is
// not a list, total < 0, page < 1 or page_size < 1.
nlohmann::ordered_json paginated_envelope(nlohmann::ordered_json data, std::int64_t total,
                                          std::int64_t page, std::int64_t page_size,
                                          std::optional<std::string> message = std::nullopt);

}  // namespace vellumor::http
