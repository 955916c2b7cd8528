// The agent's strong key over a real socket pair: the descriptor check, the payload split,
// the probe before raw input, and what each failure becomes.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include <nlohmann/json.hpp>

#include "agent_end.hpp"
#include "ct-base/base64url.hpp"
#include "ct-base/json_strict.hpp"
#include "ct-platform/agent_device_key.hpp"
#include "ct-platform/agent_link.hpp"
#include "ct-platform/hello_parts.hpp"
#include "support/staged_root.hpp"

namespace ct::platform {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using ct::base::json::Json;
using test_agent::AgentEnd;
using test_agent::Runtime;

// The link and the registered connection share this value, so that requests made through link_
// reach the socket opened by connect().
constexpr const char* kUser = "S-1-22-1-65534";

std::string b64(std::vector<std::uint8_t> bytes) { return ct::base::base64url_encode(bytes); }

// A descriptor the check accepts, built anew on each call so that a test can alter its own copy.
// The first byte of n, 0xc1, has its top bit set, which makes the modulus a full 2048 bits. "AQAB"
// is the exponent 65537. The key name mixes upper and lower case hex digits, and both are
// accepted.
Json descriptor() {
    std::vector<std::uint8_t> n(256, 0x5a);
    n[0] = 0xc1;
    Json d = Json::object();
    d["version"] = 1;
    d["role"] = "strong";
    d["key_kind"] = "windows_hello";
    d["key_name"] = "corsanth.remote.strong.0123456789ABCDEF0123456789abcdef";
    d["public_jwk"] = Json::object();
    d["public_jwk"]["kty"] = "RSA";
    d["public_jwk"]["n"] = b64(n);
    d["public_jwk"]["e"] = "AQAB";
    return d;
}

// Builds the binary reply body: a four-byte big-endian length, the signature bytes, then the JSON
// text. A length of 256 is written as 00 00 01 00. The stated length and the number of bytes are
// separate arguments, so a caller must pass the same value twice for a consistent payload.
std::string payload(std::uint32_t length, std::size_t signature_bytes, const std::string& json) {
    std::string out{static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                    static_cast<char>(length)};
    return out + std::string(signature_bytes, 's') + json;
}

// The header line repeats the request's id and ends in a newline; "len" counts just the bytes
// after that newline. For a signing payload this is 4 + 256 + the size of the JSON.
std::string reply_with(const Json& request, const std::string& bytes) {
    return "{\"id\":" + std::to_string(request["id"].get<std::uint64_t>()) + ",\"len\":" + std::to_string(bytes.size()) +
           ",\"ok\":true}\n" + bytes;
}

// A reply line without payload. The members text is pasted straight after the id, so it has to
// start with a comma.
std::string probe_reply(const Json& request, const std::string& members) {
    return "{\"id\":" + std::to_string(request["id"].get<std::uint64_t>()) + members + "}\n";
}

// Each test plays the agent on one end of a socket pair while the code under test works on the
// other. Members are destroyed in reverse order, so key_, link_ and registry_ go before runtime_,
// whose executor and context they were set up with, and the scratch directory goes last.
class AgentDeviceKeyTest : public ::testing::Test {
  protected:
    // The key is wrapped from a ready descriptor while no agent is connected, so a signing test
    // starts without a create exchange. The Hello files live in the scratch directory, which keeps
    // the failure count from leaking between tests.
    void SetUp() override {
        registry_->set_hello_parts(std::make_shared<HelloParts>(scratch_.path() / "hello", scratch_.path() / "vault.enc"));
        link_ = AgentKeyLink{registry_, kUser, runtime_.context().get_executor()};
        auto key = wrap_agent_key_reply(link_, DeviceKeyRole::strong, descriptor());
        EXPECT_TRUE(key);
        key_ = *key;
    }
    // fds[0] becomes the registered agent connection, driven by the runtime; fds[1] is the end on
    // which the test reads requests and writes replies.
    std::unique_ptr<AgentEnd> connect() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        AgentSocket socket(runtime_.context());
        socket.assign(asio::local::stream_protocol(), fds[0]);
        register_agent_connection(*registry_, kUser, std::move(socket), "signed");
        return std::make_unique<AgentEnd>(fds[1]);
    }
    // The signing agent answers with the payload; the count is cleared as a report would.
    void forgive() { std::filesystem::remove(scratch_.path() / "hello" / "failures"); }
    // key_->sign blocks until the agent answers, and the agent is the test itself, so signing has
    // to run on another thread. The data is copied into the task. Clearing the count first keeps
    // refusals provoked by earlier calls from affecting this one.
    std::future<ct::base::Result<std::vector<std::uint8_t>>> sign(std::vector<std::uint8_t> data) {
        forgive();
        return std::async(std::launch::async, [this, data] {
            return key_->sign(SignatureAlgorithm::of(SignatureAlgorithm::rs256), data);
        });
    }
    // An error without a code compares as "(none)", so the expectation fails with readable text.
    static std::string code_of(const ct::base::Error& e) { return e.code.value_or("(none)"); }

    ct::test::TempDir scratch_{"ct-device-key"};
    Runtime runtime_;
    std::shared_ptr<AgentRegistry> registry_ = std::make_shared<AgentRegistry>();
    AgentKeyLink link_;
    std::shared_ptr<AgentDeviceKey> key_;
};

TEST_F(AgentDeviceKeyTest, SigningSendsSmallMessagesInlineAndLargeOnesAfterAProbe) {
    auto agent = connect();
    const std::string good = payload(256, 256, ct::base::json::to_std(ct::base::json::write_compact(descriptor())));

    // An empty message travels inline as "data":"" and needs no probe: the first request the agent
    // sees is already the signing one.
    auto empty = sign({});
    Json request = agent->read_request();
    EXPECT_EQ(request["operation"], "sign");
    EXPECT_EQ(request["data"], "");
    EXPECT_FALSE(request.contains("input_len"));
    EXPECT_TRUE(request["hello"]["parts"].is_object());
    EXPECT_EQ(request["metadata"], descriptor());
    agent->write(reply_with(request, good));
    auto signature = test_agent::outcome(empty);
    ASSERT_TRUE(signature) << signature.error().message;
    EXPECT_EQ(signature->size(), 256u);

    // 131072 bytes is the largest message accepted. The capabilities probe must be answered first;
    // only then does the signing line arrive, with "input_len" in place of "data".
    auto large = sign(std::vector<std::uint8_t>(131072, 'm'));
    Json probe = agent->read_request();
    EXPECT_EQ(probe["operation"], "capabilities");
    EXPECT_FALSE(probe.contains("hello"));
    agent->write(probe_reply(probe, ",\"device_key_protocol\":1,\"ok\":true"));
    request = agent->read_request();
    EXPECT_EQ(request["input_len"], 131072);
    EXPECT_FALSE(request.contains("data"));
    std::string raw(131072, '\0');
    // The raw bytes follow the request line with no framing of their own, so exactly as many are
    // read as "input_len" announced. A closed socket returns 0 and stops the test here.
    for (char& c : raw)
        ASSERT_EQ(::recv(agent->fd(), &c, 1, MSG_WAITALL), 1);
    EXPECT_EQ(raw, std::string(131072, 'm'));
    // The descriptor echoed with its members in another order is the same descriptor.
    agent->write(reply_with(request, payload(256, 256, R"({"public_jwk":)" +
                                                          ct::base::json::to_std(ct::base::json::write_compact(
                                                              descriptor()["public_jwk"])) +
                                                          R"(,"version":1,"role":"strong","key_kind":"windows_hello",)"
                                                          R"("key_name":"corsanth.remote.strong.0123456789ABCDEF0123456789abcdef"})")));
    signature = test_agent::outcome(large);
    ASSERT_TRUE(signature) << signature.error().message;

    // One byte over the limit is refused on this side: the agent sees neither a probe nor a
    // signing line.
    auto too_large = sign(std::vector<std::uint8_t>(131073, 'm'));
    auto refused = test_agent::outcome(too_large);
    ASSERT_FALSE(refused);
    EXPECT_EQ(code_of(refused.error()), "key_operation_failed");
    EXPECT_FALSE(agent->readable(100ms));
}

TEST_F(AgentDeviceKeyTest, AWrongProbeOrReplyIsRefused) {
    auto agent = connect();
    // The protocol must be the integer 1. The second answer has the right value but is written as
    // 1.0, and is refused just like 2.
    for (const char* answer : {",\"device_key_protocol\":2,\"ok\":true", ",\"device_key_protocol\":1.0,\"ok\":true"}) {
        SCOPED_TRACE(answer);
        // Three bytes are already enough to bring on the probe, so the refusal can be observed
        // before any signing request.
        auto signing = sign({1, 2, 3});
        Json probe = agent->read_request();
        agent->write(probe_reply(probe, answer));
        auto r = test_agent::outcome(signing);
        ASSERT_FALSE(r);
        EXPECT_EQ(code_of(r.error()), "key_unavailable");
        EXPECT_FALSE(agent->readable(100ms));  // the sign line is never written
    }
    {
        auto signing = sign({1, 2, 3});
        Json probe = agent->read_request();
        // The protocol number is right this time, but the reply announces and carries one payload
        // byte. A probe reply with a payload is refused too.
        agent->write("{\"device_key_protocol\":1,\"id\":" + std::to_string(probe["id"].get<std::uint64_t>()) +
                     ",\"len\":1,\"ok\":true}\nx");
        auto r = test_agent::outcome(signing);
        ASSERT_FALSE(r);
        EXPECT_EQ(code_of(r.error()), "key_unavailable");
        EXPECT_FALSE(agent->readable(100ms));
    }

    const std::string echoed = ct::base::json::to_std(ct::base::json::write_compact(descriptor()));
    Json other = descriptor();
    other["role"] = "quick";
    struct Case {
        std::string reply_payload;  // empty: a refusal without payload
        const char* code;
    } cases[] = {
        {payload(255, 255, echoed), "key_operation_failed"},
        {payload(256, 256, ct::base::json::to_std(ct::base::json::write_compact(other))), "invalid_key"},
        {payload(257, 257, echoed), "invalid_key"},
        {payload(256, 256, ""), "invalid_key"},
        {"", "key_operation_failed"},
    };
    // The codes separate the faults. A 255-byte signature with the right descriptor is a failed
    // operation, while 257 bytes, a descriptor with another role or no JSON at all make the reply
    // an invalid key. The agent's own "key_unavailable" is not passed on; it arrives as
    // "key_operation_failed".
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // The empty message skips the probe, so each case needs a single exchange and its payload
        // answers the signing request directly.
        auto signing = sign({});
        Json request = agent->read_request();
        if (c.reply_payload.empty())
            agent->write(probe_reply(request, ",\"error\":\"key_unavailable\",\"ok\":false"));
        else
            agent->write(reply_with(request, c.reply_payload));
        auto r = test_agent::outcome(signing);
        ASSERT_FALSE(r);
        EXPECT_EQ(code_of(r.error()), c.code);
    }
}

TEST_F(AgentDeviceKeyTest, CreatingTheStrongKey) {
    auto agent = connect();
    const std::string echoed = ct::base::json::to_std(ct::base::json::write_compact(descriptor()));
    // Creation blocks for the agent's reply just as signing does, hence the separate thread.
    auto created = std::async(std::launch::async, [this] { return agent_device_key_request(link_, DeviceKeyRole::strong); });
    Json request = agent->read_request();
    EXPECT_EQ(request["operation"], "create");
    EXPECT_EQ(request["role"], "strong");
    EXPECT_EQ(request["hello"]["enrol"], true);  // no Hello part is held yet
    // A created key comes back without a signature: the length is four zero bytes and the JSON
    // follows at once.
    agent->write(reply_with(request, payload(0, 0, echoed)));
    auto key = test_agent::outcome(created);
    ASSERT_TRUE(key) << key.error().message;
    EXPECT_EQ((*key)->descriptor(), descriptor());
    EXPECT_EQ((*key)->local_auth_kind().text, "windows_hello");
    EXPECT_EQ((*key)->key_kind().known, KeyKind::windows_hello);
    EXPECT_FALSE((*key)->identity_sign_jwk());
    auto jwk = (*key)->public_jwk();
    ASSERT_TRUE(jwk);
    EXPECT_EQ(jwk->kty, "RSA");
    // The strong key offers no key agreement, so this call fails with its own code, whatever state
    // the agent is in.
    auto agreed = (*key)->agree(std::vector<std::uint8_t>(65, 4));
    ASSERT_FALSE(agreed);
    EXPECT_EQ(code_of(agreed.error()), "unsupported_algorithm");

    auto with_signature = std::async(std::launch::async, [this] { return agent_device_key_request(link_, DeviceKeyRole::strong); });
    request = agent->read_request();
    // The payload is well formed and the descriptor is right, but a single signature byte in a
    // create reply is enough to refuse it.
    agent->write(reply_with(request, payload(1, 1, echoed)));
    auto refused = test_agent::outcome(with_signature);
    ASSERT_FALSE(refused);
    EXPECT_EQ(code_of(refused.error()), "invalid_key");

    // This role is turned down before anything is sent, so the call can run on the test's own
    // thread without an agent answering.
    auto quick = agent_device_key_request(link_, DeviceKeyRole::quick);
    ASSERT_FALSE(quick);
    EXPECT_EQ(code_of(quick.error()), "unsupported_algorithm");
    EXPECT_FALSE(agent->readable(100ms));

    // On a thread of the runtime the bridge refuses before anything is sent.
    auto on_runtime = runtime_.spawn([](AgentKeyLink link) -> asio::awaitable<ct::base::Result<std::shared_ptr<AgentDeviceKey>>> {
        // The call would block a thread of the runtime that also drives the agent's socket, so
        // waiting here could hold up the very reply it waits for. The link is a parameter rather
        // than a capture because the coroutine frame keeps its own copy of parameters, while
        // captures would die with the temporary lambda.
        co_return agent_device_key_request(link, DeviceKeyRole::strong);
    }(link_));
    auto blocked = test_agent::outcome(on_runtime);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(code_of(blocked.error()), "key_unavailable");
    EXPECT_FALSE(agent->readable(100ms));
}

TEST(AgentKeyDescriptor, TheCheckRefusesEveryFaultyMember) {
    // The unchanged descriptor passes, which shows that each refusal below comes from the one
    // member changed. The same descriptor fails when the other role is asked for.
    EXPECT_TRUE(parse_agent_key_descriptor(descriptor(), DeviceKeyRole::strong));
    EXPECT_FALSE(parse_agent_key_descriptor(descriptor(), DeviceKeyRole::quick));
    std::vector<std::uint8_t> short_n(255, 0x80);
    std::vector<std::uint8_t> low_n(256, 0x80);
    // The length is right, but 0x7f leaves the top bit clear, so the modulus has only 2047 bits.
    // short_n is the opposite case: top bit set, one byte too few.
    low_n[0] = 0x7f;
    const struct Case {
        const char* name;
        std::function<void(Json&)> change;
    } cases[] = {
        {"n of 255 bytes", [&](Json& d) { d["public_jwk"]["n"] = b64(short_n); }},
        {"n starting 0x7f", [&](Json& d) { d["public_jwk"]["n"] = b64(low_n); }},
        {"31 digits", [](Json& d) { d["key_name"] = "corsanth.remote.strong.0123456789abcdef0123456789abcde"; }},
        {"33 digits", [](Json& d) { d["key_name"] = "corsanth.remote.strong.0123456789abcdef0123456789abcdef0"; }},
        {"private member d", [](Json& d) { d["public_jwk"]["d"] = "AQAB"; }},
        {"version 1.0", [](Json& d) { d["version"] = 1.0; }},
        {"e padded", [](Json& d) { d["public_jwk"]["e"] = "AQAB="; }},
        {"e 3", [](Json& d) { d["public_jwk"]["e"] = "Aw"; }},
        {"kty EC", [](Json& d) { d["public_jwk"]["kty"] = "EC"; }},
        {"key_kind tpm2", [](Json& d) { d["key_kind"] = "tpm2"; }},
    };
    // The name must end in exactly 32 hex digits, hence the rows with 31 and 33. A private member
    // is refused even when the rest is right, numbers must be integers, and base64url must carry
    // no padding.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json d = descriptor();
        c.change(d);
        EXPECT_FALSE(parse_agent_key_descriptor(d, DeviceKeyRole::strong));
    }
}

TEST(DeviceKeyFrame, InputLengthAndPayloadSplit) {
    // Without "input_len" a frame is valid and has no raw input, but an explicit 0 is refused. The
    // limit of 131072 is inclusive. "data" and "input_len" exclude each other, 5.0 is no integer,
    // and another op may not announce input. Each refused frame reports length 0.
    const struct {
        const char* header;
        bool valid;
        std::size_t length;
    } frames[] = {
        {R"({"op":"device_key"})", true, 0},
        {R"({"input_len":131072,"op":"device_key"})", true, 131072},
        {R"({"input_len":131073,"op":"device_key"})", false, 0},
        {R"({"input_len":0,"op":"device_key"})", false, 0},
        {R"({"input_len":5.0,"op":"device_key"})", false, 0},
        {R"({"data":"","input_len":5,"op":"device_key"})", false, 0},
        {R"({"input_len":5,"op":"enclave"})", false, 0},
    };
    for (const auto& f : frames) {
        SCOPED_TRACE(f.header);
        const FrameInput got = device_key_frame_input_len(Json::parse(f.header));
        EXPECT_EQ(got.valid, f.valid);
        EXPECT_EQ(got.length, f.length);
    }
    // Four zero bytes and "1" make the smallest payload here. The split accepts any JSON value,
    // not just an object; whether it is a proper descriptor is for parse_agent_key_descriptor to
    // decide.
    const std::string tiny = payload(0, 0, "1");
    EXPECT_TRUE(split_device_key_payload({reinterpret_cast<const std::uint8_t*>(tiny.data()), tiny.size()}));
    const std::string no_json = payload(0, 0, "");
    EXPECT_FALSE(split_device_key_payload({reinterpret_cast<const std::uint8_t*>(no_json.data()), no_json.size()}));
    // The JSON must fill the rest of the payload: "{}" alone would be a complete value, but the
    // text after it causes a refusal.
    const std::string trailing = payload(0, 0, "{} x");
    EXPECT_FALSE(split_device_key_payload({reinterpret_cast<const std::uint8_t*>(trailing.data()), trailing.size()}));
}

}  // namespace
}  // namespace ct::platform
