// The test relay program's lines: test commands read from standard input, one JSON object a
// line, and every recorded request written as one JSON line.
//   {"op":"register_device","device_id":…,"account_id":…,"dk_pub":{JWK}}
//   {"op":"push_envelope","device_id":…,"envelope":{envelope}}
// Each command is answered {"command":<op>,"ok":true}, or {"command":<op or null>,"ok":false,
// "error":<why>}; requests are {"method":…,"target":…,"headers":[[name,value],…],"body":…}.
#pragma once

#include <string>
#include <string_view>

#include "support/test_relay.hpp"

namespace ct::test {

// Applies one command line to the relay; its answer line, without a line feed.
std::string run_relay_command(TestRelay& relay, std::string_view line);

// A recorded request as one JSON line, without a line feed.
std::string request_line(const TestRelay::Recorded& request);

}  // namespace ct::test
