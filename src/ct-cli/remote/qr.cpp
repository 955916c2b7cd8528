#include "ct-cli/remote/qr.hpp"

#include <qrencode.h>

#include <memory>

#include "ct-i18n/language.hpp"

namespace ct::cli {

namespace {

constexpr int kQuietZone = 4;

struct QrFree {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

std::string render_pairing_qr(std::string_view uri) {
    const std::string text(uri);
    const auto fallback = [] {
        return i18n::pick_text("无法生成二维码；请使用上面的配对地址。",
                               "Unable to render the QR code; use the pairing URI above.");
    };
    // The encoder takes a C string: a text with a NUL would be encoded cut short.
    if (text.find('\0') != std::string::npos)
        return fallback();
    // Version 0 lets the encoder pick the smallest version; QRcode_encodeString never makes a
    // Micro QR symbol, and with the 8-bit hint it still chooses the modes per segment.
    std::unique_ptr<QRcode, QrFree> code(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
    if (!code)
        return fallback();
    const int side = code->width;
    const int size = side + 2 * kQuietZone;
    auto light = [&](int x, int y) {
        const int sx = x - kQuietZone, sy = y - kQuietZone;
        if (sx < 0 || sy < 0 || sx >= side || sy >= side)
            return true;
        return (code->data[sy * side + sx] & 1) == 0;
    };
    std::string block;
    for (int y = 0; y < size; y += 2) {
        if (y > 0)
            block.push_back('\n');
        for (int x = 0; x < size; ++x) {
            const bool upper = light(x, y);
            const bool lower = y + 1 < size && light(x, y + 1);
            block.append(upper && lower ? "\u2588" : upper ? "\u2580" : lower ? "\u2584" : " ");
        }
    }
    return block;
}

}  // namespace ct::cli
