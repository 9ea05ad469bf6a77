#pragma once

#include <string>
#include <string_view>

// A model endpoint's address may carry a password ("https://user:PASS@host"):
// error texts, log lines and traces quote addresses, and must not quote that.
namespace vellumor::text {

inline constexpr std::string_view kHiddenPassword = "********";

// `text` with the password of every address in it replaced by
// kHiddenPassword ("user:PASS@" becomes "user:********@"; user information
// without a colon, a token on its own, is replaced whole). Text without
// such an address comes back unchanged.
std::string hide_url_passwords(std::string_view text);

// Whether `text` holds an address with user information.
bool has_url_credentials(std::string_view text);

}  // namespace vellumor::text
