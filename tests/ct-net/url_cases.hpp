// The committed table of URL and form cases, made once from a reference parser.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

namespace ct::net::testing {

inline nlohmann::json load_table() {
    std::ifstream in(std::string(CT_SOURCE_DIR) + "/tests/ct-net/url_cases.json", std::ios::binary);
    return nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
}

}  // namespace ct::net::testing
