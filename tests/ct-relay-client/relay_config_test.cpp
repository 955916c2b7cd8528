/*
 * Writes real files into a temporary folder and checks what loading them as the relay
 * configuration gives: a binding, an unbound state or an error. relay_config_load judges the file
 * by its owner, mode, type, size and content, and relay_url_check puts the URL into one normal
 * form. load_binding adds a question to the helper for the case where the file's metadata cannot
 * be read. The outcomes are flattened to one line of text, so tables and child processes can
 * compare them as strings. Tests that need another uid run in a child, since dropping root cannot
 * be undone in the test process.
 */
#include "ct-relay-client/config/relay_config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "capturing_reporter.hpp"
#include "ct-async/own_runtime.hpp"
#include "ct-relay-client/helper/helper_client.hpp"
#include "relay_test_kit.hpp"
#include "support/process.hpp"
#include "support/stand_in_helper.hpp"
#include "support/staged_root.hpp"

namespace ct::relay_client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ct::test::StandInHelper;

// A uid other than root, used as a foreign owner and as the user the children drop to.
constexpr uid_t kNobody = 65534;

// The mode is set by chmod after writing, because the umask would cut bits such as group write
// from a newly created file, and a file that already exists keeps its old mode when truncated. The
// unnamed stream is closed at the end of its statement, so the text is on file before the chmod.
void write_file(const fs::path& path, const std::string& text, mode_t mode = 0640) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

std::string bound(const std::string& url, const std::string& device, const std::string& account) {
    return "relay_url = \"" + url + "\"\ndevice_id = \"" + device + "\"\naccount_id = \"" + account + "\"\n";
}

// "bound <url> <device> <account>", "unbound", or the error's code text.
std::string describe(const RelayResult<RelayBinding>& r) {
    if (!r.ok())
        return code_text(r.error());
    // Unbound is a successful result without a value, not an error, so the two must be told apart
    // before the binding is read.
    if (!r->has_value())
        return "unbound";
    return "bound " + (*r)->relay_url + " " + (*r)->device_id + " " + (*r)->account_id;
}

TEST(RelayConfig, UrlCheck) {
    struct Case {
        std::string url;
        std::string checked;  // empty: refused
    } cases[] = {
        {"https://relay.example", "https://relay.example/"},
        {"https://relay.example/v", "https://relay.example/v/"},
        {"https://relay.example:8443/a/b/", "https://relay.example:8443/a/b/"},
        {"HTTPS://Relay.Example/", "https://relay.example/"},
        {"http://127.0.0.1:8787", "http://127.0.0.1:8787/"},
        {"http://127.255.1.2/", "http://127.255.1.2/"},
        {"http://[::1]:8787/", "http://[::1]:8787/"},
        {"http://10.0.0.5/", ""},
        {"http://128.0.0.1/", ""},
        {"http://localhost:8787", ""},
        {"http://[::ffff:127.0.0.1]/", ""},
        {"http://[::2]/", ""},
        {"https://user@relay.example/", ""},
        {"https://user:pw@relay.example/", ""},
        {"https://:pw@relay.example/", ""},
        {"https://relay.example/?q=1", ""},
        {"https://relay.example/?", ""},
        {"https://relay.example/#top", ""},
        {"https://relay.example/#", ""},
        {"ftp://relay.example/", ""},
        {"wss://relay.example/", ""},
        {"relay.example", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto checked = relay_url_check(c.url);
        // A refusal is turned into an empty string, which no accepted URL can equal, so one column
        // covers both outcomes.
        EXPECT_EQ(checked.ok() ? *checked : std::string(), c.checked);
        if (!checked.ok()) {
            EXPECT_EQ(code_text(checked.error()), "invalid_relay_configuration");
        }
    }
}

// A missing file and a file holding just a valid relay_url are both unbound, but an empty file is
// an error. A lone URL is still checked, so a bad one is refused even with no ids beside it. A URL
// with only one of the two ids is half a binding and is refused as well.
TEST(RelayConfig, FileTable) {
    ct::test::TempDir dir("ct-relay-cfg");
    const fs::path path = dir.path() / "relay-client.toml";
    const std::string good = bound("https://relay.example", "dev-1", "acc-1");
    // Grows the file to an exact size with a TOML comment, so the settings stay the same and only
    // the length matters. The good text is 77 bytes and the # makes 78, so 16,384 needs 16,305
    // filler characters and the newline.
    const auto padded = [&](std::size_t size) {
        const std::string text = good + "#";
        return text + std::string(size - text.size() - 1, 'x') + "\n";
    };
    // The longest id allowed; the row after it adds one character and must fail.
    const std::string id256(256, 'd');
    struct Case {
        // The two ids follow different rules. An account_id may hold a space and a colon, as in
        // "unregistered: a", while a space in a device_id is refused. Both refuse quotes, slashes
        // and the name "..".
        const char* name;
        std::optional<std::string> text;  // none: no file
        std::string outcome;
    } cases[] = {
        {"no file", std::nullopt, "unbound"},
        {"bound", good, "bound https://relay.example/ dev-1 acc-1"},
        {"any key order, literal strings", "account_id = 'acc-1'\nrelay_url = 'https://relay.example/x'\ndevice_id = 'dev-1'\n",
         "bound https://relay.example/x/ dev-1 acc-1"},
        {"exactly 16,384 bytes", padded(16'384), "bound https://relay.example/ dev-1 acc-1"},
        {"16,385 bytes", padded(16'385), "invalid_relay_configuration"},
        {"a fourth key", good + "extra = \"x\"\n", "invalid_relay_configuration"},
        {"relay_url and device_id only", "relay_url = \"https://relay.example/\"\ndevice_id = \"dev-1\"\n",
         "invalid_relay_configuration"},
        {"only relay_url", "relay_url = \"https://relay.example/\"\n", "unbound"},
        {"only a bad relay_url", "relay_url = \"http://10.0.0.5/\"\n", "invalid_relay_configuration"},
        {"empty file", "", "invalid_relay_configuration"},
        {"control character in device_id", bound("https://relay.example", "dev\\u0001", "acc-1"),
         "invalid_relay_configuration"},
        {"U+0085 in device_id", bound("https://relay.example", "dev\\u0085", "acc-1"), "invalid_relay_configuration"},
        {"tab in account_id", bound("https://relay.example", "dev-1", "acc\\t1"), "invalid_relay_configuration"},
        {"256-byte id", bound("https://relay.example", id256, "acc-1"), "bound https://relay.example/ " + id256 + " acc-1"},
        {"257-byte id", bound("https://relay.example", id256 + "d", "acc-1"), "invalid_relay_configuration"},
        {"empty id", bound("https://relay.example", "", "acc-1"), "invalid_relay_configuration"},
        // Ids that would change a path or an envelope's text.
        {"U+00E9 in account_id", bound("https://relay.example", "dev-1", "caf\\u00e9"), "invalid_relay_configuration"},
        {"a quote in account_id", bound("https://relay.example", "dev-1", "a\\\"b"), "invalid_relay_configuration"},
        {"a backslash in account_id", bound("https://relay.example", "dev-1", "a\\\\b"), "invalid_relay_configuration"},
        {"a slash in account_id", bound("https://relay.example", "dev-1", "a/b"), "invalid_relay_configuration"},
        {"account_id ..", bound("https://relay.example", "dev-1", ".."), "invalid_relay_configuration"},
        {"account_id with a space and a colon", bound("https://relay.example", "dev-1", "unregistered: a"),
         "bound https://relay.example/ dev-1 unregistered: a"},
        {"device_id .", bound("https://relay.example", ".", "acc-1"), "invalid_relay_configuration"},
        {"device_id ..", bound("https://relay.example", "..", "acc-1"), "invalid_relay_configuration"},
        {"a slash in device_id", bound("https://relay.example", "a/b", "acc-1"), "invalid_relay_configuration"},
        {"a quote in device_id", bound("https://relay.example", "a\\\"b", "acc-1"), "invalid_relay_configuration"},
        {"a space in device_id", bound("https://relay.example", "dev 1", "acc-1"), "invalid_relay_configuration"},
        {"a ULID device_id", bound("https://relay.example", "01ARZ3NDEKTSV4RRFFQ69G5FAV", "acc-1"),
         "bound https://relay.example/ 01ARZ3NDEKTSV4RRFFQ69G5FAV acc-1"},
        {"http loopback with a port", bound("http://127.0.0.1:8787", "dev-1", "acc-1"),
         "bound http://127.0.0.1:8787/ dev-1 acc-1"},
        {"http IPv6 loopback", bound("http://[::1]:8787/", "dev-1", "acc-1"), "bound http://[::1]:8787/ dev-1 acc-1"},
        {"http private address", bound("http://10.0.0.5/", "dev-1", "acc-1"), "invalid_relay_configuration"},
        {"http localhost", bound("http://localhost:8787", "dev-1", "acc-1"), "invalid_relay_configuration"},
        {"https with a user name", bound("https://me@relay.example/", "dev-1", "acc-1"), "invalid_relay_configuration"},
        {"https with a query", bound("https://relay.example/?a=1", "dev-1", "acc-1"), "invalid_relay_configuration"},
        {"https with a fragment", bound("https://relay.example/#f", "dev-1", "acc-1"), "invalid_relay_configuration"},
        {"not UTF-8", bound("https://relay.example", "dev-1", "acc-1") + "# \xFF\n", "invalid_relay_configuration"},
        {"byte-order mark", "\xEF\xBB\xBF" + good, "invalid_relay_configuration"},
        {"a number value", "relay_url = \"https://relay.example/\"\ndevice_id = 5\naccount_id = \"a\"\n",
         "invalid_relay_configuration"},
        {"a section", "[relay]\nrelay_url = \"https://relay.example/\"\n", "invalid_relay_configuration"},
        {"a dotted key", "relay_url = \"https://relay.example/\"\nx.y = \"z\"\n", "invalid_relay_configuration"},
        {"a key twice", "relay_url = \"https://relay.example/\"\nrelay_url = \"https://relay.example/\"\n",
         "invalid_relay_configuration"},
        {"not TOML", "relay_url: https://relay.example/\n", "invalid_relay_configuration"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows share one path, so the file of the row before has to go first, or the row without a
        // file would load a leftover.
        fs::remove(path);
        if (c.text)
            write_file(path, *c.text);
        // The second argument is the uid that must own the file. The test wrote it, so its own uid
        // is the right one here.
        EXPECT_EQ(describe(relay_config_load(path, ::getuid())), c.outcome);
    }

    // A path through a regular file (ENOTDIR).
    write_file(path, good);
    // The file on the way is a good one, but a path leading through it fails with ENOTDIR. That
    // must not be read as "no file", which would give unbound.
    EXPECT_EQ(describe(relay_config_load(path / "relay-client.toml", ::getuid())), "invalid_relay_configuration");
}

TEST(RelayConfig, FileMustBeTrusted) {
    ct::test::TempDir dir("ct-relay-cfg");
    const fs::path path = dir.path() / "relay-client.toml";
    // The text stays valid all through this test, so each refusal comes from the file's owner,
    // mode or type and not from its content.
    const std::string good = bound("https://relay.example", "dev-1", "acc-1");
    const std::string taken = "bound https://relay.example/ dev-1 acc-1";

    write_file(path, good, 0640);
    EXPECT_EQ(describe(relay_config_load(path, ::getuid())), taken);
    write_file(path, good, 0600);
    EXPECT_EQ(describe(relay_config_load(path, ::getuid())), taken);
    // The owner the caller requires: another owner's file is refused.
    EXPECT_EQ(describe(relay_config_load(path, ::getuid() + 1)), "invalid_relay_configuration");
    // Each mode lets someone besides the owner write: group for 0660 and 0620, others for 0646.
    // Group read alone is fine, as the 0640 file above shows.
    for (const mode_t mode : {0660, 0644 | 0002, 0620}) {
        SCOPED_TRACE(mode);
        write_file(path, good, mode);
        EXPECT_EQ(describe(relay_config_load(path, ::getuid())), "invalid_relay_configuration");
    }

    // The target has a good owner, mode and text, so it would load by its own path. Only the link
    // in front of it can cause the refusal.
    const fs::path target = dir.path() / "target.toml";
    write_file(target, good, 0640);
    const fs::path link = dir.path() / "link.toml";
    fs::create_symlink(target, link);
    EXPECT_EQ(describe(relay_config_load(link, ::getuid())), "invalid_relay_configuration");

    // A FIFO with no writer would block a plain open; it is refused at once.
    const fs::path fifo = dir.path() / "fifo.toml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(describe(relay_config_load(fifo, ::getuid())), "invalid_relay_configuration");

    // A folder can be opened for reading like a file, so its type has to be checked apart from
    // whether the open worked.
    const fs::path folder = dir.path() / "folder.toml";
    fs::create_directory(folder);
    EXPECT_EQ(describe(relay_config_load(folder, ::getuid())), "invalid_relay_configuration");

    // Only root can give a file away. Here the required owner is root and the file belongs to
    // another uid, which is the reverse of the mismatch tested above.
    if (::geteuid() == 0) {
        write_file(path, good, 0640);
        ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
        EXPECT_EQ(describe(relay_config_load(path, 0)), "invalid_relay_configuration");
    }
}

// What load_binding gives in a child dropped to another uid, where the file's folder cannot be
// searched (EACCES): the helper stand-in answers `exists` as given, or is silent, or absent.
TEST(RelayConfig, DeniedMetadataAsksTheHelper) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to drop a child to another uid";
    // Mode 0700 with root as owner is what makes the child's lookup fail with EACCES, since the
    // other uid may not search the folder.
    ct::test::TempDir dir("ct-relay-cfg", 0700);
    const fs::path path = dir.path() / "relay-client.toml";
    // The file exists and is valid in every row. The child cannot see that, so the outcome follows
    // the helper's answer alone, and "helper says absent" gives unbound although the file is
    // there.
    write_file(path, bound("https://relay.example", "dev-1", "acc-1"));

    enum class Helper { absent_file, present_file, silent, no_socket };
    struct Case {
        const char* name;
        Helper helper;
        // An existing file that cannot be read is a configuration error and not unbound, as a
        // binding may be in it. A helper that stays silent and one whose socket is missing give
        // different errors, and only the missing socket is reported as an event.
        std::string outcome;
    } cases[] = {
        {"helper says absent", Helper::absent_file, "unbound events=0"},
        {"helper says present", Helper::present_file, "invalid_relay_configuration events=0"},
        {"helper silent", Helper::silent, "helper_unavailable events=0"},
        {"no helper socket", Helper::no_socket, "helper_untrusted events=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The drop happens inside the child, so the parent keeps root for the next rows and for
        // removing the folder.
        const auto child = ct::test::run_in_child([&](int out) {
            if (!ct::test::drop_to(kNobody, kNobody))
                return 2;
            StandInHelper helper([&](const StandInHelper::Request& request) {
                if (request.op != "remote.relay.config_presence")
                    return StandInHelper::close();
                if (c.helper == Helper::silent)
                    return StandInHelper::silence();
                return StandInHelper::result(c.helper == Helper::present_file ? R"({"exists":true})"
                                                                               : R"({"exists":false})");
            });
            auto reporter = std::make_shared<test::CapturingReporter>();
            HelperClientSettings settings;
            // Short limits let the silent row end after a moment instead of waiting out the
            // default ones.
            settings.connect_limit = 1s;
            settings.deadline_slack = 500ms;
            // The row without a socket points at a name that does not exist beside the real one,
            // and it gets no connector, so the client has to find the socket itself.
            const HelperClient client =
                c.helper == Helper::no_socket
                    ? HelperClient(helper.path().parent_path() / "none", reporter, settings)
                    : HelperClient(helper.path(), helper.connector(), reporter, settings);
            // load_binding is asynchronous, so it is run to its end on a runtime of its own. The
            // owner asked for is 0, because root wrote the file.
            const auto binding = ct::async::detail::run_on_own_runtime(load_binding(path, client, 0));
            // The child sends its outcome as text and the parent compares it, together with the
            // number of events the client reported.
            ct::test::write_all(out, describe(binding) + " events=" + std::to_string(reporter->events().size()));
            return 0;
        });
        // Code 2 means that the drop to the other uid failed, so that case is not mistaken for a
        // wrong outcome.
        EXPECT_EQ(child.exit_code, 0);
        EXPECT_EQ(child.output, c.outcome);
    }

    // relay_config_load alone on that path, with no helper asked.
    const auto alone = ct::test::run_in_child([&](int out) {
        if (!ct::test::drop_to(kNobody, kNobody))
            return 2;
        ct::test::write_all(out, describe(relay_config_load(path, 0)));
        return 0;
    });
    EXPECT_EQ(alone.exit_code, 0);
    // Without the helper a denied lookup is an error and never unbound: not being allowed to look
    // is no proof that the file is missing.
    EXPECT_EQ(alone.output, "invalid_relay_configuration");
}

// When the metadata can be read, the local answer is final. The helper would claim that the file
// exists, which for a missing file would lead to an error, so the first "unbound" already shows
// that it was not asked.
TEST(RelayConfig, ReadableMetadataNeverAsksTheHelper) {
    ct::test::TempDir dir("ct-relay-cfg");
    const fs::path path = dir.path() / "relay-client.toml";
    StandInHelper helper([](const StandInHelper::Request&) { return StandInHelper::result(R"({"exists":true})"); });
    const HelperClient client(helper.path(), helper.connector(), std::make_shared<test::CapturingReporter>());
    // Each call reads the file afresh with the same client, so the steps below can rewrite it and
    // load again.
    const auto load = [&] { return describe(ct::async::detail::run_on_own_runtime(load_binding(path, client, ::getuid()))); };
    EXPECT_EQ(load(), "unbound");
    write_file(path, "relay_url = \"https://relay.example/\"\n");
    EXPECT_EQ(load(), "unbound");
    write_file(path, bound("https://relay.example", "dev-1", "acc-1"));
    EXPECT_EQ(load(), "bound https://relay.example/ dev-1 acc-1");
    write_file(path, "nonsense");
    EXPECT_EQ(load(), "invalid_relay_configuration");
    // ENOTDIR is an answer too, unlike EACCES, so it is decided here without asking.
    EXPECT_EQ(describe(ct::async::detail::run_on_own_runtime(load_binding(path / "x", client, ::getuid()))),
              "invalid_relay_configuration");
    // Checked last, so it covers all five loads, the failed ones included.
    EXPECT_EQ(helper.connections(), 0u);
}

}  // namespace
}  // namespace ct::relay_client
