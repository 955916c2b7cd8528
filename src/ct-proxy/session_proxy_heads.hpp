// Message heads of the intercepted road written and read by hand: the request forwarded to the
// gateway, the head of the answer given back, and the plain heads of the child's requests and
// the gateway's answers. Building the HTTP library's field store costs an allocation and two
// tree insertions per field, and its serializer and parser more again, on every request; these
// work straight on one buffer.
//
// The bytes are exactly the library's for the same message: its field order (a field whose
// name, ignoring ASCII case, is already present joins right after the last one of that name;
// any other is appended), its trimming of spaces and tabs around each value, its status line
// and reason texts. Where the library would refuse a message its own way (a field name or
// value too long for its store) or where its order is not cheap to follow (many fields), these
// give nothing and the caller takes the library's road.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ct-base/secret.hpp"

namespace ct::proxy {

struct HeadField {
    std::string_view name;
    std::string_view value;
};

// The most fields the hand writers take; beyond it the library orders them.
inline constexpr std::size_t kMaxHandHeadFields = 64;

// "<method> <target> HTTP/1.1\r\n", the fields, "\r\n" into `out` (cleared first). False, with
// `out` cleared, when the library's road must be taken.
bool write_request_head(ct::base::SecretString& out, std::string_view method, std::string_view target,
                        std::span<const HeadField> fields);

// "HTTP/<major>.<minor> <status> <the library's reason>\r\n", the fields, "\r\n" into `out`
// (cleared first). False, with `out` cleared, when the library's road must be taken.
bool write_response_head(std::string& out, unsigned version, unsigned status, std::span<const HeadField> fields);

// A gateway answer's head in the plain form the gateway writes, read without the library's
// parser: "HTTP/1.1 ", a status from 200 up other than 204 and 304, a reason of visible ASCII
// and spaces, fields of a token name and a value of visible ASCII and spaces, exactly one
// Content-Length of decimal digits (no leading zero, at most 18), no Transfer-Encoding,
// Connection, Proxy-Connection or Upgrade field, every line ended by CRLF, the whole head at
// most 4 KiB, at most 64 fields. Such a head is one the library's parser takes with these very
// values; anything else (a head not yet whole among them) gives nothing and goes to the
// library's parser, which accepts or refuses it as it always has.
struct PlainAnswerHead {
    unsigned status = 0;
    std::vector<HeadField> fields;  // views into the bytes, in the library's order, values trimmed
    std::uint64_t content_length = 0;
    std::size_t size = 0;  // the head's bytes, its empty line included
};

std::optional<PlainAnswerHead> read_plain_answer_head(std::string_view bytes);

// A request head inside a tunnel in the same plain form, for a request without a body: a token
// method, a target of visible ASCII, "HTTP/1.1", fields as above but none of Content-Length,
// Transfer-Encoding, Connection, Proxy-Connection, Upgrade or Expect, and at most 64 of them.
// The library's parser takes such a head with these values and ends the request with it;
// anything else goes to it.
struct PlainRequestHead {
    std::string_view method;
    std::string_view target;
    std::vector<HeadField> fields;         // in the order the library's field store lists them
    std::optional<std::string_view> host;  // the first Host field's value
    std::size_t size = 0;
};

std::optional<PlainRequestHead> read_plain_request_head(std::string_view bytes);

}  // namespace ct::proxy
