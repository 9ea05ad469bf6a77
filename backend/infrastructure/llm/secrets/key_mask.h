#pragma once

#include <string>
#include <string_view>

namespace vellumor::llm {

// How API keys leave the backend: never in the clear. A masked key shows its
// first and last four characters around a fixed run of stars (only the stars
// for keys under 12 characters). A client that sends a masked key back means
// "keep the stored key".
std::string mask_api_key(std::string_view key);

// True for a text in the masked form (it holds the star run).
bool is_masked_api_key(std::string_view text);

inline constexpr std::string_view kKeyMaskStars = "********";

// `text` with every occurrence of `secret` replaced by its masked form, for
// error texts that an endpoint may have built around the key it received.
std::string redact_secret(std::string_view text, std::string_view secret);

}  // namespace vellumor::llm
