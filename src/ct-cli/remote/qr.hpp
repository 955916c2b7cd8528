// The pairing URI as a QR code drawn with block characters, light modules filled, for a
// terminal that shows light characters on a dark background.
#pragma once

#include <string>
#include <string_view>

namespace ct::cli {

// Level M, the smallest full QR version that holds the text, a quiet zone of 4 modules, two
// module rows per line; or the fallback message when the text does not fit any version.
std::string render_pairing_qr(std::string_view uri);

}  // namespace ct::cli
