#pragma once

#include <string>
#include <string_view>

namespace vellumor::llm {

class SecretBox;
struct LLMProfile;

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

// The secrets a profile holds besides its key: credential headers among its
// extra headers and the "user:pass@" of its base URL. They leave the backend
// masked, as the key does, and a masked value sent back means "keep it".

// Names of headers that carry credentials ("Authorization", "api-key",
// "X-Goog-Api-Key", "Cookie", anything naming a key, token, secret, password
// or auth), in any letter case.
bool is_secret_header(std::string_view name);

// The user information ("user:pass") of a URL, or "" when it has none.
std::string url_credentials(std::string_view url);

// `url` with its password replaced by the star run ("user:********@", a
// token without a user wholly), so no character of it leaves the backend.
std::string mask_url_credentials(std::string_view url);

// A URL a client sent back: when its user information is masked, the stored
// URL if the masks agree, else the URL without user information (a mask is
// no password). Any other URL as it is.
std::string restore_masked_url(std::string incoming, std::string_view stored);

// Stored form of a URL: sealed when it carries user information, else as it
// is. `box.open` reverses both.
std::string sealed_url(std::string url, const SecretBox& box);

// A copy whose key, credential header values and URL credentials are masked.
LLMProfile masked_profile(LLMProfile profile);

// `incoming` with every masked secret replaced by the same secret of
// `stored` when the masks agree (cleared otherwise, so a mask is never
// stored or sent as a credential). The key is not touched.
LLMProfile restore_masked_extras(LLMProfile incoming, const LLMProfile* stored);

// True when the profile holds a masked header value or masked URL credentials.
bool has_masked_extras(const LLMProfile& profile);

// Stored forms: credential header values and a base URL with credentials
// sealed; `open_profile_extras` reverses it (clear values of older rows read
// as they are; a value that cannot be opened becomes "").
void seal_profile_extras(LLMProfile& profile, const SecretBox& box);
void open_profile_extras(LLMProfile& profile, const SecretBox& box);

}  // namespace vellumor::llm
