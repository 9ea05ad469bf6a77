#pragma once

// The two JSON value types every layer uses are compiled once, in
// json_instances.cpp, instead of again in each translation unit that touches
// them: a unit then emits only the templates its own code asks for. Part of
// every precompiled header; a unit without it instantiates as usual.
#include <nlohmann/json.hpp>

extern template class nlohmann::basic_json<>;
extern template class nlohmann::basic_json<nlohmann::ordered_map>;
