#pragma once

// spdlog formats every message through fmt's internal vformat_to<char>, which
// the fmt headers declare as a template only: each translation unit that
// logs would compile the whole formatting engine (integers, floats in three
// algorithms, padding) again. libfmt already exports this instantiation;
// declaring it here lets every unit call that one copy. Part of the logging
// precompiled header.
#include <fmt/format.h>

extern template void fmt::detail::vformat_to<char>(
    fmt::detail::buffer<char>&, fmt::string_view, fmt::basic_format_args<fmt::buffer_context<char>>,
    fmt::detail::locale_ref);
