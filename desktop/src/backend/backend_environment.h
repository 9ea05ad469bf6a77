#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vellumor::desktop {

using EnvAdditions = std::vector<std::pair<std::string, std::string>>;

// The desktop program's own environment as "NAME=value" texts.
std::vector<std::string> current_environment();

// `parent` with `additions` applied: an addition replaces a variable of the
// same name in place; new names follow in the order given; nothing else is
// removed or changed.
std::vector<std::string> build_child_environment(const std::vector<std::string>& parent,
                                                 const EnvAdditions& additions);

// The first port of the backend's range: 8005, or VELLUMOR_DESKTOP_FIRST_PORT
// when it holds a port number (tests move the range off the well-known port).
std::uint32_t first_backend_port();

inline constexpr std::uint32_t kBackendPortCount = 100;

}  // namespace vellumor::desktop
