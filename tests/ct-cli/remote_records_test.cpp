// The records read from the helper's results, one table per group of records over their edge
// cases, and the checks the grant confirmation and the account recovery add after reading.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "ct-cli/remote/records.hpp"
#include "ct-i18n/language.hpp"
#include "support/json_text.hpp"

namespace ct::cli {
namespace {

using base::json::Json;

// The language is a setting of the whole process, and the messages compared here depend on it, so
// it is set before each test and dropped afterwards. One test switches to Chinese and relies on
// that cleanup.
class RemoteResultRecords : public ::testing::Test {
  protected:
    void SetUp() override { i18n::set_language("en"); }
    void TearDown() override { i18n::forget_language_for_tests(); }
};

// What a reading gives: a short description of the record, or "unreadable" (after checking
// that the error is the helper-response error).
template <class R>
std::string outcome_of(const RemoteOutcome<R>& read, const std::function<std::string(const R&)>& describe) {
    // The checks do not stop the test, so a reading that fails with another error reports that
    // mismatch and the row is still compared with its expected text.
    if (const auto* error = std::get_if<CliError>(&read)) {
        EXPECT_EQ(error->code, "invalid_response");
        EXPECT_EQ(error->message, "The helper response is invalid; update Corsanth");
        return "unreadable";
    }
    return describe(std::get<R>(read));
}

// Holds plain pointers. Inputs put together at run time therefore live in named strings that
// outlast the table, and the rows point into them through c_str().
struct Row {
    const char* input;
    const char* expected;
};

// A member that is missing and one that is null both come out as "-", so the tables cannot tell
// the two apart once a record has been read.
std::string opt(const std::optional<std::string>& s) { return s ? *s : "-"; }

TEST_F(RemoteResultRecords, ApprovalAndStatusRecords) {
    // Declared as a std::function because outcome_of deduces its record type from this parameter
    // too, and a bare lambda would not match it.
    const std::function<std::string(const Pending&)> pending = [](const Pending& p) {
        std::string out = "pending " + std::to_string(p.pending.size()) + " recent " + std::to_string(p.recent.size());
        for (const PendingEntry& e : p.pending)
            out += " [" + e.approval_id + " " + opt(e.summary) + " " + opt(e.state) + " " +
                   test::compact(e.extra_fields) + "]";
        for (const ApprovalHistory& h : p.recent)
            out += " [" + h.approval_id + " " + std::string(records::enum_text(h.decision)) + " " +
                   test::compact(h.extra_fields) + "]";
        return out;
    };
    // The record may be an object or an array in member order, with recent optional in both, but a
    // null recent is not the same as a missing one. Entries have to be objects, and one bad entry
    // spoils the reading. Unknown members are kept in extra_fields. A decision is "allow", "deny"
    // or an object with that single name and null, in exact lower case.
    const Row pending_rows[] = {
        {R"({"pending":[]})", "pending 0 recent 0"},
        {R"([[]])", "pending 0 recent 0"},
        {R"([[],[]])", "pending 0 recent 0"},
        {R"({"pending":[],"later":1})", "pending 0 recent 0"},
        {R"({"pending":[],"recent":null})", "unreadable"},
        {R"([[],[],[]])", "unreadable"},
        {R"([])", "unreadable"},
        {R"({"recent":[]})", "unreadable"},
        {R"({"pending":null})", "unreadable"},
        {R"("pending")", "unreadable"},
        {R"({"pending":[{"approval_id":"A1","summary":null,"operation":{"summary":"read x"}}]})",
         R"(pending 1 recent 0 [A1 - - {"operation":{"summary":"read x"}}])"},
        {R"({"pending":[["A1",null,null]]})", "unreadable"},
        {R"({"pending":[{"summary":"s"}]})", "unreadable"},
        {R"({"pending":[{"approval_id":"A1","state":7}]})", "unreadable"},
        {R"({"pending":[],"recent":[{"approval_id":"A2","decision":"allow","decision_seq":12.5}]})",
         R"(pending 0 recent 1 [A2 allow {"decision_seq":12.5}])"},
        {R"({"pending":[],"recent":[{"approval_id":"A2","decision":{"deny":null}}]})",
         "pending 0 recent 1 [A2 deny {}]"},
        {R"({"pending":[],"recent":[{"approval_id":"A2"}]})", "unreadable"},
        {R"({"pending":[],"recent":[{"approval_id":"A2","decision":"Allow"}]})", "unreadable"},
        {R"({"pending":[],"recent":[{"approval_id":"A2","decision":"remember"}]})", "unreadable"},
        {R"({"pending":[],"recent":[{"approval_id":"A2","decision":{"allow":true}}]})", "unreadable"},
        {R"({"pending":[],"recent":[{"approval_id":"A2","decision":{"allow":null,"deny":null}}]})", "unreadable"},
    };
    for (const Row& row : pending_rows)
        EXPECT_EQ(outcome_of(read_pending(test::parsed(row.input)), pending), row.expected) << row.input;

    const std::function<std::string(const Sent&)> sent = [](const Sent& s) { return s.sent ? "sent" : "not sent"; };
    // The value has to be a JSON boolean; 1 and null do not pass. An unknown member is ignored in
    // the object form, while the array form must have exactly one element.
    const Row sent_rows[] = {
        {R"({"sent":true,"other":"x"})", "sent"}, {R"({"sent":false})", "not sent"}, {R"([true])", "sent"},
        {R"({"sent":1})", "unreadable"},          {R"({"sent":null})", "unreadable"}, {R"([])", "unreadable"},
        {R"([true,true])", "unreadable"},         {R"({})", "unreadable"},
    };
    for (const Row& row : sent_rows)
        EXPECT_EQ(outcome_of(read_sent(test::parsed(row.input)), sent), row.expected) << row.input;

    const std::function<std::string(const RemoteStatus&)> status = [](const RemoteStatus& s) {
        return s.relay + " " + std::to_string(s.pending_n) + " " + std::to_string(s.grants_n) + " " +
               test::compact(s.extra_fields);
    };
    // Leaves out pending_n and the braces, so that each variant below differs from a good record
    // in that member alone.
    const std::string fields = R"("relay":"connected","approvers":[{"d":1}],"grants_n":1,"unattended":false,)"
                               R"("runtime_budget_s":180)";
    const std::string pending_2 = "{" + fields + R"(,"pending_n":2,"zz":[1]})";
    // This and the exponent form below equal 2 in value, yet both are refused: a count has to be
    // written as an integer.
    const std::string pending_float = "{" + fields + R"(,"pending_n":2.0})";
    const std::string pending_exp = "{" + fields + R"(,"pending_n":2e0})";
    const std::string pending_negative = "{" + fields + R"(,"pending_n":-1})";
    const std::string pending_null = "{" + fields + R"(,"pending_n":null})";
    const std::string no_pending = "{" + fields + "}";
    // Has the values in a plausible order and is still unreadable, since the status is accepted as
    // an object only, unlike the pending list.
    const std::string array = R"(["connected",[],2,1,false,180])";
    // Just the first row succeeds. It also shows that the unknown member zz is carried along,
    // while the known ones do not appear among the extra fields.
    const Row status_rows[] = {
        {pending_2.c_str(), R"(connected 2 1 {"zz":[1]})"}, {pending_float.c_str(), "unreadable"},
        {pending_exp.c_str(), "unreadable"},                {pending_negative.c_str(), "unreadable"},
        {pending_null.c_str(), "unreadable"},               {no_pending.c_str(), "unreadable"},
        {array.c_str(), "unreadable"},                      {"null", "unreadable"},
    };
    for (const Row& row : status_rows)
        EXPECT_EQ(outcome_of(read_remote_status(test::parsed(row.input)), status), row.expected) << row.input;
}

TEST_F(RemoteResultRecords, GrantDeviceAndDirectiveRecords) {
    const std::function<std::string(const records::GrantConfirmation&)> confirmation =
        [](const records::GrantConfirmation& c) {
            return c.confirmation_token + " " + std::to_string(c.expires_at) + " " + c.device_id + " " + c.label + " " +
                   std::to_string(c.confirmations_left);
        };
    // The last member may be left out and then counts as 1, but null is refused, and so is 300,
    // too large for this count. This record is strict where the lists are lenient: a sixth array
    // element or an unknown object member makes it unreadable, and 1.0 is not accepted as a time.
    const Row confirmation_rows[] = {
        {R"(["tok",100,"dev","Phone"])", "tok 100 dev Phone 1"},
        {R"(["tok",100,"dev","Phone",2])", "tok 100 dev Phone 2"},
        {R"(["tok",100,"dev","Phone",300])", "unreadable"},
        {R"(["tok",100,"dev","Phone",null])", "unreadable"},
        {R"(["tok",100,"dev"])", "unreadable"},
        {R"(["tok",100,"dev","Phone",2,0])", "unreadable"},
        {R"({"confirmation_token":"tok","expires_at":100,"device_id":"dev","label":"Phone"})", "tok 100 dev Phone 1"},
        {R"({"confirmation_token":"tok","expires_at":100,"device_id":"dev","label":"Phone","x":1})", "unreadable"},
        {R"({"confirmation_token":"tok","expires_at":1.0,"device_id":"dev","label":"Phone"})", "unreadable"},
    };
    for (const Row& row : confirmation_rows)
        EXPECT_EQ(outcome_of(read_grant_confirmation(test::parsed(row.input)), confirmation), row.expected)
            << row.input;

    const std::function<std::string(const GrantListResult&)> grants = [](const GrantListResult& l) {
        std::string out = std::to_string(l.grants.size()) + " " + test::compact(l.extra_fields);
        for (const GrantMetadata& g : l.grants)
            out += " [" + g.jti + " " + g.aud + " " + (g.exp ? std::to_string(*g.exp) : "-") + " " + opt(g.sig) + " " +
                   test::compact(g.extra_fields) + "]";
        return out;
    };
    // An expiry may be null or negative but not fractional, and a grant without its signature is
    // still listed. Unknown members are kept at both levels, next_cursor on the list and scope on
    // the grant. In the fourth row the second grant lacks jti, which makes the whole list
    // unreadable, not just that entry.
    const Row grant_rows[] = {
        {R"({"grants":[{"jti":"j","aud":"*","exp":null}],"next_cursor":3})", R"(1 {"next_cursor":3} [j * - - {}])"},
        {R"({"grants":[{"jti":"j","aud":"d","exp":-7,"sig":"s","scope":{}}]})", R"(1 {} [j d -7 s {"scope":{}}])"},
        {R"({"grants":[{"jti":"j","aud":"d","exp":1.5}]})", "unreadable"},
        {R"({"grants":[{"jti":"j","aud":"d"},{"aud":"d"}]})", "unreadable"},
        {R"({"grants":null})", "unreadable"},
        {R"([[]])", "unreadable"},
    };
    for (const Row& row : grant_rows)
        EXPECT_EQ(outcome_of(read_grant_list(test::parsed(row.input)), grants), row.expected) << row.input;

    // The closing brace is missing on purpose of use: the rows append either "}" or a revoked
    // member and then the brace.
    const std::string device = R"({"device_id":"D","label":"Phone","os":"ios","key_kind":"secure_enclave",)"
                               R"("dk_pub":{"kty":"EC"},"ak_q":null,"ak_s":null,"caps":["approve_quick"],)"
                               R"("attestation":null)";
    const std::function<std::string(const DevicesListResult&)> devices = [](const DevicesListResult& l) {
        // The total counts every device that was read, the second number those left after
        // paired_devices has dropped the revoked ones.
        std::string out = std::to_string(l.devices.size()) + " paired " + std::to_string(paired_devices(l.devices).size());
        for (const records::DeviceRecord& d : l.devices)
            out += std::string(" ") + (is_revoked_device(d) ? "revoked" : "paired");
        return out;
    };
    const std::string plain = R"({"devices":[)" + device + "}]}";
    // Four copies of the device differ in revoked alone. Only the JSON value true revokes; the
    // string "true", the number 1 and false leave the device paired, hence four read and three
    // paired.
    const std::string revoked = R"({"devices":[)" + device + R"(,"revoked":true},)" + device + R"(,"revoked":"true"},)" +
                                device + R"(,"revoked":1},)" + device + R"(,"revoked":false}],"x":1})";
    // A device has to be an object with its full set of members; the array form and a record with
    // nothing but an id are refused.
    const Row device_rows[] = {
        {plain.c_str(), "1 paired 1 paired"},
        {revoked.c_str(), "4 paired 3 revoked paired paired paired"},
        {R"({"devices":null})", "unreadable"},
        {R"({"devices":[["D","Phone"]]})", "unreadable"},
        {R"({"devices":[{"device_id":"D"}]})", "unreadable"},
    };
    for (const Row& row : device_rows)
        EXPECT_EQ(outcome_of(read_devices_list(test::parsed(row.input)), devices), row.expected) << row.input;

    const std::function<std::string(const GrantIssueResult&)> issued = [](const GrantIssueResult& r) {
        return r.grant.jti + " " + test::compact(r.extra_fields);
    };
    // A complete grant with a null expiry, in contrast to the last row below, where jti alone is
    // not enough for an issued grant. The list above gets by with far fewer members.
    const std::string grant = R"({"kind":"grant","jti":"g1","iss":"D","iss_alg":"ES256","iss_kind":"device",)"
                              R"("aud":"E","scope":{"level":"device","max_tier":"T1"},"nbf":1,"exp":null,)"
                              R"("origin":"cli","sig":"AAAA"})";
    const std::string issued_ok = R"({"grant":)" + grant + R"(,"note":"x"})";
    const Row issue_rows[] = {
        {issued_ok.c_str(), R"(g1 {"note":"x"})"},
        {R"({"grant":["grant","g1"]})", "unreadable"},
        {R"({"grant":{"jti":"g1"}})", "unreadable"},
    };
    for (const Row& row : issue_rows)
        EXPECT_EQ(outcome_of(read_grant_issue_result(test::parsed(row.input)), issued), row.expected) << row.input;

    // The answer has two layers: the directive's own result, and around it the record whose
    // unknown members end up in extra_fields.
    const std::function<std::string(const DirectiveIssueResult&)> directive = [](const DirectiveIssueResult& r) {
        return r.result.value.id + " " + (r.result.value.ok ? "ok" : "failed") + " " + opt(r.result.value.error) +
               " " + test::compact(r.result.value.state.value) + " " + test::compact(r.extra_fields);
    };
    // A directive that failed is still a readable record, with ok false and its error text. A null
    // error equals a missing one. The state has to be an object, so an empty array is refused, and
    // the inner result is not accepted in array form.
    const Row directive_rows[] = {
        {R"({"result":{"id":"x","ok":true,"state":{"a":1}}})", R"(x ok - {"a":1} {})"},
        {R"({"result":{"id":"x","ok":false,"error":"expired","state":{}},"more":[]})", R"(x failed expired {} {"more":[]})"},
        {R"({"result":{"id":"x","ok":true,"error":null,"state":{}}})", "x ok - {} {}"},
        {R"({"result":{"id":"x","ok":true,"state":[]}})", "unreadable"},
        {R"({"result":["x",true,null,{}]})", "unreadable"},
    };
    for (const Row& row : directive_rows)
        EXPECT_EQ(outcome_of(read_directive_issue(test::parsed(row.input)), directive), row.expected) << row.input;
}

TEST_F(RemoteResultRecords, GrantConfirmationChecks) {
    const std::int64_t now = 1'700'000'000;
    // Serves twice: as the proper first answer, and as the earlier answer that each second one is
    // compared with. Two confirmations are left at this point and the window ends 60 seconds from
    // now.
    const records::GrantConfirmation first{"tok-1", now + 60, "dev", "Laptop", 2};
    struct Case {
        const char* name;
        records::GrantConfirmation answer;
        const char* code;  // "" : passes
    };
    // Covers the edges: a token of 1 to 256 bytes, a non-empty label without control characters
    // such as a line feed, the requested device, exactly two confirmations left, and an expiry
    // later than now but no more than 120 seconds ahead. The last row breaks two rules and gets
    // "expired", so expiry is decided before the count.
    const Case firsts[] = {
        {"a proper first answer", first, ""},
        {"confirmations left 1", {"tok-1", now + 60, "dev", "Laptop", 1}, "invalid_response"},
        {"confirmations left 3", {"tok-1", now + 60, "dev", "Laptop", 3}, "invalid_response"},
        {"a token of 256 bytes", {std::string(256, 't'), now + 60, "dev", "Laptop", 2}, ""},
        {"a token of 257 bytes", {std::string(257, 't'), now + 60, "dev", "Laptop", 2}, "invalid_response"},
        {"no token", {"", now + 60, "dev", "Laptop", 2}, "invalid_response"},
        {"a label with a line feed", {"tok-1", now + 60, "dev", "Lap\ntop", 2}, "invalid_response"},
        {"an empty label", {"tok-1", now + 60, "dev", "", 2}, "invalid_response"},
        {"a label of 4097 bytes", {"tok-1", now + 60, "dev", std::string(4097, 'l'), 2}, "invalid_response"},
        {"another device", {"tok-1", now + 60, "other", "Laptop", 2}, "invalid_response"},
        {"121 s ahead", {"tok-1", now + 121, "dev", "Laptop", 2}, "invalid_response"},
        {"120 s ahead", {"tok-1", now + 120, "dev", "Laptop", 2}, ""},
        {"expiring now", {"tok-1", now, "dev", "Laptop", 2}, "expired"},
        {"expired and also the wrong count", {"tok-1", now - 1, "dev", "Laptop", 1}, "expired"},
    };
    for (const Case& c : firsts) {
        // An empty result means that the answer passes; otherwise it holds the error to report.
        const auto refused = check_first_confirmation(c.answer, "dev", now);
        EXPECT_EQ(refused ? refused->code : "", c.code) << c.name;
        if (refused && refused->code == "expired") {
            EXPECT_EQ(refused->message, "Secondary confirmation has expired");
        }
    }

    // The second answer needs a new token and a count of 1, while device, label and expiry must
    // repeat the first answer's. Even one second more, now + 61 against now + 60, is refused, so
    // the second step cannot extend the window.
    const Case seconds[] = {
        {"a proper second answer", {"tok-2", now + 60, "dev", "Laptop", 1}, ""},
        {"the first token again", {"tok-1", now + 60, "dev", "Laptop", 1}, "invalid_response"},
        {"still two left", {"tok-2", now + 60, "dev", "Laptop", 2}, "invalid_response"},
        {"another window", {"tok-2", now + 61, "dev", "Laptop", 1}, "invalid_response"},
        {"another label", {"tok-2", now + 60, "dev", "Desktop", 1}, "invalid_response"},
        {"another device", {"tok-2", now + 60, "dev2", "Laptop", 1}, "invalid_response"},
        {"no token", {"", now + 60, "dev", "Laptop", 1}, "invalid_response"},
    };
    for (const Case& c : seconds) {
        const auto refused = check_second_confirmation(first, c.answer, "dev", now);
        EXPECT_EQ(refused ? refused->code : "", c.code) << c.name;
    }
    // The answer itself is the proper one from the table; only the clock has moved to the end of
    // the window, and reaching it counts as expired.
    const auto late = check_second_confirmation(first, {"tok-2", now + 60, "dev", "Laptop", 1}, "dev", now + 60);
    // Stops the test when there is no error, since the next line reads it.
    ASSERT_TRUE(late);
    EXPECT_EQ(late->code, "expired");
    // The message is looked up when the check runs, so the switch affects the very next call.
    // TearDown undoes it.
    i18n::set_language("zh");
    EXPECT_EQ(check_first_confirmation({"t", now, "dev", "L", 2}, "dev", now)->message, "二次确认已过期");
}

TEST_F(RemoteResultRecords, PairingRecoveryAndAuditRecords) {
    const std::function<std::string(const PairStarted&)> started = [](const PairStarted& p) {
        // Prints the seven known members and no others, so an unknown member such as new_member
        // has to leave the text unchanged.
        std::string out = "sas=" + p.sas + " uri=" + opt(p.uri) +
                          " exp=" + (p.expires_at ? std::to_string(*p.expires_at) : "-") + " binding=" +
                          (p.binding ? p.binding->relay_url + "," + p.binding->device_id + "," + p.binding->account_id
                                     : "-") +
                          " code=" + (p.recovery_code ? std::string(p.recovery_code->view()) : "-") +
                          " error=" + opt(p.pair_error) + " global=" + std::to_string(p.global_grants);
        return out;
    };
    // Only sas is required, and it may be empty. A missing global_grants counts as 0, but null,
    // negative and fractional values are refused. The outer record tolerates unknown members, the
    // binding inside it does not. In array form the order is sas, uri, expires_at, binding,
    // recovery_code, pair_error, global_grants, and an eighth element is too many.
    const Row pair_rows[] = {
        {R"({"sas":""})", "sas= uri=- exp=- binding=- code=- error=- global=0"},
        {R"([""])", "sas= uri=- exp=- binding=- code=- error=- global=0"},
        {R"({"sas":"1","binding":null,"new_member":{"x":1}})", "sas=1 uri=- exp=- binding=- code=- error=- global=0"},
        {R"({"sas":"1","global_grants":null})", "unreadable"},
        {R"({"sas":"1","global_grants":-1})", "unreadable"},
        {R"({"sas":"1","global_grants":2.5})", "unreadable"},
        {R"({"sas":"1","binding":{"relay_url":"https://r","account_id":"a"}})", "unreadable"},
        {R"({"sas":"1","binding":["https://r","d","a"]})", "sas=1 uri=- exp=- binding=https://r,d,a code=- error=- global=0"},
        {R"({"sas":"1","binding":["https://r","d"]})", "unreadable"},
        {R"({"sas":"1","binding":{"relay_url":"https://r","device_id":"d","account_id":"a","x":1}})", "unreadable"},
        {R"(["1","ct-pair://u",99,null,"code","pair_expired",3])",
         "sas=1 uri=ct-pair://u exp=99 binding=- code=code error=pair_expired global=3"},
        {R"(["1",null,null,null,null,null,4,5])", "unreadable"},
        {R"([])", "unreadable"},
        {R"({"uri":"ct-pair://u"})", "unreadable"},
    };
    for (const Row& row : pair_rows)
        EXPECT_EQ(outcome_of(read_pair_started(test::parsed(row.input)), started), row.expected) << row.input;

    const std::function<std::string(const records::AccountRecoverResult&)> recovered =
        [](const records::AccountRecoverResult& r) {
            return r.binding.account_id + " " + std::string(r.recovery_code.view());
        };
    // The outer record and the binding may each be an array or an object, in either mix. Both
    // members are required and an unknown one is refused, unlike in the pairing record above.
    const Row recover_rows[] = {
        {R"({"binding":["https://r","d","a"],"recovery_code":"c"})", "a c"},
        {R"([{"relay_url":"https://r","device_id":"d","account_id":"a"},"c"])", "a c"},
        {R"([["https://r","d","a"]])", "unreadable"},
        {R"({"binding":["https://r","d"],"recovery_code":"c"})", "unreadable"},
        {R"({"binding":["https://r","d","a"],"recovery_code":"c","x":1})", "unreadable"},
    };
    for (const Row& row : recover_rows)
        EXPECT_EQ(outcome_of(read_account_recover(test::parsed(row.input)), recovered), row.expected) << row.input;

    // In unpadded base64url 43 characters hold 258 bits: 32 bytes and two spare bits, which are
    // zero here because "A" stands for 0.
    const std::string code43(43, 'A');
    struct Recovery {
        const char* name;
        records::AccountRecoverResult result;
        bool accepted;
    };
    // With 42 characters there are 252 bits, 31 bytes; with 44 there are 264, 33 bytes. A final
    // "B" has the value 1 and sets a spare bit, so that text is not the canonical form. The relay
    // is compared as text, where a trailing slash is already a difference, and the device id may
    // not be empty.
    const Recovery recoveries[] = {
        {"32 bytes", {{"https://relay.test", "dev", "acc"}, base::SecretString(code43)}, true},
        {"31 bytes", {{"https://relay.test", "dev", "acc"}, base::SecretString(std::string(42, 'A'))}, false},
        {"33 bytes", {{"https://relay.test", "dev", "acc"}, base::SecretString(std::string(44, 'A'))}, false},
        {"padded", {{"https://relay.test", "dev", "acc"}, base::SecretString(code43 + "=")}, false},
        {"spare bits set", {{"https://relay.test", "dev", "acc"}, base::SecretString(std::string(42, 'A') + "B")}, false},
        {"standard alphabet", {{"https://relay.test", "dev", "acc"}, base::SecretString("+" + std::string(42, 'A'))}, false},
        {"another account", {{"https://relay.test", "dev", "other"}, base::SecretString(code43)}, false},
        {"no device", {{"https://relay.test", "", "acc"}, base::SecretString(code43)}, false},
        {"another relay", {{"https://relay.test/", "dev", "acc"}, base::SecretString(code43)}, false},
    };
    for (const Recovery& r : recoveries) {
        // The record has been read successfully before this check; here it is compared with the
        // account and relay the recovery was meant for.
        const auto refused = check_recovered_account(r.result, "acc", "https://relay.test");
        EXPECT_EQ(!refused, r.accepted) << r.name;
        if (refused) {
            EXPECT_EQ(refused->code, "invalid_response") << r.name;
        }
    }

    const std::function<std::string(const AuditPageResult&)> audit = [](const AuditPageResult& a) {
        return a.page.account_id + " " + a.page.device_id + " " + std::to_string(a.page.entries.size()) + " " +
               std::to_string(a.page.through) + " " +
               (a.page.next_cursor ? std::to_string(*a.page.next_cursor) : "-") + " " + std::to_string(a.head.seq) +
               ":" + a.head.hash + " " + a.page.checkpoint + " " + (a.page.history_complete ? "complete" : "partial");
    };
    const std::string head = R"({"seq":4,"hash":"h"})";
    // Left without its closing brace so that the variants can add members. The entries are an
    // object and a number, because they are counted as raw JSON values and not read as records.
    const std::string object = R"({"account_id":"acc","device_id":"dev","entries":[{"a":1},2],"through":9,)"
                               R"("head":)" + head + R"(,"checkpoint":"encrypted_store","other":true)";
    const std::string plain = object + "}";
    const std::string complete = object + R"(,"history_complete":true,"next_cursor":5})";
    // Null is refused for history_complete, although leaving it out means false. For next_cursor,
    // in the variant below, null is the same as leaving it out.
    const std::string null_complete = object + R"(,"history_complete":null})";
    const std::string null_cursor = object + R"(,"next_cursor":null})";
    // The three inputs from here on each break one rule: entries given as an object instead of an
    // array, a negative through, and a head whose seq is a string.
    const std::string entries_object = R"({"account_id":"acc","device_id":"dev","entries":{},"through":9,"head":)" +
                                       head + R"(,"checkpoint":"c"})";
    const std::string negative = R"({"account_id":"acc","device_id":"dev","entries":[],"through":-1,"head":)" + head +
                                 R"(,"checkpoint":"c"})";
    const std::string bad_head = R"({"account_id":"acc","device_id":"dev","entries":[],"through":1,)"
                                 R"("head":{"seq":"4","hash":"h"},"checkpoint":"c"})";
    // In array form only the last element, history_complete, may be left out. The cursor needs its
    // place: without the null, the head moves into the cursor's position and the reading fails.
    // The head can itself be an array, but needs both seq and hash. An empty checkpoint is
    // readable, which explains the double space in one expected text.
    const Row audit_rows[] = {
        {plain.c_str(), "acc dev 2 9 - 4:h encrypted_store partial"},
        {complete.c_str(), "acc dev 2 9 5 4:h encrypted_store complete"},
        {null_complete.c_str(), "unreadable"},
        {null_cursor.c_str(), "acc dev 2 9 - 4:h encrypted_store partial"},
        {R"(["acc","dev",[],9,null,[4,"h"],"vault_authenticated_metadata"])",
         "acc dev 0 9 - 4:h vault_authenticated_metadata partial"},
        {R"(["acc","dev",[],9,7,[4,"h"],"",true])", "acc dev 0 9 7 4:h  complete"},
        {R"(["acc","dev",[],9,[4,"h"],"c"])", "unreadable"},
        {R"(["acc","dev",[],9,null,[4,"h"],"c",true,1])", "unreadable"},
        {R"(["acc","dev",[],9,null,[4],"c"])", "unreadable"},
        {entries_object.c_str(), "unreadable"},
        {negative.c_str(), "unreadable"},
        {bad_head.c_str(), "unreadable"},
    };
    for (const Row& row : audit_rows)
        EXPECT_EQ(outcome_of(read_audit_page(test::parsed(row.input)), audit), row.expected) << row.input;
}

}  // namespace
}  // namespace ct::cli
