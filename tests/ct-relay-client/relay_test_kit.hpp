// Small helpers the relay client's tests share.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>
#include <filesystem>
#include <string>
#include <vector>

#include "ct-base/base64url.hpp"
#include "ct-base/ec_p256.hpp"
#include "ct-base/unique_fd.hpp"
#include "ct-relay-client/errors.hpp"

namespace ct::relay_client::test {

// "ok", or the error's code text.
template <class T>
std::string outcome(const RelayResult<T>& r) {
    return r.ok() ? "ok" : code_text(r.error());
}

// Waits (polling) until `ready` holds or `limit` has passed; true when it held.
inline bool settles(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A device key held by the test: its public JWK as a relay registers it, and ES256 over the
// bytes a relay challenge decodes to.
struct RelayDeviceKey {
    ct::base::crypto::P256KeyPair key = ct::base::crypto::P256KeyPair::generate().value();

    std::string dk_pub() const {
        return R"({"kty":"EC","crv":"P-256","x":")" + ct::base::base64url_encode(key.x()) + R"(","y":")" +
               ct::base::base64url_encode(key.y()) + R"("})";
    }
    std::string sign(const std::string& challenge) const {
        const auto message = ct::base::base64url_decode(challenge).value();
        return ct::base::base64url_encode(key.sign(message).value());
    }
};

// An envelope the spool takes, with the routing keys given; `ct` is padded so that the text is
// `size` bytes when that is longer than the shortest such text.
inline std::string envelope_text(const std::string& id, const std::string& type = "message", std::int64_t exp = 100,
                                 std::size_t size = 0) {
    const std::string head = R"({"v":1,"type":")" + type + R"(","id":")" + id +
                             R"(","account":"acc","from":"d1","to":"d2","created_at":1,"exp":)" + std::to_string(exp) +
                             R"(,"enc":"ZW5j","ct":"Y3Q)";
    const std::string tail = R"(","sig":"c2ln"})";
    const std::size_t bare = head.size() + tail.size();
    return head + std::string(size > bare ? size - bare : 0, 'A') + tail;
}

// The texts as one compact JSON array, each copied as it is.
inline std::string json_array(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i)
        out += (i ? "," : "") + texts[i];
    return out + "]";
}

// Fills the backlog of a listener at `path` that never accepts, so that a connection is busy.
inline std::vector<ct::base::UniqueFd> fill_backlog(const std::filesystem::path& path) {
    std::vector<ct::base::UniqueFd> queued;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    for (int i = 0; i < 16; ++i) {
        ct::base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
            break;
        queued.push_back(std::move(fd));
    }
    return queued;
}

}  // namespace ct::relay_client::test
