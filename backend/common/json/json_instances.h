#pragma once

// The two JSON value types every layer uses are compiled once, in
// json_instances.cpp, instead of again in each translation unit that touches
// them: a unit then emits only the templates its own code asks for. Part of
// every precompiled header; a unit without it instantiates as usual.
#include <nlohmann/json.hpp>

extern template class nlohmann::basic_json<>;
extern template class nlohmann::basic_json<nlohmann::ordered_map>;

// The reader and the writer are class templates of their own, apart from the
// value type: without these a unit that calls parse or dump compiles the
// whole lexer, parser and serializer again. The readers cover text held in a
// std::string and in a character pointer or string_view, the inputs the code
// parses from.
#define VELLUMOR_JSON_READER_INSTANCES(EXTERN, Json, Input)                       \
  EXTERN template class nlohmann::detail::lexer<Json, Input>;                     \
  EXTERN template class nlohmann::detail::parser<Json, Input>;                    \
  EXTERN template bool nlohmann::detail::parser<Json, Input>::sax_parse_internal( \
      nlohmann::detail::json_sax_dom_parser<Json>*);                              \
  EXTERN template bool nlohmann::detail::parser<Json, Input>::sax_parse_internal( \
      nlohmann::detail::json_sax_dom_callback_parser<Json>*);

#define VELLUMOR_JSON_INSTANCES(EXTERN, Json)                                           \
  EXTERN template class nlohmann::detail::serializer<Json>;                             \
  EXTERN template class nlohmann::detail::json_sax_dom_parser<Json>;                    \
  EXTERN template class nlohmann::detail::json_sax_dom_callback_parser<Json>;           \
  VELLUMOR_JSON_READER_INSTANCES(EXTERN, Json,                                          \
                                 nlohmann::detail::iterator_input_adapter<const char*>) \
  VELLUMOR_JSON_READER_INSTANCES(                                                       \
      EXTERN, Json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>)

VELLUMOR_JSON_INSTANCES(extern, nlohmann::json)
VELLUMOR_JSON_INSTANCES(extern, nlohmann::ordered_json)
