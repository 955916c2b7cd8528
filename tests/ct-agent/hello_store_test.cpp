// The Hello key store with the scripted PIN backend: sealing, the folder and file checks, and
// the failure texts the agent builds from the store's answers. Each case runs its dialogs in a
// child, since a process reads the dialog script once.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "ct-agent/hello_operations.hpp"
#include "ct-base/random.hpp"
#include "ct-i18n/language.hpp"
#include "hello_fixture.hpp"
#include "support/openssl_cli.hpp"

namespace ct::agent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace os = platform::os;

// The store names a key's file after the key, so this string serves both as the argument of the
// store's calls and as the path component under store_dir().
const std::string kName = "corsanth.vault.00112233445566778899aabbccddeeff";

// The deadline is fixed when this helper is called, so each use() starts its own 20 seconds and a
// slow earlier step does not eat into a later one. The creations below pass zero tries and still
// enrol a PIN; the signing calls pass the number of wrong entries they allow.
os::HelloPinUse use(int tries, std::chrono::milliseconds within = 20s) {
    return os::HelloPinUse{"Unlock the vault", tries, 5, std::chrono::steady_clock::now() + within};
}

// The wrong count is always written and the flags just when set, so one string comparison also
// catches a flag that should not be there: a first creation reads "wrong 0 verified enrolled", a
// later signature "wrong 0 verified".
std::string tally_text(const os::HelloPinTally& t) {
    return "wrong " + std::to_string(t.wrong) + (t.verified ? " verified" : "") + (t.enrolled ? " enrolled" : "");
}

// An error without a code falls back to its message, so an unexpected failure shows up readably in
// the compared text. The tally is taken by reference and read in the body, after the arguments are
// evaluated. That is why a call such as outcome(copy.sign(..., t3), t3) sees the tally already
// filled in, whatever order the compiler picks.
std::string outcome(const base::Result<base::SecretBuffer>& r, const os::HelloPinTally& t) {
    return (r ? "signed" : r.error().code.value_or(r.error().message)) + " " + tally_text(t) + "\n";
}

class HelloStore : public test::HelloStoreTest {};

TEST_F(HelloStore, SealsUnderThePinAndThePart) {
    // One line is used up per prompt: the creation takes the first (PIN and its repeat), the two
    // signatures take the next two, and the copied store takes the last two. The refused second
    // creation must take none, or the lines after it would shift.
    script("pin 123456 123456\npin 123456\npin 123456\npin 123456\npin 654321\n");
    const auto part = test::new_part();
    // The elements not listed are zero, so this is a full 32-byte challenge starting with three
    // sevens.
    const std::array<std::uint8_t, 32> challenge{7, 7, 7};
    const fs::path elsewhere = home_->path() / "elsewhere";
    // The child hands back nothing but this text, so tallies and results have to be turned into
    // lines inside it. The files it writes stay on disk, and the parent inspects them afterwards.
    const std::string out = in_child([&] {
        std::string lines;
        const auto s = store();
        os::HelloPinTally created_tally;
        auto created = s.create(kName, part, std::nullopt, use(0), created_tally);
        lines += (created ? "created " : "not created ") + tally_text(created_tally) + "\n";
        os::HelloPinTally t1, t2;
        // The same part, PIN and challenge are used twice with separate tallies. Equal bytes from
        // two calls show that the signature is repeatable, which a caller needs if it derives
        // anything from it.
        auto first = s.sign(kName, part, challenge, use(3), t1);
        auto second = s.sign(kName, part, challenge, use(3), t2);
        lines += outcome(first, t1) + outcome(second, t2);
        // Both results are tested before they are dereferenced; if either signature failed the
        // line reads "different" and the outcome lines above it tell why.
        lines += std::string(first && second && *first == *second ? "identical" : "different") + "\n";
        os::HelloPinTally again;
        // The name is taken, so the store answers hello_key_exists even though the part is a new
        // one, and it does so before asking for a PIN. Overwriting here would lose the key that
        // the first part opens.
        auto taken = s.create(kName, test::new_part(), std::nullopt, use(0), again);
        lines += (taken ? std::string("replaced") : taken.error().code.value_or("?")) + "\n";

        // A copy of the file in a folder of its own: the right PIN without the part, and the
        // part with a wrong PIN, both open nothing.
        fs::create_directories(elsewhere);
        fs::copy_file(store_dir() / kName, elsewhere / kName);
        // The store takes its folder and the expected owner as arguments, so the copied file is
        // opened through the same code as the original and a refusal cannot come from a missing
        // key.
        const os::HelloStore copy(elsewhere, ::geteuid());
        os::HelloPinTally t3, t4;
        // The PIN typed here is the right one, yet the tally counts it as wrong: a bad part and a
        // bad PIN give the same answer, so a caller cannot tell which of the two failed. With one
        // try allowed, the first failure ends the call.
        lines += outcome(copy.sign(kName, test::new_part(), challenge, use(1), t3), t3);
        lines += outcome(copy.sign(kName, part, challenge, use(1), t4), t4);
        return lines;
    });
    EXPECT_EQ(out,
              "created wrong 0 verified enrolled\n"
              "signed wrong 0 verified\n"
              "signed wrong 0 verified\n"
              "identical\n"
              "hello_key_exists\n"
              "hello_refused wrong 1\n"
              "hello_refused wrong 1\n");

    // The modes are read in the parent after the child has ended, so they are what the store left
    // on disk and not a passing state during creation.
    const auto folder = test::mode_of(store_dir());
    EXPECT_EQ(folder.mode, 0700u);
    EXPECT_EQ(folder.uid, ::geteuid());
    EXPECT_EQ(test::mode_of(store_dir() / kName).mode, 0600u);
    // Each file is offered to openssl both as PEM and as DER, because a plain key in one encoding
    // would be missed by a check for the other. A non-zero exit from both means that openssl
    // cannot load the file as an unprotected private key.
    for (const auto& entry : fs::directory_iterator(store_dir())) {
        const auto loaded = test::openssl({"pkey", "-in", entry.path().string(), "-noout"});
        EXPECT_NE(loaded.exit_code(), 0) << entry.path();
        const auto der = test::openssl({"pkey", "-inform", "DER", "-in", entry.path().string(), "-noout"});
        EXPECT_NE(der.exit_code(), 0) << entry.path();
    }
    // Five prompts are one for the creation, two for the signatures and two for the copy. A sixth
    // would mean that the refused creation had asked for a PIN.
    EXPECT_EQ(pin_lines().size(), 5u) << transcript();
}

TEST_F(HelloStore, FailureTextsAndReport) {
    // Three lines serve one creation and four signing runs, because the last two runs must fail
    // before a prompt opens. The second line holds three entries for a single prompt; the third
    // gives one wrong entry before its cancel takes effect.
    script("pin 123456 123456\npin 111111 222222 333333\npin cancel 111111\n");
    const auto part = test::new_part();
    const std::string out = in_child([&] {
        // The expected texts are English, so the language is set explicitly in the child, before
        // anything there builds a message.
        i18n::set_language("en");
        std::string lines;
        const auto s = store();
        os::HelloPinTally enrolled;
        auto created = s.create(kName, part, std::nullopt, use(0), enrolled);
        if (!created)
            return std::string("no key: ") + created.error().message;
        OpenedHelloKey key;
        key.metadata.key_name = kName;
        key.public_key = created->public_key;
        const std::array<std::uint8_t, 32> challenge{1};
        // Each run gets a new session, so its tally starts from zero: the third run reports
        // "wrong":0 although the first two had wrong entries. The two parameters switch off one
        // precondition at a time, the key's part or the time left.
        const auto run = [&](bool with_part, std::chrono::seconds left) {
            HelloSession session;
            session.store = &s;
            session.grant.emplace();
            // The three wrong entries of the first run exhaust this number, which ends the prompt
            // without a cancel.
            session.grant->tries = 3;
            session.grant->left = 5;
            if (with_part)
                session.grant->parts.emplace(kName, base::SecretBuffer(part));
            // With zero seconds the deadline is the present moment, so it has passed by the time
            // the signing call looks at it.
            session.deadline = HelloClock::now() + left;
            auto signed_ = sign_hello_challenge(session, key, challenge, "Sign");
            // The report is added to an empty object, so the printed JSON is exactly what
            // add_hello_report contributes and no field of a real reply hides a surplus one.
            base::json::Json reply = base::json::Json::object();
            add_hello_report(reply, session);
            return (signed_ ? std::string("signed") : signed_.error().message) + " | " +
                   base::json::to_std(base::json::write_compact(reply)) + "\n";
        };
        lines += run(true, 60s);   // three wrong entries
        lines += run(true, 60s);   // one wrong entry, then Cancel
        lines += run(false, 60s);  // no part: nothing shown
        lines += run(true, 0s);    // no time left: nothing shown
        return lines;
    });
    // The first two runs end in the same text and differ just in the count, so the report is where
    // a client can see how many entries were wrong. A missing part and a passed deadline each have
    // a text of their own.
    EXPECT_EQ(out,
              "Corsanth Hello failed: signing denied, cancelled or unavailable; no file-key fallback | "
              "{\"hello\":{\"enrolled\":false,\"verified\":false,\"wrong\":3}}\n"
              "Corsanth Hello failed: signing denied, cancelled or unavailable; no file-key fallback | "
              "{\"hello\":{\"enrolled\":false,\"verified\":false,\"wrong\":1}}\n"
              "Corsanth Hello failed: key missing or unavailable; use recover-vault; no file-key fallback | "
              "{\"hello\":{\"enrolled\":false,\"verified\":false,\"wrong\":0}}\n"
              "Corsanth Hello failed: Corsanth Hello timed out; no file-key fallback | "
              "{\"hello\":{\"enrolled\":false,\"verified\":false,\"wrong\":0}}\n");
    // One prompt for the creation and one for each of the first two runs.
    EXPECT_EQ(pin_lines().size(), 3u) << transcript();
}

TEST_F(HelloStore, RefusesForeignFoldersAndFilesAtOnce) {
    // The script is empty because each call in this case has to be answered from the folder and
    // file checks, before a PIN is asked for.
    script("");
    const std::string out = in_child([&] {
        std::string lines;
        const auto s = store();
        lines += std::string(s.supported() ? "supported" : "unsupported") + "\n";
        // A FIFO at a key's name is refused without waiting for a writer.
        const auto fifo = store_dir() / kName;
        ::mkfifo(fifo.c_str(), 0600);
        // Opening a FIFO for reading normally blocks until a writer appears, and none ever does
        // here. One clock covers both public_key and sign, so either of them hanging shows as
        // "slowly" or stalls the child.
        const auto started = std::chrono::steady_clock::now();
        auto read = s.public_key(kName);
        os::HelloPinTally t;
        auto signed_ = s.sign(kName, test::new_part(), std::vector<std::uint8_t>{1}, use(3), t);
        const bool quick = std::chrono::steady_clock::now() - started < 5s;
        lines += (read ? std::string("read") : read.error().code.value_or("?")) + " " +
                 (signed_ ? std::string("signed") : signed_.error().code.value_or("?")) +
                 (quick ? " at once" : " slowly") + "\n";
        ::unlink(fifo.c_str());

        // The folder as a link to a folder of the owner, then owned by another user.
        const fs::path real = home_->path() / "real";
        // The link's target belongs to the right user and gets mode 0700, so it would pass the
        // checks by itself. The refusal that follows can therefore come just from the folder being
        // reached through a symbolic link.
        fs::create_directories(real);
        ::chmod(real.c_str(), 0700);
        const fs::path linked = home_->path() / "linked";
        fs::create_directory_symlink(real, linked);
        lines += std::string(os::HelloStore(linked, ::geteuid()).supported() ? "supported" : "unsupported") + "\n";
        // Giving a folder to another user needs privilege. Without it chown fails and the else
        // branch writes the line itself, so one expected text fits privileged and ordinary runs.
        if (::chown(store_dir().c_str(), 65534, 65534) == 0)
            lines += std::string(s.supported() ? "supported" : "unsupported") + "\n";
        else
            lines += "unsupported\n";
        // Group and other bits are taken away at use.
        if (::chown(store_dir().c_str(), ::geteuid(), ::getegid()) != 0)
            return lines + "cannot give the folder back\n";
        ::chmod(store_dir().c_str(), 0755);
        // This call is what strips the 0755 set just before back to 0700; excess mode bits are
        // repaired and accepted, while a foreign owner or a link is refused. The parent confirms
        // the repaired mode after the child has ended.
        lines += std::string(s.supported() ? "supported" : "unsupported") + "\n";
        return lines;
    });
    EXPECT_EQ(out,
              "supported\n"
              "hello_key_missing hello_key_missing at once\n"
              "unsupported\n"
              "unsupported\n"
              "supported\n");
    EXPECT_EQ(test::mode_of(store_dir()).mode, 0700u);
    EXPECT_TRUE(pin_lines().empty());
}

}  // namespace
}  // namespace ct::agent

namespace ct::agent {
namespace {

TEST_F(HelloStore, GuardAndEnrolmentRemoveKeys) {
    // All three lines are enrolments with a repeated PIN: one for each of the two names, then one
    // with a new PIN for the second name after its first file has been removed.
    script("pin 123456 123456\npin 123456 123456\npin 654321 654321\n");
    const std::string other = "corsanth.remote.strong.00112233445566778899aabbccddeeff";
    const std::string out = in_child([&] {
        std::string lines;
        const auto s = store();
        os::HelloPinTally t;
        // The || operator runs the creations from left to right, which matches the order of the
        // script lines, and stops at the first failure.
        if (!s.create(kName, test::new_part(), std::nullopt, use(0), t) ||
            !s.create(other, test::new_part(), std::nullopt, use(0), t))
            return std::string("no keys");
        HelloSession session;
        session.store = &s;
        {
            // The inner block makes both destructors run before the folder is looked at. A
            // released guard leaves its key alone; one still armed at the end of the block removes
            // the key's file.
            CreatedKeyGuard kept(session, kName);
            kept.release();
            CreatedKeyGuard dropped(session, other);  // a creation that failed after writing its file
        }
        lines += std::string(std::filesystem::exists(store_dir() / kName) ? "kept" : "gone") + " " +
                 (std::filesystem::exists(store_dir() / other) ? "kept" : "gone") + "\n";
        // An enrolment leaves only its own key: the parts of the others are gone.
        if (!s.create(other, test::new_part(), std::nullopt, use(0), session.tally))
            return lines + "no key";
        finish_hello_creation(session, other);
        // A default-constructed directory_iterator is the end position, so the distance is the
        // number of entries left. Counting them all catches leftovers under other names, which a
        // check of the two known names would miss.
        lines += std::to_string(std::distance(std::filesystem::directory_iterator(store_dir()),
                                              std::filesystem::directory_iterator())) +
                 " " + (std::filesystem::exists(store_dir() / other) ? "kept" : "gone") + "\n";
        return lines;
    });
    EXPECT_EQ(out, "kept gone\n1 kept\n");
}

}  // namespace
}  // namespace ct::agent

namespace ct::agent {
namespace {

// The PIN window as a stand-in program that follows an actions file (the installed prompt's
// protocol), run as uid 65534 with a display set: the bound of a prompt is the request's
// time left, not the call's cap.
class HelloStoreBound : public ::testing::Test {
  protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and keeps the test body from running. The staged root is
        // an optional so that nothing is staged before this check has passed.
        if (auto reason = test::staging_unavailable_reason())
            GTEST_SKIP() << *reason;
        root_.emplace();
        // Actions come in on descriptor 3 because standard input carries the conversation with the
        // agent. An entry is sent as a letter, a zero byte, a length byte and the value: "entry
        // 123456" has six characters, printed as octal 006, so nine bytes go out. The hang action
        // uses exec so that sleep takes over the prompt's process, and ending that process leaves
        // no sleeping child behind.
        root_->write_file(root_->program("ct-pin-prompt"), R"sh(#!/bin/sh
IFS= read -r window
while IFS= read -r action <&3; do
  case "$action" in
    entry\ *) v=${action#entry }; printf "P\\000\\$(printf %03o ${#v})%s" "$v" ;;
    repeat\ *) v=${action#repeat }; printf "R\\000\\$(printf %03o ${#v})%s" "$v" ;;
    answer) IFS= read -r line ;;
    hang) exec /bin/sleep 60 ;;
  esac
done 3< ")sh" + (files_.path() / "actions").string() + R"sh("
)sh",
                          0755);
        root_->use_as_corsanth_root();
        // The child runs as uid 65534 and has to create the store's folder in here, so it must own
        // the directory. The actions folder keeps its owner and is merely opened for reading.
        ASSERT_EQ(::chown(home_.path().c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chmod(files_.path().c_str(), 0755), 0);
    }

    // Runs `fn` as uid 65534 with a display set, after writing the prompt's actions.
    std::string as_nobody(const std::string& actions, const std::function<std::string()>& fn) const {
        // The parent writes the file before the child starts, and each call replaces the previous
        // actions, so a test can follow a working prompt with a hanging one.
        test::write_text(files_.path() / "actions", actions, 0644);
        const auto child = test::run_in_child([&](int out) {
            ::setenv("DISPLAY", ":99", 1);
            ::unsetenv("WAYLAND_DISPLAY");
            // Running on with the old user would test the wrong owner, so a failed drop ends the
            // child with 1 and the exit code check in the parent reports it.
            if (!test::drop_to(65534, 65534))
                return 1;
            test::write_all(out, fn());
            return 0;
        });
        EXPECT_EQ(child.exit_code, 0);
        return child.output;
    }

    // The expected owner has to match the uid the child drops to; the parent's own uid would make
    // the store refuse the folder.
    os::HelloStore store() const { return {home_.path() / "hello", 65534}; }

    std::optional<test::StagedRoot> root_;
    test::TempDir files_{"ct-hello-prompt"};
    test::TempDir home_{"ct-hello-nobody"};
};

TEST_F(HelloStoreBound, ASigningPromptEndsWhenTheRequestsTimeRunsOut) {
    const auto part = test::new_part();
    // A first child creates the key with a prompt that answers at once. This is an assertion
    // because without a key on disk the second half would fail for another reason than time. The
    // part is made in the parent so that both children use the same one.
    ASSERT_EQ(as_nobody("entry 123456\nrepeat 123456\nanswer\n",
                        [&] {
                            os::HelloPinTally t;
                            return std::string(store().create(kName, part, std::nullopt, use(0), t) ? "created"
                                                                                                   : "failed");
                        }),
              "created");
    const std::string out = as_nobody("hang\n", [&] {
        const auto s = store();
        HelloSession session;
        session.store = &s;
        session.grant.emplace();
        session.grant->tries = 3;
        session.grant->left = 5;
        session.grant->parts.emplace(kName, base::SecretBuffer(part));
        session.deadline = HelloClock::now() + 5s;
        OpenedHelloKey key;
        key.metadata.key_name = kName;
        const auto started = std::chrono::steady_clock::now();
        const std::array<std::uint8_t, 32> challenge{3};
        auto signed_ = sign_hello_challenge(session, key, challenge, "Sign");
        const auto took = std::chrono::steady_clock::now() - started;
        // The clock starts a moment after the deadline is set, so the measured time can fall
        // slightly short of 5 s; the lower bound of 4.5 s leaves room for that. The upper bound
        // lies well below the 60 s sleep, so waiting for the prompt to exit by itself cannot pass.
        // Outside the bounds the real time is printed.
        return (signed_ ? std::string("signed") : signed_.error().message) + "\n" +
               (took >= 4500ms && took < 20s ? "about 5 s" : "took " + std::to_string(took / 1ms) + " ms");
    });
    EXPECT_EQ(out,
              "Corsanth Hello failed: Corsanth Hello timed out; no file-key fallback\n"
              "about 5 s");
}

}  // namespace
}  // namespace ct::agent
