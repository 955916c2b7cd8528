// The Hello part store and the PIN failure count over a real socket pair: what each request
// carries, how the agent's report settles the count, the lock, and the enrolment.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "agent_end.hpp"
#include "ct-base/base64.hpp"
#include "ct-base/base64url.hpp"
#include "ct-base/json_strict.hpp"
#include "ct-i18n/language.hpp"
#include "ct-platform/agent_dialogs.hpp"
#include "ct-platform/agent_enclave.hpp"
#include "ct-platform/agent_link.hpp"
#include "ct-platform/hello_parts.hpp"
#include "ct-vault/vault_fixture.hpp"
#include "support/staged_root.hpp"

namespace ct::platform {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using ct::base::json::Json;
using test_agent::AgentEnd;
using test_agent::confirmed_yes;
using test_agent::outcome;
using test_agent::Runtime;

// The agent is registered under this one user and the requests look it up by the same string, so
// both sides have to use the constant.
constexpr const char* kUserHelloParts = "S-1-22-1-65534";
// Key names double as file names in the part folder, as put_part shows. The HelloReport table
// below refuses a shortened name of this form.
const std::string kHelloKey = "corsanth.vault.0123456789abcdef0123456789abcdef";
const std::string kOtherKey = "corsanth.vault.ffffffffffffffffffffffffffffffff";

// The key name sits inside the base64 blob, not beside it. Code that picks a part for this
// metadata therefore has to decode the blob to find out which file to read.
vault::EnclaveMetadata metadata_for(const std::string& key_name) {
    const std::string hello = "{\"key_name\":\"" + key_name + "\",\"public_key\":\"BA==\",\"tpm_backed\":null}";
    return vault::EnclaveMetadata{2, ct::base::base64_encode(std::vector<std::uint8_t>(hello.begin(), hello.end())),
                                  ct::base::base64_encode(std::vector<std::uint8_t>(32, 7))};
}

// This text follows the 32 key bytes in a payload and also serves as the `metadata` member of a
// hand-made request, so it has to be valid JSON by itself.
std::string parts_metadata_text(const vault::EnclaveMetadata& m) {
    return "{\"version\":" + std::to_string(m.version) + ",\"key_blob\":\"" + m.key_blob + "\",\"peer_public_key\":\"" +
           m.peer_public_key + "\"}";
}

// A create sent the way the control command sends recover-vault's: with "enrol" asked for.
asio::awaitable<bool> enrolling_create(AgentRegistry& registry, HelloParts& parts) {
    // The coroutine holds references, so the registry and the parts must outlive it; in these
    // tests both belong to the fixture.
    auto connection = co_await wait_for_agent(registry, kUserHelloParts);
    if (!connection)
        co_return false;
    Json create = Json::object();
    create["id"] = 0;
    create["op"] = "enclave";
    create["operation"] = "create";
    ct::base::json::JsonBox request(std::move(create));
    const auto timeout = std::chrono::steady_clock::duration(5s);
    // The final `true` marks the create as an enrolment. The request itself carries no `hello`
    // member; send_with_pin adds that.
    auto reply = co_await send_with_pin(parts, **connection, std::move(request), timeout, {}, true);
    // True means that a reply arrived, not that the agent agreed: a reply of "ok":false with the
    // error "cancelled" still yields true further down.
    co_return reply.ok();
}

// Runs the real part store and registry against an agent played by the test. A request is started
// on the runtime and gives a future; the test then reads it at the agent's end, writes a reply by
// hand, and takes the outcome before looking at the files. Asking for the outcome before replying
// would wait for an answer that nobody has written.
class HelloPartsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        i18n::set_language("en");
        // The store is told where the vault file would be, but none is written here. A test that
        // doesn't write one runs as if no vault had been set up.
        parts_ = std::make_shared<HelloParts>(dir(), scratch_.path() / "vault.enc");
        // The agent_* calls receive the registry and not the parts, so they can reach the store
        // through this link alone.
        registry_.set_hello_parts(parts_);
    }
    std::filesystem::path dir() const { return scratch_.path() / "hello"; }

    // Joins a fresh socket pair: the registry's side takes fds[0] and the returned AgentEnd takes
    // fds[1]. EXPECT is used because ASSERT needs a function that returns void.
    std::unique_ptr<AgentEnd> connect() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        AgentSocket socket(runtime_.context());
        socket.assign(asio::local::stream_protocol(), fds[0]);
        register_agent_connection(registry_, kUserHelloParts, std::move(socket), "signed");
        return std::make_unique<AgentEnd>(fds[1]);
    }
    // A part is 32 raw bytes. Repeating one letter lets a test tell from the encoded value which
    // file was sent.
    void put_part(const std::string& name, char fill) {
        std::filesystem::create_directories(dir());
        ct::test::write_text(dir() / name, std::string(32, fill), 0600);
    }
    // Takes text and not a number, so that a test can also plant a count that does not parse.
    void put_count(const std::string& text) {
        std::filesystem::create_directories(dir());
        ct::test::write_text(dir() / "failures", text, 0600);
    }
    std::future<ct::base::Result<ct::base::SecretBuffer>> derive() {
        return runtime_.spawn(agent_enclave_derive(registry_, kUserHelloParts, metadata_for(kHelloKey), "Unlock"));
    }
    // The reply has to echo the request's id. `members` starts with its own comma: id 7 with
    // ,"ok":true gives {"id":7,"ok":true} and a newline.
    static std::string reply_line(const Json& request, const std::string& members) {
        return "{\"id\":" + std::to_string(request["id"].get<std::uint64_t>()) + members + "}\n";
    }

    // Members are destroyed in reverse order, so the registry goes before the runtime whose
    // context its sockets were made with, and the folder goes last.
    ct::test::TempDir scratch_{"ct-hello-parts"};
    Runtime runtime_;
    AgentRegistry registry_;
    std::shared_ptr<HelloParts> parts_;
};

TEST_F(HelloPartsTest, TriesAreReservedBeforeSendingAndSettledFromTheReport) {
    put_part(kHelloKey, 'a');
    put_part(kOtherKey, 'b');
    auto agent = connect();
    const std::string payload = std::string(32, 'k') + parts_metadata_text(metadata_for(kHelloKey));

    auto first = derive();
    Json request = agent->read_request();
    // Only the metadata's key goes along; a fresh count allows three tries of five.
    Json expected_parts = Json::object();
    expected_parts[kHelloKey.c_str()] = ct::base::base64url_encode(std::vector<std::uint8_t>(32, 'a'));
    EXPECT_EQ(request["hello"]["parts"], expected_parts);
    EXPECT_EQ(request["hello"]["tries"], 3);
    EXPECT_EQ(request["hello"]["left"], 5);
    EXPECT_FALSE(request["hello"].contains("new_part"));
    EXPECT_EQ(parts_->failures(), 3);  // spent while the agent asks
    agent->write("{\"hello\":{\"enrolled\":false,\"verified\":false,\"wrong\":2},\"id\":" +
                 std::to_string(request["id"].get<std::uint64_t>()) + ",\"len\":" + std::to_string(payload.size()) +
                 ",\"ok\":true}\n" + payload);
    ASSERT_TRUE(outcome(first));
    // The report replaces the reservation: 0 earlier failures plus 2 wrong entries is 2, not 3.
    // The count is not cleared by "ok":true, because `verified` is false.
    EXPECT_EQ(parts_->failures(), 2);

    auto second = runtime_.spawn(agent_confirm(registry_, kUserHelloParts, "m", "OK"));
    request = agent->read_request();
    EXPECT_EQ(request["hello"]["tries"], 3);
    // Two failures leave 5 - 2 = 3 entries, just enough for a full set of three tries.
    EXPECT_EQ(request["hello"]["left"], 3);
    EXPECT_EQ(request["hello"]["parts"], Json::object());  // no vault: no current key
    agent->write(reply_line(request, ",\"confirmed\":true,\"hello\":{\"enrolled\":false,\"verified\":true,\"wrong\":0}"));
    EXPECT_TRUE(confirmed_yes(outcome(second)));
    // A verified PIN clears the earlier failures as well as the reservation.
    EXPECT_EQ(parts_->failures(), 0);

    // A report with a member of the wrong type is no report: the reserved tries stay spent.
    auto third = runtime_.spawn(agent_confirm(registry_, kUserHelloParts, "m", "OK"));
    request = agent->read_request();
    agent->write(reply_line(request, ",\"confirmed\":true,\"hello\":{\"enrolled\":false,\"verified\":\"yes\",\"wrong\":0}"));
    EXPECT_TRUE(confirmed_yes(outcome(third)));
    // The bad report costs the 3 reserved tries, 0 + 3 = 3, but the dialog's own answer still
    // counts as a yes.
    EXPECT_EQ(parts_->failures(), 3);

    // The agent killed in the middle of a request leaves the reservation.
    auto fourth = runtime_.spawn(agent_authenticate(registry_, kUserHelloParts, "r"));
    request = agent->read_request();
    // With 3 failures on record 5 - 3 = 2 entries are left, so two tries are granted instead of
    // three. Reserving them brings the count to the limit at once.
    EXPECT_EQ(request["hello"]["tries"], 2);
    EXPECT_EQ(parts_->failures(), 5);
    agent->close();
    EXPECT_FALSE(outcome(fourth).ok());
    // Had the count been raised after the reply, killing the agent would make wrong guesses free.
    EXPECT_EQ(parts_->failures(), 5);
}

TEST_F(HelloPartsTest, ALockedPinSendsNothing) {
    const std::string locked = hello_locked_text();
    // The limit itself, a text that is no number and a count above the limit all lock. An
    // unreadable count is thus taken as locked, not as zero, so damaging the file does not win new
    // tries.
    for (const char* count : {"5\n", "x", "7"}) {
        SCOPED_TRACE(count);
        put_count(count);
        auto agent = connect();
        auto authenticated = runtime_.spawn(agent_authenticate(registry_, kUserHelloParts, "r"));
        auto confirmed = runtime_.spawn(agent_confirm(registry_, kUserHelloParts, "m", "OK"));
        auto derived = derive();
        const auto auth = outcome(authenticated);
        ASSERT_FALSE(auth.ok());
        EXPECT_EQ(auth.error().message, locked);
        EXPECT_FALSE(outcome(confirmed));
        const auto key = outcome(derived);
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error().message, locked);
        // All three outcomes are in by now, so a request from any of them would already have
        // reached the agent's end.
        EXPECT_FALSE(agent->readable(100ms));
    }
    EXPECT_EQ(locked,
              "The Corsanth Hello PIN is locked after 5 wrong entries; run corsanth recover-vault to set it up again "
              "with the recovery passphrase");
}

TEST_F(HelloPartsTest, AnEnrolmentStoresTheNewPartAndEndsTheLock) {
    put_count("5");
    put_part(kOtherKey, 'b');
    auto agent = connect();
    const std::string payload = std::string(32, 'k') + parts_metadata_text(metadata_for(kHelloKey));
    // The payload's metadata names kHelloKey in both replies; `created` alone varies, which lets
    // the first reply contradict its own payload.
    const auto answer = [&](const Json& request, const std::string& created) {
        agent->write("{\"hello\":{\"created\":\"" + created + "\",\"enrolled\":true,\"verified\":true,\"wrong\":0},\"id\":" +
                     std::to_string(request["id"].get<std::uint64_t>()) + ",\"len\":" + std::to_string(payload.size()) +
                     ",\"ok\":true}\n" + payload);
    };

    // A report naming another key than the payload's stores nothing.
    auto mismatched = runtime_.spawn(enrolling_create(registry_, *parts_));
    Json request = agent->read_request();
    answer(request, kOtherKey);
    // The reply still reaches the caller. What the mismatch prevents is its effect on the store:
    // no part is written or removed and the lock stays.
    ASSERT_TRUE(outcome(mismatched));
    EXPECT_FALSE(parts_->part(kHelloKey));
    EXPECT_TRUE(parts_->part(kOtherKey));
    EXPECT_EQ(parts_->failures(), 5);

    // recover-vault asks for the enrolment: it goes through the lock and ends it.
    auto created = runtime_.spawn(enrolling_create(registry_, *parts_));
    request = agent->read_request();
    // This is a reference into `request`, so `request` must not be assigned again while `hello` is
    // in use.
    const Json& hello = request["hello"];
    EXPECT_EQ(hello["enrol"], true);
    // An enrolment chooses a PIN instead of checking one, so nothing is reserved and the lock does
    // not stand in the way.
    EXPECT_FALSE(hello.contains("tries"));
    EXPECT_FALSE(hello.contains("left"));
    // The part's bytes are made on this side and travel with the request. The agent's reply gives
    // back the key's name, which decides the file they are stored under.
    const auto new_part = ct::base::base64url_decode(hello["new_part"].get<std::string>());
    ASSERT_TRUE(new_part);
    ASSERT_EQ(new_part->size(), 32u);
    answer(request, kHelloKey);
    ASSERT_TRUE(outcome(created));

    const auto stored = parts_->part(kHelloKey);
    ASSERT_TRUE(stored);
    // The stored bytes have to be the ones sent with the second request; a part offered with the
    // mismatched first one must not be the one kept.
    EXPECT_EQ(std::vector<std::uint8_t>(stored->span().begin(), stored->span().end()), *new_part);
    EXPECT_FALSE(parts_->part(kOtherKey));  // every other part is gone
    EXPECT_EQ(parts_->failures(), 0);
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits, so any
    // extra mode bit would fail the comparison.
    EXPECT_EQ(ct::test::mode_of(dir() / kHelloKey).mode & 07777, 0600u);
    EXPECT_EQ(ct::test::mode_of(dir()).mode & 07777, 0700u);
}

TEST_F(HelloPartsTest, TheFirstKeyEnrolsWithoutAnyHeldPart) {
    put_count("5");  // a count file alone is no key
    auto agent = connect();
    // Unlike enrolling_create, this call does not ask for an enrolment. It becomes one because
    // there is neither a vault file nor a part on disk, and the count of 5 does not block it.
    auto created = runtime_.spawn(agent_enclave_create(registry_, kUserHelloParts, "Set up"));
    Json request = agent->read_request();
    EXPECT_EQ(request["hello"]["enrol"], true);
    EXPECT_EQ(request["hello"]["parts"], Json::object());
    EXPECT_FALSE(request["hello"].contains("tries"));
    const std::string payload = std::string(32, 'k') + parts_metadata_text(metadata_for(kHelloKey));
    agent->write("{\"hello\":{\"created\":\"" + kHelloKey + "\",\"enrolled\":true,\"verified\":true,\"wrong\":0},\"id\":" +
                 std::to_string(request["id"].get<std::uint64_t>()) + ",\"len\":" + std::to_string(payload.size()) +
                 ",\"ok\":true}\n" + payload);
    auto key = outcome(created);
    ASSERT_TRUE(key) << key.error().message;
    EXPECT_TRUE(parts_->part(kHelloKey));
    EXPECT_EQ(parts_->failures(), 0);
}

// Once the remote strong key exists, a vault of another provider names no Hello key; a create
// there must still type the owner's PIN, because an enrolment would delete the strong key's part.
TEST_F(HelloPartsTest, ACreateBesideAnotherKeysPartVerifiesThePin) {
    using namespace ct::vault::testing;
    const std::string strong = "corsanth.remote.strong.0123456789abcdef0123456789abcdef";
    // The vault is readable and names no Hello key, so the strong key's part is the one sign that
    // a PIN already exists.
    write_sealed_vault(scratch_.path(), vault::VaultData{}, 0x42, valid_metadata(vault::KeyProvider::software_key));
    put_part(strong, 's');
    // One earlier failure makes the numbers below: 5 - 1 = 4 entries left, 3 tries granted, and 1
    // + 3 = 4 recorded while the agent asks.
    put_count("1");
    auto agent = connect();
    Json verifier = Json::object();
    verifier[strong.c_str()] = ct::base::base64url_encode(std::vector<std::uint8_t>(32, 's'));

    auto wrong = runtime_.spawn(agent_enclave_create(registry_, kUserHelloParts, "Set up"));
    Json request = agent->read_request();
    EXPECT_EQ(request["hello"]["enrol"], false);
    EXPECT_EQ(request["hello"]["parts"], verifier);
    EXPECT_EQ(request["hello"]["tries"], 3);
    EXPECT_EQ(request["hello"]["left"], 4);
    EXPECT_EQ(parts_->failures(), 4);
    // Two wrong PINs spend two tries, whatever the agent claims about an enrolment.
    agent->write(reply_line(request, ",\"error\":\"wrong PIN\",\"hello\":{\"enrolled\":true,\"verified\":false,\"wrong\":2},\"ok\":false"));
    EXPECT_FALSE(outcome(wrong));
    // The reservation is settled to 1 + 2 = 3. The request had "enrol" false, so the claimed
    // enrolment neither clears the count nor removes the strong key's part.
    EXPECT_EQ(parts_->failures(), 3);
    EXPECT_TRUE(parts_->part(strong));

    // Verified: the new key's part joins the strong key's; nothing is deleted.
    auto right = runtime_.spawn(agent_enclave_create(registry_, kUserHelloParts, "Set up"));
    request = agent->read_request();
    EXPECT_EQ(request["hello"]["enrol"], false);
    EXPECT_EQ(request["hello"]["parts"], verifier);
    EXPECT_EQ(request["hello"]["left"], 2);
    const std::string payload = std::string(32, 'k') + parts_metadata_text(metadata_for(kHelloKey));
    agent->write("{\"hello\":{\"created\":\"" + kHelloKey + "\",\"enrolled\":false,\"verified\":true,\"wrong\":0},\"id\":" +
                 std::to_string(request["id"].get<std::uint64_t>()) + ",\"len\":" + std::to_string(payload.size()) +
                 ",\"ok\":true}\n" + payload);
    ASSERT_TRUE(outcome(right));
    EXPECT_TRUE(parts_->part(kHelloKey));
    // This is where a verified create differs from an enrolment, which removes the parts of the
    // other keys.
    EXPECT_TRUE(parts_->part(strong));
}

TEST_F(HelloPartsTest, TheVaultsCurrentKeyComesFromTheSealedVaultFile) {
    using namespace ct::vault::testing;
    const std::string new_key = "corsanth.vault.00000000000000000000000000000001";
    vault::MasterKeyMetadata hello_vault = valid_metadata(vault::KeyProvider::windows_hello);
    // The Hello provider with this metadata makes kHelloKey the vault's current key; the store
    // learns that from the file and not from the requests.
    hello_vault.enclave = metadata_for(kHelloKey);
    write_sealed_vault(scratch_.path(), vault::VaultData{}, 0x42, hello_vault);
    put_part(kHelloKey, 'a');
    put_part(kOtherKey, 'b');
    auto agent = connect();
    Json held = Json::object();
    held[kHelloKey.c_str()] = ct::base::base64url_encode(std::vector<std::uint8_t>(32, 'a'));
    // A shared report of a correct PIN. It starts with a comma so that it can follow the id in
    // reply_line.
    const std::string verified = ",\"hello\":{\"enrolled\":false,\"verified\":true,\"wrong\":0}";

    // The owner's dialogs carry the part of the key that seals the vault, and only that one.
    auto authenticated = runtime_.spawn(agent_authenticate(registry_, kUserHelloParts, "r"));
    Json request = agent->read_request();
    EXPECT_EQ(request["hello"]["parts"], held);
    agent->write(reply_line(request, verified + ",\"outcome\":\"approved\""));
    EXPECT_TRUE(outcome(authenticated).ok());
    auto confirmed = runtime_.spawn(agent_confirm(registry_, kUserHelloParts, "m", "OK"));
    request = agent->read_request();
    EXPECT_EQ(request["hello"]["parts"], held);
    agent->write(reply_line(request, verified + ",\"confirmed\":true"));
    EXPECT_TRUE(confirmed_yes(outcome(confirmed)));

    // A create verifies the PIN against that key; the verified report stores the new key's part
    // and keeps the others.
    auto created = runtime_.spawn(agent_enclave_create(registry_, kUserHelloParts, "Rotate"));
    request = agent->read_request();
    EXPECT_EQ(request["hello"]["parts"], held);
    EXPECT_EQ(request["hello"]["enrol"], false);
    EXPECT_EQ(request["hello"]["tries"], 3);
    const auto new_part = ct::base::base64url_decode(request["hello"]["new_part"].get<std::string>());
    ASSERT_TRUE(new_part);
    const std::string payload = std::string(32, 'k') + parts_metadata_text(metadata_for(new_key));
    agent->write("{\"hello\":{\"created\":\"" + new_key + "\",\"enrolled\":false,\"verified\":true,\"wrong\":0},\"id\":" +
                 std::to_string(request["id"].get<std::uint64_t>()) + ",\"len\":" + std::to_string(payload.size()) +
                 ",\"ok\":true}\n" + payload);
    ASSERT_TRUE(outcome(created));
    const auto stored = parts_->part(new_key);
    ASSERT_TRUE(stored);
    // As with an enrolment, what gets stored is the part that went out with the request.
    EXPECT_EQ(std::vector<std::uint8_t>(stored->span().begin(), stored->span().end()), *new_part);
    EXPECT_TRUE(parts_->part(kHelloKey));
    EXPECT_TRUE(parts_->part(kOtherKey));
    EXPECT_EQ(parts_->failures(), 0);

    // Without the part of the vault's key another held key verifies the PIN.
    std::filesystem::remove(dir() / kHelloKey);
    std::filesystem::remove(dir() / new_key);
    auto other = runtime_.spawn(agent_enclave_create(registry_, kUserHelloParts, "Check"));
    request = agent->read_request();
    EXPECT_EQ(request["hello"]["enrol"], false);
    Json other_part = Json::object();
    // With the current key's part removed, the remaining one takes its place as verifier, so
    // losing a file does not open the way to choosing a new PIN.
    other_part[kOtherKey.c_str()] = ct::base::base64url_encode(std::vector<std::uint8_t>(32, 'b'));
    EXPECT_EQ(request["hello"]["parts"], other_part);
    // Cancelling with no wrong entry gives all the reserved tries back, which is why the next
    // create is granted 3 again.
    agent->write(reply_line(request, ",\"error\":\"cancelled\",\"hello\":{\"enrolled\":false,\"verified\":false,\"wrong\":0},\"ok\":false"));
    EXPECT_FALSE(outcome(other));
    // A part file that cannot be used still shows that a PIN was set: the create carries no
    // verifier and is no enrolment; only recover-vault, after the recovery passphrase, may
    // choose a new PIN.
    ct::test::write_text(dir() / kOtherKey, "short", 0600);
    auto unverified = runtime_.spawn(agent_enclave_create(registry_, kUserHelloParts, "Check"));
    request = agent->read_request();
    EXPECT_EQ(request["hello"]["enrol"], false);
    EXPECT_EQ(request["hello"]["parts"], Json::object());
    EXPECT_EQ(request["hello"]["tries"], 3);
    agent->write(reply_line(request, ",\"error\":\"missing\",\"hello\":{\"enrolled\":false,\"verified\":false,\"wrong\":0},\"ok\":false"));
    EXPECT_FALSE(outcome(unverified));
    EXPECT_EQ(parts_->failures(), 0);
    // The unusable file has to stay: removing it would erase the sign that a PIN was set.
    EXPECT_TRUE(std::filesystem::exists(dir() / kOtherKey));
    // No part at all while the vault names its Hello key: still no enrolment.
    std::filesystem::remove(dir() / kOtherKey);
    auto gone = runtime_.spawn(agent_enclave_create(registry_, kUserHelloParts, "Check"));
    request = agent->read_request();
    EXPECT_EQ(request["hello"]["enrol"], false);
    EXPECT_EQ(request["hello"]["parts"], Json::object());
    agent->write(reply_line(request, ",\"error\":\"missing\",\"hello\":{\"enrolled\":false,\"verified\":false,\"wrong\":0},\"ok\":false"));
    EXPECT_FALSE(outcome(gone));
    // An unreadable vault file is never taken for a vault without a Hello key.
    ct::test::write_text(scratch_.path() / "vault.enc", "{not json", 0600);
    // No part file is left at this point, so the unreadable vault is the one thing that keeps this
    // create from becoming an enrolment.
    auto unreadable = runtime_.spawn(agent_enclave_create(registry_, kUserHelloParts, "Check"));
    request = agent->read_request();
    EXPECT_EQ(request["hello"]["enrol"], false);
    agent->write(reply_line(request, ",\"error\":\"missing\",\"hello\":{\"enrolled\":false,\"verified\":false,\"wrong\":0},\"ok\":false"));
    EXPECT_FALSE(outcome(unreadable));
    // A create the caller marks as an enrolment (recover-vault) still enrols.
    auto asked = runtime_.spawn(enrolling_create(registry_, *parts_));
    request = agent->read_request();
    EXPECT_EQ(request["hello"]["enrol"], true);
    // The agent sends no `hello` here at all, and the caller still gets its reply.
    agent->write(reply_line(request, ",\"error\":\"cancelled\",\"ok\":false"));
    EXPECT_TRUE(outcome(asked));

    // A vault sealed by another provider names no Hello key.
    write_sealed_vault(scratch_.path(), vault::VaultData{}, 0x42, valid_metadata(vault::KeyProvider::software_key));
    put_part(kHelloKey, 'a');
    auto plain = runtime_.spawn(agent_confirm(registry_, kUserHelloParts, "m", "OK"));
    request = agent->read_request();
    // The part of kHelloKey is on disk but is not sent. A create falls back on another held key to
    // verify the PIN; a confirm uses the vault's current key or nothing.
    EXPECT_EQ(request["hello"]["parts"], Json::object());
    agent->write(reply_line(request, verified + ",\"confirmed\":true"));
    EXPECT_TRUE(confirmed_yes(outcome(plain)));
}

TEST_F(HelloPartsTest, OnlyTheHelperAttachesPartsAndRepliesLoseTheReport) {
    put_part(kHelloKey, 'a');
    auto agent = connect();
    // A caller's `hello` (the control command relays one from the command line) is replaced.
    Json planted = Json::parse(R"({"op":"enclave","operation":"derive","hello":{"parts":{"x":"AAAA"},"tries":3}})");
    planted["metadata"] = Json::parse(parts_metadata_text(metadata_for(kHelloKey)));
    auto connection = registry_.find_agent_connection(kUserHelloParts);
    ASSERT_TRUE(connection);
    auto sent = runtime_.spawn(send_with_pin(*parts_, *connection, ct::base::json::JsonBox(planted), 10s));
    Json request = agent->read_request();
    // The planted object is dropped as a whole, not merged: its part "x" is gone and the part for
    // the key in the metadata stands in its place.
    EXPECT_FALSE(request["hello"]["parts"].contains("x"));
    EXPECT_TRUE(request["hello"]["parts"].contains(kHelloKey.c_str()));
    agent->write(reply_line(request, ",\"error\":\"no\",\"hello\":{\"enrolled\":false,\"verified\":false,\"wrong\":1},\"ok\":false"));
    auto reply = outcome(sent);
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->reply->contains("hello"));
    // The one wrong entry is counted although the request failed, and the report is taken out of
    // the reply after it has settled the count.
    EXPECT_EQ(parts_->failures(), 1);

    // A request that never asks for the PIN goes as it is; its reply loses `hello` too.
    auto plain = runtime_.spawn(send_with_pin(*parts_, *connection, ct::base::json::JsonBox(Json::parse(R"({"op":"remote_wake"})")), 10s));
    request = agent->read_request();
    EXPECT_FALSE(request.contains("hello"));
    // The reply carries an empty `hello` although the request had none, so removing it must not
    // depend on whether a PIN was asked for.
    agent->write(reply_line(request, ",\"hello\":{},\"ok\":true"));
    reply = outcome(plain);
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->reply->contains("hello"));
}

TEST(HelloReport, MembersAreTypeCheckedAndBounded) {
    // `wrong` must be an integer from 0 to the tries granted, so 1.0 is refused for its type and
    // -1 for its range. `enrolled` may not be left out, while `created` may; if it is present it
    // must be a well-formed key name.
    struct Case {
        const char* hello;
        bool read;
    } cases[] = {
        {R"({"enrolled":false,"verified":true,"wrong":0})", true},
        {R"({"enrolled":false,"verified":false,"wrong":3})", true},
        {R"({"enrolled":false,"verified":false,"wrong":4})", false},
        {R"({"enrolled":false,"verified":false,"wrong":-1})", false},
        {R"({"enrolled":false,"verified":false,"wrong":1.0})", false},
        {R"({"enrolled":"no","verified":false,"wrong":0})", false},
        {R"({"verified":false,"wrong":0})", false},
        {R"({"created":"corsanth.vault.0123456789abcdef0123456789abcdef","enrolled":true,"verified":true,"wrong":0})", true},
        {R"({"created":"corsanth.vault.0123","enrolled":true,"verified":true,"wrong":0})", false},
        {R"({"created":5,"enrolled":true,"verified":true,"wrong":0})", false},
        {R"([])", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hello);
        Json reply = Json::object();
        reply["hello"] = Json::parse(c.hello);
        // The second argument is the number of tries granted. With 3, a report of 3 wrong entries
        // is read and one of 4 is treated as no report.
        EXPECT_EQ(read_hello_report(reply, 3).has_value(), c.read);
    }
}

}  // namespace
}  // namespace ct::platform
