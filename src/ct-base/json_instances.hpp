// nlohmann-json's parser, lexer and writer for the project's four JSON types are compiled once,
// in json_instances.cpp, rather than again in every translation unit that parses or writes
// JSON: unoptimised and sanitised, those instantiations were a large share of each file's
// compile time. The build includes this header ahead of every C++ file (cmake/Hardening.cmake),
// so that no file instantiates them before it sees these declarations.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "ct-base/json.hpp"

// X(type) for each JSON type the project parses or writes.
#define CT_JSON_VALUE_TYPES(X) \
    X(::ct::base::json::Json)  \
    X(::ct::base::json::OrderedJson) \
    X(::nlohmann::json)        \
    X(::nlohmann::ordered_json)

// The instantiations of one JSON type, for text given as a std::string or as a range of chars.
#define CT_JSON_INSTANCES(KEYWORD, J)                                                                          \
    KEYWORD template class ::nlohmann::detail::parser<J, ::nlohmann::detail::iterator_input_adapter<const char*>>; \
    KEYWORD template class ::nlohmann::detail::parser<                                                          \
        J, ::nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;                            \
    KEYWORD template class ::nlohmann::detail::lexer<J, ::nlohmann::detail::iterator_input_adapter<const char*>>;  \
    KEYWORD template class ::nlohmann::detail::lexer<                                                           \
        J, ::nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;                            \
    KEYWORD template class ::nlohmann::detail::json_sax_dom_parser<J>;                                          \
    KEYWORD template class ::nlohmann::detail::json_sax_dom_callback_parser<J>;                                 \
    KEYWORD template class ::nlohmann::detail::serializer<J>;

#define CT_JSON_EXTERN_INSTANCES(J) CT_JSON_INSTANCES(extern, J)
CT_JSON_VALUE_TYPES(CT_JSON_EXTERN_INSTANCES)
#undef CT_JSON_EXTERN_INSTANCES

// The library's own value type whole (its members accept any text type; the project's wiping
// string types cannot instantiate every member, so they get only the classes above).
extern template class nlohmann::basic_json<>;
