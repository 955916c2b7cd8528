/*
 * Runs the vault's audit log against real files in a temporary directory. Appends go to the
 * current log, and the append that takes it past the size limit renames it to the previous
 * generation, so the next append starts a new file. The full read takes the previous generation
 * first and fails on a line that is no record, while the tail read looks at the current log alone
 * and returns what it can. Many tests write audit.log and audit.log.1 directly, which works
 * because the vault's paths are built from the same directory.
 */
#include "ct-vault/audit_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <sstream>

#include "ct-base/json_equal.hpp"
#include "ct-vault/audit_lines.hpp"
#include "ct-vault/os/audit_file.hpp"
#include "temp_dir.hpp"
#include "vault_fixture.hpp"

namespace ct::vault {
namespace {

using namespace testing;
using base::json::Json;

class AuditLog : public ::testing::Test {
  protected:
    // Must stay above `vault`, whose initialiser uses its path.
    TempDir tmp;
    Vault vault = build_data_dir_paths(tmp.path());

    // A missing log reads as empty text, so a caller that needs the file to exist has to check
    // that separately.
    std::string log_text() const {
        std::ifstream in(vault.audit_path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

// Leaves out `ts` and `pid`, which the append adds itself.
Json op_record(const char* op) {
    Json r = Json::object();
    r["op"] = op;
    r["ok"] = true;
    return r;
}

// Any error gives 0, so a missing file looks the same as an empty one.
std::uintmax_t size_of(const std::filesystem::path& p) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(p, ec);
    return ec ? 0 : n;
}

// Writes `count` lines "line-<n>" padded with '.' to `width` bytes each, LF included.
std::string numbered_lines(std::size_t count, std::size_t width) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        std::string line = "line-" + std::to_string(i);
        // Equal widths let a test turn a byte offset into a line number by division: with width
        // 100, "line-7" is padded to 99 bytes, the LF makes 100, and offset 700 is where it
        // starts.
        line.resize(width - 1, '.');
        out += line + "\n";
    }
    return out;
}

TEST_F(AuditLog, AppendWritesOneSortedLineWithTimeAndProcess) {
    // With no umask the mode of the new file is exactly what the append asks for; a strict umask
    // could hide a mode that is too wide. It is put back before the first assertion, since a
    // failing ASSERT returns at once and would leave the process changed.
    const mode_t old_umask = ::umask(0);
    Json given = op_record("x");
    given["ts"] = "1999-01-01T00:00:00.000Z";
    given["pid"] = 1;
    auto first = append_audit_record(vault, op_record("x"));
    ::umask(old_umask);
    ASSERT_TRUE(first.ok()) << first.error().message;
    ASSERT_TRUE(append_audit_record(vault, given).ok());

    struct stat st {};
    // lstat looks at the path itself and does not follow a link.
    ASSERT_EQ(::lstat(vault.audit_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // The keys stand in sorted order with no spaces, though `op` was set before `ok`.
    const std::regex line(R"(\{"ok":true,"op":"x","pid":)" + std::to_string(::getpid()) +
                          R"(,"ts":"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z"\}\n)");
    const std::string text = log_text();
    const std::size_t split = text.find('\n') + 1;
    EXPECT_TRUE(std::regex_match(text.substr(0, split), line)) << text;
    EXPECT_TRUE(std::regex_match(text.substr(split), line)) << text;  // given ts and pid replaced

    // Sorting reaches into nested objects, "remote_hash" gets no special place, and "é" is written
    // as UTF-8 rather than as an escape.
    Json nested = Json::object();
    nested["z"] = "café";
    nested["a"] = Json::object({{"y", 1}, {"b", nullptr}});
    nested["remote_hash"] = "h";
    ASSERT_TRUE(append_audit_record(vault, nested).ok());
    // Cuts off the two earlier lines, leaving just what this append added.
    const std::string last = text.empty() ? "" : log_text().substr(text.size());
    EXPECT_TRUE(last.starts_with(R"({"a":{"b":null,"y":1},"pid":)")) << last;
    EXPECT_NE(last.find(R"("remote_hash":"h","ts":")"), std::string::npos) << last;
    EXPECT_TRUE(last.ends_with("\"z\":\"café\"}\n")) << last;

    // A record has to be an object.
    EXPECT_FALSE(append_audit_record(vault, Json::array()).ok());
}

TEST_F(AuditLog, APlantedLinkFailsTheAppendInsteadOfRedirectingIt) {
    const auto target = tmp.write("elsewhere", "keep\n");
    std::filesystem::create_symlink(target, vault.audit_path);
    // The append has to fail before anything is written; the target is read back to show that its
    // content is unchanged.
    EXPECT_FALSE(append_audit_record(vault, op_record("x")).ok());
    std::ifstream in(target);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "keep\n");
}

TEST_F(AuditLog, RotatesOnlyWhenStrictlyLargerThanTheLimit) {
    // One line's length, measured on a scratch log (same process, same length of time stamp).
    TempDir scratch;
    const Vault probe = build_data_dir_paths(scratch.path());
    ASSERT_TRUE(append_audit_record(probe, op_record("x")).ok());
    const std::uintmax_t line = size_of(probe.audit_path);

    // The filler is the limit less one line, so the append brings the log to exactly the limit,
    // which does not rotate yet.
    const std::string filler = numbered_lines(1, kAuditLogRotateSize - line);
    tmp.write("audit.log", filler);
    ASSERT_TRUE(append_audit_record(vault, op_record("x")).ok());
    EXPECT_EQ(size_of(vault.audit_path), kAuditLogRotateSize);
    EXPECT_FALSE(std::filesystem::exists(previous_audit_path(vault)));

    // One byte more than the limit rotates; the next append starts a new log.
    std::filesystem::resize_file(vault.audit_path, kAuditLogRotateSize - line + 1);
    // The file was cut to limit - line + 1, so this append ends at limit + 1. The check comes
    // after the write: the line goes into the old generation, and no current log exists until the
    // next append.
    ASSERT_TRUE(append_audit_record(vault, op_record("x")).ok());
    EXPECT_FALSE(std::filesystem::exists(vault.audit_path));
    EXPECT_EQ(size_of(previous_audit_path(vault)), kAuditLogRotateSize + 1);
    // "y" gives a line as long as "x", so the new log's size shows that it holds this one line and
    // nothing else.
    ASSERT_TRUE(append_audit_record(vault, op_record("y")).ok());
    EXPECT_EQ(size_of(vault.audit_path), line);
    EXPECT_EQ(size_of(previous_audit_path(vault)), kAuditLogRotateSize + 1);
}

// The log starts at the limit, so whichever child appends first takes it over. The others may by
// then hold the renamed file or open the new one, and both must work.
TEST_F(AuditLog, AppendersRacingPastTheLimitRotateOnlyOnce) {
    const std::size_t width = 1024;
    const std::size_t lines = kAuditLogRotateSize / width;  // exactly at the limit
    tmp.write("audit.log", numbered_lines(lines, width));
    const int writers = 8;
    // Each child builds its own paths and reports through its exit code, as a failed expectation
    // inside a child would not reach the parent.
    const auto codes = run_children_together(writers, [&](int) {
        return append_audit_record(build_data_dir_paths(tmp.path()), op_record("x")).ok() ? 0 : 1;
    });
    EXPECT_EQ(codes, std::vector<int>(writers, 0));
    // The full generation survives in audit.log.1; no appended line is lost.
    std::ifstream previous(previous_audit_path(vault));
    std::ifstream current(vault.audit_path);
    // Appended lines may end up in either generation, so both files are counted together.
    std::size_t filler = 0, appended = 0;
    std::string text;
    for (std::ifstream* in : {&previous, &current})
        while (std::getline(*in, text))
            (text.starts_with("line-") ? filler : appended)++;
    // A second rotation would rename the small new log over the full one, and these lines would be
    // gone.
    EXPECT_EQ(filler, lines);
    EXPECT_EQ(appended, static_cast<std::size_t>(writers));
}

TEST_F(AuditLog, AnAppenderStillOnTheRotatedGenerationDoesNotRotateAgain) {
    // This appender opened the log before another one rotated it; by the time it checks, a new
    // log has passed the limit too. Renaming that one would overwrite the full generation.
    tmp.write("audit.log", std::string(kAuditLogRotateSize + 1, 'a'));
    // The descriptor stays with the file it opened, so after the rename it refers to the previous
    // generation while the path names the new log.
    auto late = os::open_for_append(vault.audit_path);
    ASSERT_TRUE(late.ok());
    std::filesystem::rename(vault.audit_path, previous_audit_path(vault));
    tmp.write("audit.log", std::string(kAuditLogRotateSize + 1, 'b'));
    // By size alone both files call for rotation. It must be skipped because the descriptor and
    // the path no longer name the same file.
    os::rotate_when_larger(late->fd.get(), vault.audit_path, previous_audit_path(vault), kAuditLogRotateSize);
    std::ifstream previous(previous_audit_path(vault));
    // The first byte tells the generations apart: 'b' would mean that the new log had replaced the
    // old one.
    EXPECT_EQ(previous.get(), 'a');
    EXPECT_TRUE(std::filesystem::exists(vault.audit_path));
}

TEST_F(AuditLog, TailStartsAtTheFirstWholeLineAfterTheCut) {
    const std::size_t width = 100;
    tmp.write("audit.log", numbered_lines(6 * 1024 * 1024 / width + 1, width));  // a little over 6 MiB
    const auto size = size_of(vault.audit_path);
    const auto tail = read_audit_tail(vault, kAuditQueryLimit);
    ASSERT_FALSE(tail.empty());
    const std::size_t cut = size - kAuditQueryLimit;
    const std::size_t first_whole = cut / width + 1;  // the piece at the cut is dropped, whole or not
    // The dot after the number keeps "line-12" from matching "line-123".
    EXPECT_TRUE(tail.front().starts_with("line-" + std::to_string(first_whole) + ".")) << tail.front();
    EXPECT_TRUE(tail.back().starts_with("line-" + std::to_string(size / width - 1) + "."));

    // This log is smaller than the limit, so there is no cut and the first line must not be
    // dropped. Lines come back without their LF, hence width - 1.
    tmp.write("audit.log", numbered_lines(2 * 1024 * 1024 / width, width));
    const auto whole = read_audit_tail(vault, kAuditQueryLimit);
    ASSERT_FALSE(whole.empty());
    EXPECT_EQ(whole.front(), numbered_lines(1, width).substr(0, width - 1));
}

TEST_F(AuditLog, TailTrimsSkipsBlanksDecodesLossilyAndNeverFails) {
    EXPECT_TRUE(read_audit_tail(vault, kAuditQueryLimit).empty());  // no log
    // The previous generation is not part of the tail, so "old" must not show up below.
    tmp.write("audit.log.1", "{\"old\":true}\n");
    // Covers surrounding spaces, CRLF, blank lines, a byte that is not UTF-8 and becomes U+FFFD,
    // and a last line without LF, which is still returned.
    tmp.write("audit.log", "  {\"a\":1}\r\n\n   \t\n{\"b\":\"\xff\"}\npartial");
    EXPECT_EQ(read_audit_tail(vault, kAuditQueryLimit),
              (std::vector<std::string>{"{\"a\":1}", "{\"b\":\"\xEF\xBF\xBD\"}", "partial"}));
    // A limit inside the first line drops what is left of it.
    EXPECT_EQ(read_audit_tail(vault, 20), (std::vector<std::string>{"{\"b\":\"\xEF\xBF\xBD\"}", "partial"}));
    std::filesystem::remove(vault.audit_path);
    // A directory in place of the log exists but cannot be read as a file; the tail answers with
    // an empty list instead of an error.
    std::filesystem::create_directory(vault.audit_path);
    EXPECT_TRUE(read_audit_tail(vault, kAuditQueryLimit).empty());
}

TEST_F(AuditLog, ReadAllReadsThePreviousGenerationFirst) {
    // There is no current log yet, and that is not an error. Blank lines and CRLF are passed over
    // here as well.
    tmp.write("audit.log.1", "{\"n\":1}\r\n\n  \n{\"n\":2}\n");
    auto only_previous = read_all_audit_records(vault);
    ASSERT_TRUE(only_previous.ok()) << only_previous.error().message;
    ASSERT_EQ(only_previous->size(), 2u);

    std::string long_value(20000, 'v');  // longer than the read buffer
    // The last record has no LF and must still be read. The numbers 1 to 4 run across both files,
    // so the loop below checks their order too.
    tmp.write("audit.log", "{\"n\":3,\"v\":\"" + long_value + "\"}\n{\"n\":4}");
    auto all = read_all_audit_records(vault);
    ASSERT_TRUE(all.ok()) << all.error().message;
    ASSERT_EQ(all->size(), 4u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ((*all)[i]["n"].get<int>(), i + 1);
    EXPECT_EQ((*all)[2]["v"].get_ref<const base::json::String&>().size(), long_value.size());

}

TEST_F(AuditLog, ReadAllFailsOnALineThatIsNoRecord) {
    struct Case {
        const char* content;
        const char* expected;  // empty: any parse error
    };
    // Valid JSON that is no object gets the fixed message; text that does not parse gets the
    // parser's own, which is not pinned here. A good first line does not help: the whole read
    // fails and no partial list is returned.
    const Case cases[] = {
        {"{\"n\":1}\n[1,2]\n", "Invalid audit record"},
        {"\"text\"\n", "Invalid audit record"},
        {"{\"n\":1}\nnot json\n", ""},
        {"{\"n\":1} trailing\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        tmp.write("audit.log", c.content);
        auto all = read_all_audit_records(vault);
        ASSERT_FALSE(all.ok());
        EXPECT_EQ(all.error().kind, base::ErrorKind::invalid_data);
        if (*c.expected) {
            EXPECT_EQ(all.error().message, c.expected);
        }
    }
    std::filesystem::remove(vault.audit_path);
    std::filesystem::create_directory(vault.audit_path);
    EXPECT_FALSE(read_all_audit_records(vault).ok());  // unreadable is not missing
}

// The lines as read_all_audit_lines keeps them answer as read_all_audit_records reads the
// same files: the same failure, or the same records with the same `remote_hash`.
void expect_lines_answer_as_records(const Vault& vault, const std::string& trace) {
    SCOPED_TRACE(trace);
    const auto records = read_all_audit_records(vault);
    const auto lines = read_all_audit_lines(vault);
    // Both readers must agree on failure before either result is opened. A failed ASSERT leaves
    // just this helper, so the caller goes on with its next case.
    ASSERT_EQ(lines.ok(), records.ok());
    if (!records.ok()) {
        EXPECT_EQ(lines.error().message, records.error().message);
        EXPECT_EQ(lines.error().kind, records.error().kind);
        return;
    }
    ASSERT_EQ((*lines)->lines.size(), records->size());
    for (std::size_t i = 0; i < records->size(); ++i) {
        // The kept line is turned back into a record here and compared by value, not by text.
        const AuditLine& line = (*lines)->lines[i];
        const Json& record = (*records)[i];
        EXPECT_TRUE(base::json::same_json_value(*audit_line_record(line), record)) << i;
        // The text is present only for a string, the flag for any value: {"remote_hash":5} has the
        // flag set and no text.
        EXPECT_EQ(line.remote_hash, base::json::text_member(record, "remote_hash")) << i;
        EXPECT_EQ(line.has_remote_hash, record.contains("remote_hash")) << i;
    }
}

TEST_F(AuditLog, ReadingLinesAnswersAsReadingRecords) {
    const std::string mirror =
        R"({"audit_seq":1,"op":"grant_installed","pid":7,"remote_hash":"abc","remote_prev_hash":"000",)"
        R"("ts":"2026-01-01T00:00:00.000Z"})";
    const struct {
        std::string previous;
        std::string current;
    } cases[] = {
        {"", ""},
        {"", mirror + "\n"},
        {mirror + "\r\n", mirror},
        {"\n\n  \n", "\r\n" + mirror + "\r"},
        {"", R"({"remote_hash":5,"a":1})" "\n" R"({ "remote_hash" : "x" })" "\n"},
        {"", R"({"op":"a","op":"b","remote_hash":"h"})" "\n"},
        {"", R"({"remote_hash":"h","remote_hash":"i"})" "\n"},
        {"", R"({"a":"\u00e9","remote_hash":"h\u0041"})" "\n"},
        {"", std::string("{\"a\":1}\0{}\n", 11)},
        {"", R"({"a":1} x)" "\n"},
        {"not json\n", mirror + "\n"},
        {"", "[1]\n"},
        {"", R"({"a":-0,"b":1.5,"c":1e400})" "\n"},
        {"", "{\"a\":\"\xC3\xA9\",\"remote_hash\":\"\xFF\"}\n"},
        {"", std::string(20000, ' ') + mirror + "\n" + "{\"v\":\"" + std::string(70000, 'v') + "\"}"},
    };
    int n = 0;
    for (const auto& c : cases) {
        tmp.write("audit.log.1", c.previous);
        tmp.write("audit.log", c.current);
        expect_lines_answer_as_records(vault, "case " + std::to_string(n++));
    }
    // Damaged copies of a log of mirror lines and other records.
    std::string log;
    // Every third line has no hash, so the damage falls on both kinds of line.
    for (int i = 0; i < 6; ++i)
        log += i % 3 == 2 ? R"({"ok":true,"op":"unlock","pid":9,"ts":"t"})" "\n" : mirror + "\n";
    // A fixed seed, used with plain remainders rather than a library distribution, gives the same
    // damage on every run and platform.
    std::mt19937 random(1229);
    // Mostly bytes that mean something in JSON, plus a lone UTF-8 lead byte and a control
    // character, so that edits tend to hit the structure.
    const std::string bytes = "{}[]\":,-.05e tn\\\r\n\xC3\x01";
    for (int round = 0; round < 400; ++round) {
        std::string damaged = log;
        const int edits = 1 + static_cast<int>(random() % 3);
        for (int e = 0; e < edits; ++e) {
            // Edits replace or insert a byte and do not remove any, so the text cannot become
            // empty and the remainder is defined.
            const std::size_t at = random() % damaged.size();
            const char byte = bytes[random() % bytes.size()];
            if (random() % 2)
                damaged[at] = byte;
            else
                damaged.insert(at, 1, byte);
        }
        // Empties the previous generation, which still holds the last table case.
        tmp.write("audit.log.1", "");
        tmp.write("audit.log", damaged);
        expect_lines_answer_as_records(vault, damaged);
    }
    std::filesystem::remove(vault.audit_path);
    std::filesystem::create_directory(vault.audit_path);
    EXPECT_FALSE(read_all_audit_lines(vault).ok());  // unreadable is not missing
}

}  // namespace
}  // namespace ct::vault
