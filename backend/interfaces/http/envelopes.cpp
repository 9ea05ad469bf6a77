/*
 * Builds the JSON bodies of successful answers, plain or paged. Fields are written in the order
 * they are assigned, because the object is an ordered one. The paged builder checks its arguments
 * before it moves the data in, then derives the page count from the checked total and page size.
 */
#include "interfaces/http/envelopes.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace vellumor::http {

namespace {

nlohmann::ordered_json message_value(const std::optional<std::string>& message) {
  // Both branches are wrapped as JSON because the conditional needs one common type.
  return message ? nlohmann::ordered_json(*message) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json success_envelope(nlohmann::ordered_json data,
                                        std::optional<std::string> message) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["success"] = true;
  body["data"] = std::move(data);
  body["message"] = message_value(message);
  return body;
}

std::int64_t total_pages(std::int64_t total, std::int64_t page_size) {
  if (total <= 0 || page_size <= 0) return 0;
  // Adding page_size - 1 makes integer division round up: 41 items at 20 a page give 60 / 20 = 3,
  // 40 items give 59 / 20 = 2.
  return (total + page_size - 1) / page_size;
}

nlohmann::ordered_json paginated_envelope(nlohmann::ordered_json data, std::int64_t total,
                                          std::int64_t page, std::int64_t page_size,
                                          std::optional<std::string> message) {
  if (!data.is_array()) throw std::invalid_argument("data must be a list");
  if (total < 0) throw std::invalid_argument("total must be >= 0");
  if (page < 1) throw std::invalid_argument("page must be >= 1");
  if (page_size < 1) throw std::invalid_argument("page_size must be >= 1");
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["success"] = true;
  body["data"] = std::move(data);
  body["total"] = total;
  body["page"] = page;
  body["page_size"] = page_size;
  body["total_pages"] = total_pages(total, page_size);
  body["message"] = message_value(message);
  return body;
}

}  // namespace vellumor::http
