// Relay jobs as the relay client reads them out of a poll reply, the params record of each op
// and how it is written again as the relay's body, and the results written back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ct-base/json_strict.hpp"
#include "ct-records/relay_job.hpp"
#include "record_fixture.hpp"

namespace ct::records {
namespace {

using test::error_of;
using test::kDeviceText;
using test::kEnvelopeText;
using test::text_of;

// Read as a poll reply is: parsed once, a named key twice refused by the document's facts.
template <class T>
Result<T> read_parsed(std::string_view text) {
    // The document is local and is gone when this function returns, so a record that is read here
    // has to hold its own copies of the texts.
    auto doc = ct::base::json::parse(text);
    if (!doc)
        return std::move(doc).error();
    // The context hands the reader the parsed document along with the root value. The duplicate
    // field cases below depend on it, so it must be set before from_value runs.
    ReadContext ctx;
    ctx.doc = &*doc;
    return from_value<T>(doc->root(), ctx);
}

Result<RelayControlCommand> command(std::string_view text) { return read_parsed<RelayControlCommand>(text); }
Result<RelayControlJob> job(std::string_view text) { return read_parsed<RelayControlJob>(text); }

// Both arguments are pasted in unescaped. `params` is raw JSON, which lets a case pass null, an
// array or a string in place of an object.
std::string cmd(std::string_view op, std::string_view params) {
    return R"({"op":")" + std::string(op) + R"(","params":)" + std::string(params) + "}";
}
// The same command with its two keys swapped, for readers that meet the params before they know
// the op.
std::string cmd_params_first(std::string_view op, std::string_view params) {
    return R"({"params":)" + std::string(params) + R"(,"op":")" + std::string(op) + R"("})";
}

using test::kRecover;
using test::OpParams;

// "pending" is not in this list, because the test below expects a refusal without params and
// "pending" reads without them.
std::vector<OpParams> params_of_every_op() { return test::relay_params_of_every_op(); }

// JSON objects have no fixed key order, and the op decides which record the params are read as. A
// reader therefore has to cope with params that arrive first, and must give the same record and
// the same refusals in either order.
TEST(RelayControlParams, EveryOpReadsTheSameWithParamsBeforeOp) {
    for (const auto& c : params_of_every_op()) {
        SCOPED_TRACE(c.op);
        const auto first = command(cmd(c.op, c.params));
        const auto later = command(cmd_params_first(c.op, c.params));
        ASSERT_TRUE(first.ok()) << error_of(first);
        ASSERT_TRUE(later.ok()) << error_of(later);
        EXPECT_EQ(*first, *later);
        // Equality of the two reads would also hold if both picked the same wrong op, so the op is
        // compared with the name that was sent.
        EXPECT_EQ(enum_text(first->op()), std::string_view(c.op));
        // Without params, or with params null, every one of these ops is refused.
        EXPECT_FALSE(command(R"({"op":")" + std::string(c.op) + R"("})").ok());
        // Null counts as no params here, and it is refused in both key orders. ReadingTable shows
        // the opposite for "pending", which takes null.
        EXPECT_FALSE(command(cmd(c.op, "null")).ok());
        EXPECT_FALSE(command(cmd_params_first(c.op, "null")).ok());
    }
}

// Named fields are written in record order and extras follow in byte order, so zeta, alpha comes
// out as alpha, zeta. An extra given twice keeps the last value, but a named field given twice is
// an error, even inside a nested device. recover_account and delete_device take no extras at all.
// The integer 9223372036854775808 is one above the largest i64, so it is refused rather than
// wrapped.
TEST(RelayControlParams, EdgeCases) {
    // Many inputs are cut from the shared fixtures: `substr(0, size() - 1)` drops the closing
    // brace so that members can be appended, and `substr(1)` drops the opening brace so that one
    // can be put in front. The fixtures must therefore stay compact objects without surrounding
    // spaces.
    struct Case {
        const char* name;
        std::string command;
        std::string written;  // the params written again as the relay body; the error when refused
        bool reads = true;
    } cases[] = {
        {"challenge extras in byte order", cmd("challenge", R"({"device_id":"d1","zeta":1,"alpha":2})"),
         R"({"device_id":"d1","alpha":2,"zeta":1})"},
        {"repeated extra keeps the second", cmd("challenge", R"({"device_id":"d1","x":1,"x":2})"),
         R"({"device_id":"d1","x":2})"},
        {"repeated named key", cmd("challenge", R"({"device_id":"d1","device_id":"d2"})"),
         "duplicate field `device_id`", false},
        {"repeated named key inside a nested record",
         cmd("pair_complete", R"({"token":"t","joiner":)" + kDeviceText.substr(0, kDeviceText.size() - 1) +
                                  R"(,"label":"M"}})"),
         "duplicate field `label`", false},
        {"ack without type", cmd("ack", R"({"ids":["m1"]})"), R"({"ids":["m1"]})"},
        {"ack with type null", cmd("ack", R"({"ids":[],"type":null})"), R"({"ids":[]})"},
        {"ack with type", cmd("ack", R"({"type":"grant","ids":["a","b"],"z":0})"),
         R"({"ids":["a","b"],"type":"grant","z":0})"},
        {"pair_start negative exp",
         cmd("pair_start", R"({"token_hash":"h","initiator":)" + kDeviceText + R"(,"exp":-5})"),
         R"({"token_hash":"h","initiator":)" + kDeviceText + R"(,"exp":-5})"},
        {"pair_start fractional exp",
         cmd("pair_start", R"({"token_hash":"h","initiator":)" + kDeviceText + R"(,"exp":1.5})"),
         "invalid type: floating point `1.5`, expected i64", false},
        {"pair_start exp beyond i64",
         cmd("pair_start", R"({"token_hash":"h","initiator":)" + kDeviceText + R"(,"exp":9223372036854775808})"),
         "invalid value: integer `9223372036854775808`, expected i64", false},
        {"confirm keeps its own extras",
         cmd("pair_finish", R"({"pairing_id":"p","confirm":{"sig":"s","note":1,"sas":"123456"},"z":true})"),
         R"({"pairing_id":"p","confirm":{"sas":"123456","sig":"s","note":1},"z":true})"},
        {"messages empty", cmd("messages", R"({"envelopes":[]})"), R"({"envelopes":[]})"},
        {"messages as an object", cmd("messages", R"({"envelopes":{}})"), "invalid type: map, expected a sequence",
         false},
        {"envelope extras after sig in byte order",
         cmd("messages", R"({"envelopes":[)" + kEnvelopeText.substr(0, kEnvelopeText.size() - 1) +
                             R"(,"zz":1,"aa":[2]}]})"),
         R"({"envelopes":[)" + kEnvelopeText.substr(0, kEnvelopeText.size() - 1) + R"(,"aa":[2],"zz":1}]})"},
        {"register an array", cmd("register", "[" + kDeviceText + "]"), "invalid device registration", false},
        {"register a text", cmd("register", R"("d1")"), "invalid device registration", false},
        {"register push_token null", cmd("register", R"({"push_token":null,)" + kDeviceText.substr(1)),
         kDeviceText.substr(0, kDeviceText.size() - 1) + R"(,"push_token":null})"},
        {"register without push_token", cmd("register", kDeviceText), kDeviceText},
        {"register push_token twice",
         cmd("register", kDeviceText.substr(0, kDeviceText.size() - 1) + R"(,"push_token":1,"push_token":2})"),
         "invalid device record", false},
        {"recover_account extra key", cmd("recover_account", kRecover.substr(0, kRecover.size() - 1) + R"(,"x":1})"),
         "unknown field `x`, expected one of `account_id`, `recovery_code`, `new_recovery_code`, `device`, `nonce`, "
         "`sig`",
         false},
        {"delete_device extra key", cmd("delete_device", R"({"device_id":"d2","challenge":"c","sig":"s","x":1})"),
         "unknown field `x`, expected one of `device_id`, `challenge`, `sig`", false},
        {"delete_device without sig", cmd("delete_device", R"({"device_id":"d2","challenge":"c"})"),
         "missing field `sig`", false},
        {"delete_device", cmd("delete_device", R"({"sig":"s","device_id":"d2","challenge":"c"})"),
         R"({"device_id":"d2","challenge":"c","sig":"s"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = command(c.command);
        // ASSERT ends the whole test on a mismatch, so later cases do not run. It is needed
        // because the code below takes the error or the params without checking again.
        ASSERT_EQ(read.ok(), c.reads) << error_of(read);
        if (!c.reads) {
            EXPECT_EQ(read.error().message, c.written);
            continue;
        }
        // The visitor writes whichever record the op selected. The explicit return type is
        // required: std::visit wants one type for every alternative, and the first branch would
        // otherwise return a character pointer.
        const std::string written = std::visit(
            [](const auto& params) -> std::string {
                using T = std::decay_t<decltype(params)>;
                // Has to be `if constexpr`, so that no to_json call is compiled for the empty
                // alternative.
                if constexpr (std::is_same_v<T, std::monostate>)
                    return "";
                else
                    return text_of(to_json(params));
            },
            read->params);
        EXPECT_EQ(written, c.written);
    }
}

// The job and its command are both closed, so a fifth job key or a third command key is refused.
// device_id alone may be missing. "pending" reads with params absent or null but not with `{}`,
// since an empty object is still a map. An array is refused here, although RecoverAccountRequest
// accepts one.
TEST(RelayControlJob, ReadingTable) {
    const std::string pending = R"({"op":"pending"})";
    // Stops right after `"command":`, so each case adds the command and the brace that closes the
    // job. Cases about missing or repeated job keys write the job out in full instead.
    const std::string base = R"({"id":"j1","relay_url":"https://r.example/","device_id":"d1","command":)";
    struct Case {
        const char* name;
        std::string input;
        std::string error;  // empty: reads
    } cases[] = {
        {"pending without params", base + pending + "}", ""},
        {"pending with params null", base + R"({"op":"pending","params":null})" + "}", ""},
        {"pending with params first", base + R"({"params":null,"op":"pending"})" + "}", ""},
        {"pending with params {}", base + R"({"op":"pending","params":{}})" + "}", "invalid type: map, expected unit"},
        {"fifth key", base + pending + R"(,"x":1})",
         "unknown field `x`, expected one of `id`, `relay_url`, `device_id`, `command`"},
        {"third command key", base + R"({"op":"pending","params":null,"x":1})" + "}",
         "unknown field `x`, expected `op` or `params`"},
        {"op in another case", base + R"({"op":"Authenticate","params":)" + kDeviceText + "}}",
         "unknown variant `Authenticate`, expected one of `authenticate`, `register`, `recover_account`, "
         "`pair_start`, `pair_complete`, `pair_finish`, `messages`, `ack`, `challenge`, `pending`, `delete_device`"},
        {"no op", base + R"({"params":null})" + "}", "missing field `op`"},
        {"no command", R"({"id":"j1","relay_url":"u"})", "missing field `command`"},
        {"no id", R"({"relay_url":"u","command":)" + pending + "}", "missing field `id`"},
        {"no relay_url", R"({"id":"j1","command":)" + pending + "}", "missing field `relay_url`"},
        {"id twice", R"({"id":"j1","id":"j2","relay_url":"u","command":)" + pending + "}", "duplicate field `id`"},
        {"op twice", base + R"({"op":"pending","op":"pending"})" + "}", "duplicate field `op`"},
        {"device_id a number", R"({"id":"j1","relay_url":"u","device_id":5,"command":)" + pending + "}",
         "invalid type: integer `5`, expected a string"},
        {"not an object", R"(["j1","u",null,{"op":"pending"}])", "invalid type: sequence, expected struct RelayControlJob"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = job(c.input);
        EXPECT_EQ(error_of(read), c.error.empty() ? "ok" : c.error);
    }

    // The table only shows that such a job reads; the fields themselves are checked here.
    const auto with_device = job(base + pending + "}");
    ASSERT_TRUE(with_device.ok());
    EXPECT_EQ(with_device->id, "j1");
    EXPECT_EQ(with_device->relay_url, "https://r.example/");
    EXPECT_EQ(with_device->device_id, "d1");
    EXPECT_EQ(with_device->command.op(), RelayControlOp::pending);

    // "device_id" null and absent read alike.
    const auto null_device = job(R"({"id":"j1","relay_url":"u","device_id":null,"command":)" + pending + "}");
    // The keys are also given in reverse, with command first, so this read covers job key order as
    // well as the absent device.
    const auto no_device = job(R"({"command":)" + pending + R"(,"relay_url":"u","id":"j1"})");
    ASSERT_TRUE(null_device.ok());
    ASSERT_TRUE(no_device.ok());
    EXPECT_EQ(*null_device, *no_device);
    // Equality alone would also hold if both jobs had the same device, so the absence is checked
    // on its own.
    EXPECT_FALSE(no_device->device_id.has_value());
}

// A job outlives the poll reply it was read from, so its strings and its extra fields must be
// copies and not views into the reply.
TEST(RelayControlJob, DecodedJobOwnsItsTexts) {
    std::string text = R"({"id":"j1","relay_url":"u","command":)" + cmd("challenge", R"({"device_id":"d1","n":"x"})") +
                       "}";
    auto read = job(text);
    ASSERT_TRUE(read.ok());
    // Overwrites the source text in place. A view still pointing into it would now read as blanks,
    // and the comparisons below would fail.
    std::fill(text.begin(), text.end(), ' ');
    EXPECT_EQ(read->id, "j1");
    // std::get throws if the params hold another record, so this also checks that "challenge"
    // selected ChallengeRequest. The extra "n" has to survive along with the named field.
    EXPECT_EQ(text_of(to_json(std::get<ChallengeRequest>(read->command.params))), R"({"device_id":"d1","n":"x"})");
}

// Lets each table row pass a plain value. The conversion to the variant picks the kind from the
// type: a vector of envelopes is written as "pending", and a RelayControlError as "failure".
RelayControlResult result_of(RelayControlResult::Value value) { return RelayControlResult{std::move(value)}; }

TEST(RelayControlResultWriter, EveryKindWrittenAndReadBack) {
    RegisterDeviceResponse registered;
    registered.account_id = "acc";
    registered.device_id = "d1";
    registered.recovery_code = Tristate<ct::base::SecretString>(ct::base::SecretString("rc"));
    // The extras are given as b, a and expected as a, b after the named fields. The null stays in
    // the text, because an extra is kept as it came.
    registered.extra_fields = test::tree(R"({"b":1,"a":null})");
    RecoverAccountResponse recovered{true, "acc", "d1", ct::base::SecretString("code")};
    PairStartResponse started{"p1", test::tree(R"({"x":[1]})")};
    PairCompleteResponse completed;
    completed.pairing_id = "p1";
    completed.initiator = from_json<DeviceRecord>(kDeviceText).value();
    // An empty object as extras adds nothing, so the result is just `{"accepted":3}`.
    AcceptedResponse accepted{3, Json::object()};
    OkResponse ok{true, test::tree(R"({"note":"n"})")};
    // A negative exp checks that the number is written and read back with its sign.
    ChallengeResponse challenge{"c", -7, test::tree(R"({"note":"n"})")};
    // Replaces the closing brace of the fixture with two extras in the wrong order, zz before aa.
    // The two-envelope case expects them sorted, with aa first, inside each element.
    const auto envelope = from_json<Envelope>(kEnvelopeText.substr(0, kEnvelopeText.size() - 1) + R"(,"zz":1,"aa":2})");
    // Must stop the test here, because the table below dereferences the envelope while it is being
    // built.
    ASSERT_TRUE(envelope.ok());

    // `text` is the exact compact form with kind before value. An empty list of envelopes is
    // written as `[]`, and a failure carries its error name as a bare string rather than an
    // object.
    struct Case {
        RelayControlResult result;
        std::string text;
    } cases[] = {
        {result_of(Authenticated{"acc"}), R"({"kind":"authenticated","value":{"account_id":"acc"}})"},
        {result_of(registered),
         R"({"kind":"registered","value":{"account_id":"acc","device_id":"d1","recovery_code":"rc","a":null,"b":1}})"},
        {result_of(recovered),
         R"({"kind":"recovered","value":{"ok":true,"account_id":"acc","device_id":"d1","recovery_code":"code"}})"},
        {result_of(started), R"({"kind":"pair_started","value":{"pairing_id":"p1","x":[1]}})"},
        {result_of(completed), R"({"kind":"pair_completed","value":{"pairing_id":"p1","initiator":)" + kDeviceText + "}}"},
        {result_of(accepted), R"({"kind":"accepted","value":{"accepted":3}})"},
        {result_of(ok), R"({"kind":"ok","value":{"ok":true,"note":"n"}})"},
        {result_of(challenge), R"({"kind":"challenge","value":{"challenge":"c","exp":-7,"note":"n"}})"},
        {result_of(std::vector<Envelope>{}), R"({"kind":"pending","value":[]})"},
        {result_of(std::vector<Envelope>{*envelope, *envelope}),
         R"({"kind":"pending","value":[)" + kEnvelopeText.substr(0, kEnvelopeText.size() - 1) + R"(,"aa":2,"zz":1},)" +
             kEnvelopeText.substr(0, kEnvelopeText.size() - 1) + R"(,"aa":2,"zz":1}]})"},
        {result_of(RelayControlError::rate_limited), R"({"kind":"failure","value":"rate_limited"})"},
        {result_of(RelayControlError::invalid_identity_challenge),
         R"({"kind":"failure","value":"invalid_identity_challenge"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(text_of(to_json(c.result)), c.text);
        EXPECT_EQ(to_value(c.result), test::tree(c.text));
        const auto back = from_json<RelayControlResult>(c.text);
        ASSERT_TRUE(back.ok()) << error_of(back);
        // Comparing records after the round trip catches a kind that is written correctly but read
        // into another alternative.
        EXPECT_EQ(*back, c.result);

        // The same result is wrapped with the id of its job. The expected text embeds `c.text`
        // unchanged, so the wrapper must not alter or reorder what the result writes by itself.
        const RelayControlCompleteParams params{"j1", c.result};
        const std::string complete = text_of(to_json(params));
        EXPECT_EQ(complete, R"({"id":"j1","result":)" + c.text + "}");
        const auto params_back = from_json<RelayControlCompleteParams>(complete);
        ASSERT_TRUE(params_back.ok()) << error_of(params_back);
        EXPECT_EQ(*params_back, params);
    }
}

}  // namespace
}  // namespace ct::records
