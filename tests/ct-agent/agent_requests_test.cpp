// The agent's confirm, authenticate and enclave handlers, called directly, with the scripted
// dialogs of a staged root and a Hello store under a temporary home. The dialogs of each case
// run in a child, since a process reads the dialog script once.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "ct-agent/agent_requests.hpp"
#include "ct-agent/hello_operations.hpp"
#include "ct-base/base64.hpp"
#include "ct-base/json_strict.hpp"
#include "ct-i18n/language.hpp"
#include "hello_fixture.hpp"
#include "support/json_text.hpp"

namespace ct::agent {
namespace {

using base::json::Json;
using ct::test::parsed;
using ct::test::compact;

// The reply line, and after " + " the payload's length when there is one.
std::string run(const platform::os::HelloStore* store, const Json& request,
                const std::optional<vault::EnclaveMetadata>& vault_key = std::nullopt,
                RequestOutcome* kept = nullptr) {
    // A null store is passed on as it is, which lets a test play a session without one.
    RequestOutcome outcome = handle_agent_request(store, request, vault_key);
    std::string line = compact(*outcome.reply);
    if (outcome.payload)
        line += " + " + std::to_string(outcome.payload->size());
    // The outcome is moved out only after the line has been built from it. A caller that needs the
    // payload or the new vault key passes `kept`; otherwise both are dropped here.
    if (kept)
        *kept = std::move(outcome);
    return line;
}

// The same text serves two purposes: it is what follows the key in a payload, and what a derive
// request carries as its `metadata`.
std::string metadata_text(const vault::EnclaveMetadata& m) {
    return base::json::to_std(base::json::write_compact(vault::enclave_metadata_to_json(m)));
}

// The first key's enrolment ("Set up the vault", id 1) with a fresh part: the reply line, and
// the outcome and the part in `created` and `enrol`.
std::string enrol_first_key(const platform::os::HelloStore& store, RequestOutcome& created, test::HelloMember& enrol) {
    // The part stays in the caller's `enrol`. Later requests must present the same part under the
    // name of the created key, or the key cannot be used.
    enrol.new_part = test::new_part();
    // Marks the creation as the first one, where a PIN is chosen. Without it the PIN has to be
    // verified with an existing key.
    enrol.enrol = true;
    Json create = parsed(R"({"id":1,"op":"enclave","operation":"create","reason":"Set up the vault"})");
    create["hello"] = enrol.json();
    return run(&store, create, std::nullopt, &created);
}

class AgentRequests : public test::HelloStoreTest {};

TEST_F(AgentRequests, ReadsStrictlyAndAnswersWithoutAKey) {
    // Only two answers for many requests: all but the last two are settled before any window
    // opens.
    script("prompt cancel\nprompt cancel\n");
    const std::string out = in_child([&] {
        // The expected replies are compared as English text, so the language must not depend on
        // the machine.
        i18n::set_language("en");
        const auto s = store();
        std::string lines;
        const auto confirm = [](std::string message) {
            Json r = Json::object();
            r["id"] = 3;
            r["op"] = "confirm";
            r["message"] = base::json::String(message);
            r["ok_label"] = "Allow";
            return r;
        };
        // 32768 characters are accepted as text, so this is refused only for lack of a key, with
        // "confirmed":false. One character more makes the text itself invalid and gives an error
        // instead.
        lines += run(&s, confirm(std::string(32768, 'm'))) + "\n";
        lines += run(&s, confirm(std::string(32769, 'm'))) + "\n";
        // A NUL character makes the reason invalid. The line break in the next request is allowed,
        // so that one gets as far as the missing key and is denied.
        Json nul = parsed(R"({"id":4,"op":"authenticate","reason":"a\u0000b"})");
        lines += run(&s, nul) + "\n";
        lines += run(&s, parsed(R"({"id":4,"op":"authenticate","reason":"a\nb","cancel":""})")) + "\n";
        lines += run(&s, parsed(R"({"id":5,"op":"confirmed","message":"m","ok_label":"o"})")) + "\n";
        // Known operation and valid reason, but `input_len` has no place in it, so the whole
        // request is refused.
        lines += run(&s, parsed(R"({"id":5,"op":"authenticate","reason":"r","input_len":3})")) + "\n";
        lines += run(&s, parsed(R"({"id":"7","op":"confirm","message":"m","ok_label":"o"})")) + "\n";
        lines += run(&s, parsed(R"({"id":7,"op":"nothing"})")) + "\n";
        // A creation must not name an existing key, so the `metadata` member alone makes it
        // invalid.
        lines += run(&s, parsed(R"({"id":8,"op":"enclave","operation":"create","reason":"r",)"
                                R"("metadata":{"version":2,"key_blob":"","peer_public_key":""}})")) + "\n";
        // Operation names are matched with their case, so "Create" is unknown.
        lines += run(&s, parsed(R"({"id":8,"op":"enclave","operation":"Create","reason":"r"})")) + "\n";
        // The store is null, yet the error is about the record: the metadata is checked before the
        // store is needed. The valid create below gets past the checks and then reports that no
        // prompt can be shown.
        lines += run(nullptr, parsed(R"({"id":9,"op":"enclave","operation":"derive","reason":"r",)"
                                     R"("metadata":{"version":2,"key_blob":"e30=","peer_public_key":"AA=="}})")) + "\n";
        lines += run(nullptr, parsed(R"({"id":9,"op":"enclave","operation":"create","reason":"r"})")) + "\n";
        // Cancel in the pre-prompt, with the helper's `hello` member: the report says nothing typed.
        test::HelloMember hello;
        hello.new_part = test::new_part();
        hello.enrol = true;
        Json create = parsed(R"({"id":10,"op":"enclave","operation":"create","reason":"Set up"})");
        create["hello"] = hello.json();
        lines += run(&s, create) + "\n";
        // An empty record is enough here. The owner cancels the question before the key would be
        // used, so its contents do not matter.
        const vault::EnclaveMetadata some_key{2, "", ""};
        Json authenticate = parsed(R"({"id":11,"op":"authenticate","reason":"Let it in"})");
        authenticate["hello"] = test::HelloMember{}.json();
        lines += run(&s, authenticate, some_key) + "\n";
        return lines;
    });
    // One line for each call, in the order of the calls. The `hello` report appears only in the
    // last two, whose requests carried a `hello` member.
    EXPECT_EQ(out,
              "{\"confirmed\":false,\"id\":3}\n"
              "{\"error\":\"invalid confirmation text\",\"id\":3,\"ok\":false}\n"
              "{\"error\":\"invalid authentication text\",\"id\":4,\"ok\":false}\n"
              "{\"id\":4,\"outcome\":\"denied\"}\n"
              "{\"error\":\"invalid agent request\",\"id\":5,\"ok\":false}\n"
              "{\"error\":\"invalid agent request\",\"id\":5,\"ok\":false}\n"
              "{\"error\":\"invalid agent request\",\"id\":0,\"ok\":false}\n"
              "{\"error\":\"invalid agent request\",\"id\":7,\"ok\":false}\n"
              "{\"error\":\"invalid hardware operation\",\"id\":8,\"ok\":false}\n"
              "{\"error\":\"invalid hardware operation\",\"id\":8,\"ok\":false}\n"
              "{\"error\":\"invalid Corsanth Hello metadata\",\"id\":9,\"ok\":false}\n"
              "{\"error\":\"The Corsanth Hello PIN prompt cannot be shown in this session (no display, or ct-pin-prompt is missing); file keys are disabled\",\"id\":9,"
              "\"ok\":false}\n"
              "{\"error\":\"Corsanth Hello cancelled\",\"hello\":{\"enrolled\":false,\"verified\":false,\"wrong\":0},"
              "\"id\":10,\"ok\":false}\n"
              "{\"hello\":{\"enrolled\":false,\"verified\":false,\"wrong\":0},\"id\":11,\"outcome\":\"denied\"}\n");
    const std::string shown = transcript();
    EXPECT_NE(shown.find("prompt: Corsanth | Set up | Use Corsanth Hello | Cancel"), std::string::npos) << shown;
    EXPECT_NE(shown.find("prompt: Corsanth | Let it in | Verify and allow | Cancel"), std::string::npos) << shown;
    // Cancelling the first question ends the request, so the PIN window never opened.
    EXPECT_TRUE(pin_lines().empty()) << shown;
}

TEST_F(AgentRequests, CreatesDerivesAndProvesPresence) {
    // The dialogs take these lines in order, so the requests below must keep to the same order.
    // The second key's PIN is first typed wrong and then right. The last three requests get a
    // question but no PIN line, because they fail before one is typed.
    script("prompt first\npin 123456 123456\n"  // enrolment
           "prompt first\npin 123456\n"         // confirm
           "prompt first\npin 123456\n"         // derive
           "prompt first\npin 000000 123456\n"  // a second key, the PIN verified with the first
           "prompt first\npin 123456\n"         // derive with the second key
           "pin 999999 999999\n"                // another key under the first key's name
           "prompt first\n"                     // the first key replaced
           "prompt first\n"                     // the first key deleted
           "prompt first\n");                   // a create without the verifier's part
    const std::string out = in_child([&] {
        i18n::set_language("en");
        const auto s = store();
        std::string lines;
        test::HelloMember enrol;
        RequestOutcome created;
        const std::string reply = enrol_first_key(s, created, enrol);
        // The child reports through the text it returns. After a failed step it returns the reply
        // at once, which shows the cause and avoids reading an empty optional below.
        if (!created.vault_key || !created.payload)
            return "create failed: " + reply;
        const vault::EnclaveMetadata first = *created.vault_key;
        const auto hello = vault::read_hello_key_metadata(first);
        const std::string name = hello->metadata.key_name;
        const std::string text = metadata_text(first);
        // The payload is the 32-byte key followed by the record's text, so a record of 200
        // characters gives a length of 232. The key name differs from run to run, so the reply is
        // compared here and only a fixed word goes into the output.
        lines += std::string(reply == "{\"hello\":{\"created\":\"" + name +
                                          "\",\"enrolled\":true,\"verified\":true,\"wrong\":0},\"id\":1,\"len\":" +
                                          std::to_string(32 + text.size()) + ",\"ok\":true} + " +
                                          std::to_string(32 + text.size())
                                 ? "created"
                                 : "unexpected: " + reply) +
                 "\n";
        lines += "version " + std::to_string(first.version) + ", tpm_backed " +
                 (hello->metadata.tpm_backed ? "set" : "null") + "\n";
        const bool payload_tail =
            created.payload->view().substr(32) == std::string_view(text);
        lines += std::string(payload_tail ? "payload holds the record" : "payload differs") + "\n";
        // The key proper is the first 32 bytes. It is kept so that the later derive can be
        // compared with it.
        const base::SecretBuffer master(created.payload->span().subspan(0, 32));

        test::HelloMember use;
        // For use, the part is filed under the key's name. There is no new part and no enrol flag,
        // since nothing is created.
        use.parts[name] = *enrol.new_part;
        Json confirm = parsed(R"({"id":2,"op":"confirm","message":"Release \"ci\" to the build","ok_label":"Allow"})");
        confirm["hello"] = use.json();
        // A confirmation takes its key from the argument that the loop would pass, not from the
        // request.
        lines += run(&s, confirm, first) + "\n";

        Json derive = parsed(R"({"id":3,"op":"enclave","operation":"derive","reason":"Unlock"})");
        // A derive brings its key's record in the request itself, so the calls below pass nullopt
        // for the remembered key.
        derive["metadata"] = parsed(text);
        derive["hello"] = use.json();
        RequestOutcome derived;
        run(&s, derive, std::nullopt, &derived);
        lines += std::string(derived.payload && derived.payload->view().substr(32) == std::string_view(text) &&
                                     base::SecretBuffer(derived.payload->span().subspan(0, 32)) == master
                                 ? "derive gives the same key and record"
                                 : "derive differs: " + compact(*derived.reply)) +
                 "\n";

        // A creation that is not an enrolment verifies the PIN with the current key.
        test::HelloMember verify = use;
        // Keeps the first key's part, which the verification needs, and adds a fresh part for the
        // key being created.
        verify.new_part = test::new_part();
        Json second_create = parsed(R"({"id":4,"op":"enclave","operation":"create","reason":"Replace the key"})");
        second_create["hello"] = verify.json();
        RequestOutcome second;
        const std::string second_reply = run(&s, second_create, std::nullopt, &second);
        if (!second.vault_key)
            return lines + "second create failed: " + second_reply;
        const std::string second_name = vault::read_hello_key_metadata(*second.vault_key)->metadata.key_name;
        const Json report = (*second.reply)["hello"];
        // The report also holds the new key's name, which varies. The fixed members and the name
        // are therefore looked for separately.
        lines += compact(report).find("\"enrolled\":false,\"verified\":true,\"wrong\":1") != std::string::npos &&
                         compact(report).find(second_name) != std::string::npos
                     ? "second key verified with one wrong entry\n"
                     : "second report: " + compact(report) + "\n";
        test::HelloMember use_second;
        // The second key belongs to the part offered when it was created, not to the first key's
        // part.
        use_second.parts[second_name] = *verify.new_part;
        Json derive_second = parsed(R"({"id":5,"op":"enclave","operation":"derive","reason":"Unlock"})");
        derive_second["metadata"] = parsed(metadata_text(*second.vault_key));
        derive_second["hello"] = use_second.json();
        RequestOutcome second_derived;
        run(&s, derive_second, std::nullopt, &second_derived);
        lines += std::string(second_derived.payload &&
                                     base::SecretBuffer(second_derived.payload->span().subspan(0, 32)) ==
                                         base::SecretBuffer(second.payload->span().subspan(0, 32))
                                 ? "the second key opens with the same PIN"
                                 : "second derive: " + compact(*second_derived.reply)) +
                 "\n";

        // The first key's file replaced by the second key's content under the first name.
        std::filesystem::rename(store_dir() / name, home_->path() / "kept");
        {
            // A second store in its own directory makes a different key under the same name, with
            // another part and another PIN.
            const platform::os::HelloStore other(home_->path() / "other", ::geteuid());
            platform::os::HelloPinTally ignored;
            const platform::os::HelloPinUse pin{"Replace", 0, 0, std::chrono::steady_clock::now() + std::chrono::seconds(20)};
            if (!other.create(name, test::new_part(), std::nullopt, pin, ignored))
                return lines + "no replacement key\n";
            // copy_file without options fails when the target exists, which is why the first key's
            // file was moved away beforehand.
            std::filesystem::copy_file(home_->path() / "other" / name, store_dir() / name);
        }
        // The name fits but the key behind it is not the recorded one. That is told apart from a
        // missing key, which the next call reports once the file is gone.
        lines += run(&s, derive, std::nullopt) + "\n";
        std::filesystem::remove(store_dir() / name);
        lines += run(&s, derive, std::nullopt) + "\n";

        // Without the vault key's part the PIN cannot be verified, and no new one is chosen.
        test::HelloMember unverified;
        // A new part, but neither the enrol flag nor a part for an existing key.
        unverified.new_part = test::new_part();
        Json unverified_create = parsed(R"({"id":6,"op":"enclave","operation":"create","reason":"Check"})");
        unverified_create["hello"] = unverified.json();
        lines += run(&s, unverified_create, std::nullopt) + "\n";
        return lines;
    });
    EXPECT_EQ(out,
              "created\n"
              "version 2, tpm_backed null\n"
              "payload holds the record\n"
              "{\"confirmed\":true,\"hello\":{\"enrolled\":false,\"verified\":true,\"wrong\":0},\"id\":2}\n"
              "derive gives the same key and record\n"
              "second key verified with one wrong entry\n"
              "the second key opens with the same PIN\n"
              "{\"error\":\"Corsanth Hello failed: Hello key was replaced; use recover-vault; no file-key "
              "fallback\",\"hello\":{\"enrolled\":false,\"verified\":false,\"wrong\":0},\"id\":3,\"ok\":false}\n"
              "{\"error\":\"Corsanth Hello failed: key missing or unavailable; use recover-vault; no file-key "
              "fallback\",\"hello\":{\"enrolled\":false,\"verified\":false,\"wrong\":0},\"id\":3,\"ok\":false}\n"
              "{\"error\":\"Corsanth Hello failed: key missing or unavailable; use recover-vault; no file-key "
              "fallback\",\"hello\":{\"enrolled\":false,\"verified\":false,\"wrong\":0},\"id\":6,\"ok\":false}\n");
    // Read after the child has ended, when its dialogs are complete. The quotes around ci reach
    // the window unescaped.
    const std::string shown = transcript();
    EXPECT_NE(shown.find("pin: Corsanth Hello | verify | Release \"ci\" to the build |"), std::string::npos) << shown;
}

// A window that could not be shown, or that nobody answered, is told apart from the owner's
// no: the helper must never report either as the owner's refusal.
TEST_F(AgentRequests, AnOwnerWhoWasNeverAskedOrNeverAnsweredIsNoRefusal) {
    // After the enrolment there is one entry for each ask() below, in the same order.
    script("prompt first\npin 123456 123456\n"  // enrolment
           "prompt fail\n"                      // confirm: the question could not be shown
           "prompt timeout\n"                   // authenticate: nobody answered the question
           "prompt first\nconfirm no\n"         // authenticate: the PIN window cannot be shown
           "prompt first\npin\n"                // confirm: nobody types the PIN
           "prompt timeout\n"                   // derive: nobody answered
           "prompt fail\n"                      // derive: could not be shown
           "prompt cancel\n");                  // authenticate: the owner's no
    const std::string out = in_child([&] {
        i18n::set_language("en");
        const auto s = store();
        test::HelloMember enrol;
        RequestOutcome created;
        const std::string reply = enrol_first_key(s, created, enrol);
        if (!created.vault_key)
            return "create failed: " + reply;
        const vault::EnclaveMetadata key = *created.vault_key;
        test::HelloMember use;
        use.parts[vault::read_hello_key_metadata(key)->metadata.key_name] = *enrol.new_part;
        // A derive names its key in the request and is asked without one; confirm and authenticate
        // need it as the argument. The hello report is removed, because only the kind of answer
        // matters here.
        const auto ask = [&](std::string request, bool with_key) {
            Json r = parsed(request);
            r["hello"] = use.json();
            Json reply = *handle_agent_request(&s, r, with_key ? std::optional(key) : std::nullopt).reply;
            reply.erase("hello");
            return compact(reply) + "\n";
        };
        const std::string confirm = R"({"id":2,"op":"confirm","message":"Delete it?","ok_label":"Delete"})";
        const std::string authenticate = R"({"id":3,"op":"authenticate","reason":"Let it in"})";
        // The record goes in as JSON, not as a quoted string, so its text can be joined in
        // directly.
        const std::string derive = R"({"id":4,"op":"enclave","operation":"derive","reason":"Unlock","metadata":)" +
                                   metadata_text(key) + "}";
        std::string lines;
        lines += ask(confirm, true);
        lines += ask(authenticate, true);
        // The same request as before, but now the owner agrees to the question and then the PIN
        // window fails. That too counts as a dialog that was not shown.
        lines += ask(authenticate, true);
        lines += ask(confirm, true);
        lines += ask(derive, false);
        lines += ask(derive, false);
        lines += ask(authenticate, true);
        return lines;
    });
    // Six replies carry an error and neither `confirmed` nor `outcome`, so they cannot be read as
    // a decision. Only the cancelled question at the end yields "denied".
    EXPECT_EQ(out,
              "{\"error\":\"owner dialog unavailable\",\"id\":2,\"ok\":false}\n"
              "{\"error\":\"Corsanth Hello timed out\",\"id\":3,\"ok\":false}\n"
              "{\"error\":\"owner dialog unavailable\",\"id\":3,\"ok\":false}\n"
              "{\"error\":\"Corsanth Hello timed out\",\"id\":2,\"ok\":false}\n"
              "{\"error\":\"Corsanth Hello timed out\",\"id\":4,\"ok\":false}\n"
              "{\"error\":\"owner dialog unavailable\",\"id\":4,\"ok\":false}\n"
              "{\"id\":3,\"outcome\":\"denied\"}\n");
}

}  // namespace
}  // namespace ct::agent
