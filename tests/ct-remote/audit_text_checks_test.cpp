// The audit page reads plain chain rows and plain mirror lines from their text. Over a chain
// of entries of every kind, each row and each mirror line damaged in many ways (and by
// random bytes), a page answers exactly as the full reading of every row and every line
// does: the same success, or the same first failure with the same code and text.
#include "ct-remote/directives/pages.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-base/plain_json.hpp"
#include "directive_fixture.hpp"

namespace ct::remote::store::testing {
namespace {

// What a page or a check answered: "ok", or the failure's code and text.
template <typename R>
std::string verdict(const R& got) {
    // A success gives no detail, so equal verdicts say nothing about the entries a page holds; a
    // failure gives code and message, so both are compared.
    if (got.ok())
        return "ok";
    return got.error().code.value_or("(no code)") + ": " + got.error().message;
}

// Wraps an empty object depth times, from the inside out: nested(0) is {} and nested(2) is
// {"n":{"n":{}}}.
Json nested(int depth) {
    Json value = Json::object();
    for (int i = 0; i < depth; ++i) {
        Json outer = Json::object();
        outer["n"] = std::move(value);
        value = std::move(outer);
    }
    return value;
}

// The members of every kind of entry the chain holds: plain ones and ones that the plain
// form leaves to the full reading.
std::vector<Json> entry_members() {
    // Each member set becomes one chain entry, in this order, so its seq is its index plus one.
    // The set with remote_hash and remote_prev_hash uses the names under which listed rows carry
    // the row's own hashes.
    std::vector<Json> out;
    const auto add = [&](const char* text) { out.push_back(json_of(text)); };
    add(R"({"key":"plain"})");
    add(R"({"jti":"01J9ZQ4V7KX3M2N8P5R6S0","iss":"dev-phone","max_tier":"T1"})");
    add(R"({"key":"\u00e9t\u00e9"})");
    add(R"({"key":"a\nb","quote":"q\"x\\"})");
    add(R"({"ratio":1.5,"n":-5,"zero":0})");
    add(R"({"n":9007199254740991,"m":-9007199254740991})");
    add(R"({"obj":{"b":1,"a":[1,"two",null,true,{"c":false}]},"empty":{},"none":[]})");
    add(R"({"\ue000":"x","a":"y"})");
    add(R"({"remote_hash":"not the row's","remote_prev_hash":"nor this"})");
    add(R"({"reason":"~!@#$%^&*()_+{}|:<>?`-=[];',./"})");
    Json deep = Json::object();
    deep["deep"] = nested(40);
    out.push_back(deep);
    add(R"({"key":"plain again","ok":true})");
    return out;
}

class AuditTextChecks : public DirectiveTest {
  protected:
    void SetUp() override {
        // Appending through the runtime gives each entry both a row and a mirror line, the two
        // places the cases damage.
        for (const Json& members : entry_members()) {
            auto state = runtime->lock_remote_state();
            ASSERT_EQ(code_of(runtime->append_remote_audit(*state, "setting_changed", members)), "ok");
            clock->now += 10;
        }
    }

    std::string page_verdict(ct::vault::AuthenticatedMetadataStore& sink) {
        ct::records::QueryAuditArgs args;
        // The page holds five entries of a longer chain, so damage further on must show through
        // the checks of the whole chain.
        args.limit = 5;
        return locked(
            [&](StateGuard&) { return verdict(list_audit_page(sqlite->db(), args, kAccount, kOwnDevice, sink)); });
    }

    // The page's checks, every row and every line read the full way.
    std::string full_verdict() {
        return locked([&](StateGuard&) -> std::string {
            // The order decides which failure is reported when several apply: first the rows, then
            // the head, then the checkpoint and the receipts. The page has to report the same one,
            // so changing the order here changes what the page is held to.
            const auto rows = verify_and_list_audit_rows(sqlite->db());
            if (!rows)
                return verdict(rows);
            const auto head = read_audit_head(sqlite->db());
            if (!head)
                return verdict(head);
            return verdict(vault_metadata->reconcile_and_verify_receipts(*head, *rows));
        });
    }

    // The page through the vault's own store (text checks on both sides) and through a store
    // that compares trees (text checks of the rows only) answers as the full reading.
    void expect_same_verdict(const std::string& trace, std::vector<std::string>* seen = nullptr) {
        SCOPED_TRACE(trace);
        // The expected answer is computed, never written down: damage that happens to leave the
        // record valid simply makes all three answer ok.
        const std::string full = full_verdict();
        EXPECT_EQ(page_verdict(*vault_metadata), full);
        EXPECT_EQ(page_verdict(metadata), full);
        if (seen)
            seen->push_back(full.substr(0, full.find(':')));
    }

    std::string entry_text(std::int64_t seq) {
        return *text("SELECT entry_json FROM remote_audit WHERE seq=?1", {SqlValue(seq)});
    }
    // entry_hash is left as it was, so a new text can pass only if its canonical form is the one
    // that was hashed.
    void set_entry_text(std::int64_t seq, const std::string& entry) {
        exec("UPDATE remote_audit SET entry_json=?1 WHERE seq=?2", {SqlValue(entry), SqlValue(seq)});
    }

    std::string log_text() {
        std::ifstream in(vault->audit_path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void set_log_text(const std::string& content) {
        std::ofstream out(vault->audit_path, std::ios::binary | std::ios::trunc);
        out << content;
    }
};

std::string replace_first(std::string text, const std::string& from, const std::string& to) {
    // Returns the text unchanged if from does not occur, so a variant can equal the original; the
    // comparison of verdicts holds for it too.
    const auto at = text.find(from);
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

// The members of a plain object in reverse order: the same value in another text.
std::string reversed(const std::string& text) {
    // Names are quoted again while values are copied as raw text: {"a":1,"b":2} becomes
    // {"b":2,"a":1}. Text that is not plain, or has fewer than two members, gets a trailing space
    // instead, so the result still differs from the input.
    std::vector<ct::base::json::PlainMember> members;
    if (!ct::base::json::read_plain_object(text, members) || members.size() < 2)
        return text + " ";
    std::string out = "{";
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
        if (out.size() > 1)
            out += ',';
        out += '"' + std::string(it->name) + "\":" + std::string(it->value);
    }
    return out + "}";
}

// A character of the first string value after `"name":"` written as a \u escape.
std::string escaped_after(const std::string& text, const std::string& name) {
    const std::string key = "\"" + name + "\":\"";
    const auto at = text.find(key);
    if (at == std::string::npos || at + key.size() >= text.size() || text[at + key.size()] == '"')
        return text + "\t";
    char escape[8];
    // Six characters and the terminator fit the buffer. Without the cast a byte from 0x80 up could
    // be negative as a char and print as more than four digits.
    std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned char>(text[at + key.size()]));
    return text.substr(0, at + key.size()) + escape + text.substr(at + key.size() + 1);
}

TEST_F(AuditTextChecks, DamagedRowsAnswerAsTheFullReading) {
    const std::int64_t count = number("SELECT count(*) FROM remote_audit");
    ASSERT_EQ(count, static_cast<std::int64_t>(entry_members().size()));
    expect_same_verdict("undamaged");
    ASSERT_EQ(full_verdict(), "ok");
    std::vector<std::string> seen;
    for (std::int64_t seq = 1; seq <= count; ++seq) {
        const std::string original = entry_text(seq);
        const std::string seq_member = "\"audit_seq\":" + std::to_string(seq);
        const std::string variants[] = {
            replace_first(original, ":", ": "),
            reversed(original),
            escaped_after(original, "account_id"),
            replace_first(original, "\"setting_changed\"", "\"setting_changee\""),
            "{\"op\":\"x\"," + original.substr(1),
            original + " ",
            original + "x",
            original + std::string(1, '\0'),
            replace_first(original, seq_member, seq_member + ".0"),
            replace_first(original, seq_member, "\"audit_seq\":" + std::to_string(seq) + "e0"),
            replace_first(original, seq_member, "\"audit_seq\":\"" + std::to_string(seq) + "\""),
            replace_first(original, seq_member, "\"audit_seq\":-" + std::to_string(seq)),
            replace_first(original, seq_member, "\"audit_seq\":-0"),
            replace_first(original, seq_member, "\"audit_seq\":0" + std::to_string(seq)),
            replace_first(original, seq_member + ",", ""),
            original.substr(0, original.size() - 1) + ",\"zz\":1}",
            "{\"legacy_seq\":3," + original.substr(1),
            original.substr(0, original.size() - 1) + ",\"zz\":9007199254740993}",
            original.substr(0, original.size() - 1) + ",\"zz\":-0}",
            replace_first(original, "\"dev-own\"", "\"dev-\xFF\""),
            replace_first(original, "\"dev-own\"", "\"dev-\\u00e9\""),
            "[]",
            "",
            ct::base::json::to_std(nested(200).dump()),
        };
        for (std::size_t v = 0; v < std::size(variants); ++v) {
            set_entry_text(seq, variants[v]);
            expect_same_verdict("row " + std::to_string(seq) + " variant " + std::to_string(v) + ": " + variants[v],
                                &seen);
        }
        // Restored before the next row, so one row at a time is damaged and a verdict comes from
        // that row alone.
        set_entry_text(seq, original);
    }
    // The damage reached every kind of answer the rows can give.
    for (const char* code : {"ok", "audit_chain_mismatch", "invalid_json"})
        EXPECT_NE(std::find(seen.begin(), seen.end(), code), seen.end()) << code;
    expect_same_verdict("restored");
    ASSERT_EQ(full_verdict(), "ok");
}

TEST_F(AuditTextChecks, DamagedMirrorLinesAnswerAsTheFullReading) {
    const std::string original = log_text();
    std::vector<std::string> lines;
    // Each line must end in a newline: at npos, end + 1 would wrap to 0 and start the scan again.
    for (std::size_t start = 0; start < original.size();) {
        const auto end = original.find('\n', start);
        lines.push_back(original.substr(start, end - start));
        start = end + 1;
    }
    ASSERT_GE(lines.size(), entry_members().size());
    // Rebuilds the log with line at replaced by any number of lines: none drops it, two copies
    // double it.
    const auto log_with = [&](std::size_t at, const std::vector<std::string>& replacement) {
        std::string out;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i != at) {
                out += lines[i] + "\n";
                continue;
            }
            for (const std::string& line : replacement)
                out += line + "\n";
        }
        return out;
    };
    std::vector<std::string> seen;
    for (std::size_t at = 0; at < lines.size(); ++at) {
        const std::string& line = lines[at];
        // Skips lines of the log that mirror no chain row.
        if (line.find("\"remote_hash\"") == std::string::npos)
            continue;
        const std::vector<std::string> variants[] = {
            {reversed(line)},
            {replace_first(line, ":", " : ")},
            {escaped_after(line, "account_id")},
            {replace_first(line, "\"setting_changed\"", "\"setting_changee\"")},
            {replace_first(line, ",\"audit_seq\":", ",\"audit_seq\":1.0,\"x\":")},
            {replace_first(line, "\"ts_unix\":", "\"ts_unix\":-")},
            {},
            {line, line},
            {"{\"op\":\"zzz\"," + line.substr(1)},
            {line.substr(0, line.size() - 1) + ",\"op\":\"zzz\"}"},
            {"not a record"},
            {line + "\r"},
            {"", line, "  "},
            {replace_first(line, "\"remote_hash\"", "\"remote_hasX\"")},
            {replace_first(line, "\"remote_prev_hash\":\"", "\"remote_prev_hash\":\"0")},
            {line.substr(0, line.size() - 1) + ",\"zzz\":1}"},
            {replace_first(line, "\"pid\":", "\"pie\":")},
            {replace_first(replace_first(line, "\"pid\":", "\"pix\":"), "\"ts\":", "\"tt\":")},
            {replace_first(line, "\"source_device\":\"dev-own\"", "\"source_device\":\"dev-\\u006fwn\"")},
            {replace_first(line, "\"dev-own\"", "\"dev-\xC3\xA9\"")},
        };
        for (std::size_t v = 0; v < std::size(variants); ++v) {
            set_log_text(log_with(at, variants[v]));
            expect_same_verdict("line " + std::to_string(at) + " variant " + std::to_string(v), &seen);
        }
    }
    set_log_text(original);
    for (const char* code : {"ok", "audit_receipt_mismatch", "audit_receipt_missing", "audit_unavailable"})
        EXPECT_NE(std::find(seen.begin(), seen.end(), code), seen.end()) << code;
    expect_same_verdict("restored");
    ASSERT_EQ(full_verdict(), "ok");
}

TEST_F(AuditTextChecks, RandomDamageAnswersAsTheFullReading) {
    const std::string original_log = log_text();
    const std::int64_t count = number("SELECT count(*) FROM remote_audit");
    // A fixed seed repeats the same damage on every run. mt19937's output is fixed by the
    // standard, and taking remainders keeps the choices the same across standard libraries, which
    // the distributions do not promise.
    std::mt19937 random(20261229);
    // Characters of JSON syntax and numbers, plus the two bytes of a UTF-8 letter; put in singly,
    // one of those makes invalid UTF-8.
    const std::string bytes = "{}[]\":,-.019e tnru\\\xC3\xA9";
    const auto damage = [&](std::string text) {
        const int edits = 1 + static_cast<int>(random() % 2);
        // One or two edits, each a replacement, an insertion or a removal. The loop stops on empty
        // text, where the remainder by size would divide by zero.
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const std::size_t at = random() % text.size();
            const char byte = bytes[random() % bytes.size()];
            switch (random() % 3) {
                case 0: text[at] = byte; break;
                case 1: text.insert(at, 1, byte); break;
                default: text.erase(at, 1);
            }
        }
        return text;
    };
    for (int round = 0; round < 60; ++round) {
        const auto seq = static_cast<std::int64_t>(1 + random() % static_cast<std::uint64_t>(count));
        const std::string original = entry_text(seq);
        const std::string damaged = damage(original);
        set_entry_text(seq, damaged);
        expect_same_verdict("row " + std::to_string(seq) + ": " + damaged);
        set_entry_text(seq, original);
    }
    for (int round = 0; round < 60; ++round) {
        // Any byte of the log can be hit, newlines included; removing one joins two records into
        // one line.
        const std::string damaged = damage(original_log);
        set_log_text(damaged);
        expect_same_verdict("log round " + std::to_string(round));
    }
    set_log_text(original_log);
    ASSERT_EQ(full_verdict(), "ok");
}

}  // namespace
}  // namespace ct::remote::store::testing
