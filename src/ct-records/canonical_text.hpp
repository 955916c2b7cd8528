// The canonical text (RFC 8785) that every digest, seal and signature of the remote records
// covers. Every route goes through one function, so two signers never disagree on bytes.
// Any failure is the remote code "invalid_json".
#pragma once

#include <string>
#include <string_view>

#include "ct-base/json.hpp"
#include "ct-base/result.hpp"

namespace ct::records {

// Strict re-read of `compact`, canonical writer (integers within ±(2^53 − 1), no NaN or
// infinity, valid UTF-8 only), strict re-read of the result.
ct::base::Result<std::string> canonical_text(std::string_view compact);

// The canonical text of a value tree (the writer and the re-read of `canonical_text`).
ct::base::Result<std::string> canonical_text_of(const ct::base::json::Json& tree);

// The same for a tree that the strict reader made from `source`: when the canonical text is
// `source` itself, its re-read would be that very read, and is not repeated.
ct::base::Result<std::string> canonical_text_of(const ct::base::json::Json& tree, std::string_view source);

// The bytes a signature of `document` covers: the object without its top-level `sig`, in
// canonical text. A value that is not an object fails.
ct::base::Result<std::string> canonical_signing_bytes(const ct::base::json::Json& document);

// The same from a record's compact text: strict re-read, then `canonical_signing_bytes`.
ct::base::Result<std::string> signing_input(std::string_view compact);

}  // namespace ct::records
