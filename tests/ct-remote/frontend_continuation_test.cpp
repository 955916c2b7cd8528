// A front end's credential operation made ready for approval, and its run once approved,
// over a real runtime and approvals database, a live session of the helper's production
// object (a scripted process table) holding a real unlocked vault, and the real local
// dispatcher running a `get` inside the session.
#include "ct-remote/approvals/continuation.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ct-core/dispatch.hpp"
#include "ct-remote/approvals/road.hpp"
#include "ct-remote/startup/runtime_engine.hpp"
#include "ct-vault/audit_log.hpp"
#include "ct-vault/credentials.hpp"
#include "engine_fixture.hpp"
#include "scripted_inspector.hpp"

namespace ct::remote::store::testing {
namespace {

using ct::records::Tier;
using ct::test::run_task;

// An owner who is never asked: an approved `get` needs no confirmation.
class AbsentOwner final : public ct::core::OwnerAgent {
  public:
    // Both answers are negative: an operation that did turn to the owner would get an error or a
    // false here, and its test would fail instead of passing on a consent nobody meant to give.
    boost::asio::awaitable<ct::base::Status> authenticate(std::string) override {
        co_return ct::base::coded_error("no_agent");
    }
    boost::asio::awaitable<ct::base::Result<bool>> confirm(std::string, std::string) override { co_return false; }
};

// The members are initialised in the order they are declared, and some need an earlier one:
// `sessions` takes `inspector`, and `session_vault` is made under the path of `session_dir`.
// Moving a line above what it uses would read an object not yet built.
class FrontendContinuation : public EngineTest {
  protected:
    std::shared_ptr<ct::test::ScriptedInspector> inspector = std::make_shared<ct::test::ScriptedInspector>();
    std::shared_ptr<HelperProduction> sessions = make_helper_production(inspector, clock);
    ct::vault::testing::TempDir session_dir;
    std::shared_ptr<ct::vault::Vault> session_vault =
        std::make_shared<ct::vault::Vault>(ct::vault::testing::make_unlocked_vault(session_dir.path()));
    // One lock for the whole fixture: `session_parts` hands the same one to each run, whichever
    // session asks.
    std::shared_ptr<ct::async::AsyncLock> permit = std::make_shared<ct::async::AsyncLock>();
    AbsentOwner owner;
    // What the owner answers when a session asks for a confirmation, and what it was asked.
    ct::base::Status owner_answer;
    // Grows by one with each question, so its size tells how often the owner was asked. A default
    // `owner_answer` counts as consent; a test that wants a refusal assigns an error before it
    // asks again.
    std::vector<std::string> confirm_messages;

    FrontendContinuation() {
        // "github/main" may be called over HTTP at one host, while "notes/plain" below has no HTTP
        // configuration at all. The tests use the second one where a credential must lack what an
        // operation needs.
        store_credential("github", "main", [](ct::vault::CredentialWrite& write) {
            ct::vault::HttpConfig http;
            http.allowed_hosts = {"api.example.com"};
            write.http = http;
        });
        store_credential("notes", "plain");
        // The session is registered before the runtime is built over the same `sessions` object,
        // so a request built later finds "s-1" live without further preparation.
        open_session("s-1", kAgentPid);
        // The helper's own production object runs what the runtime approves.
        build_runtime({}, sessions);
    }

    // Returns void because a fatal gtest assertion needs that. A failed store leaves this helper
    // only; the constructor or test that called it goes on.
    void store_credential(const std::string& type, const std::string& name,
                          const std::function<void(ct::vault::CredentialWrite&)>& edit = nullptr) {
        ct::vault::CredentialWrite write;
        write.type = type;
        write.name = name;
        // The value follows from the name, so "main" is stored as "s3cret-main", the text that the
        // tests look for in the result of an approved `get`.
        write.value = ct::base::SecretString(std::string_view("s3cret-" + name));
        // Lets a test store "github/main" a second time with another configuration, which is how a
        // credential is made to differ from the one a request was built for.
        write.overwrite = true;
        // The edit comes last, so it can replace any of the values set above.
        if (edit)
            edit(write);
        ASSERT_TRUE(ct::vault::set_credential(*session_vault, write).ok());
    }

    // Makes the parts of one run anew, around the shared permit and vault. The context repeats
    // what `open_session` puts in the handle, and the two have to be kept alike.
    SessionOperationParts session_parts(const std::string& id) {
        SessionOperationParts parts;
        parts.permit = permit;
        parts.vault = session_vault;
        parts.context.session = id;
        parts.context.client = "codex";
        parts.context.cwd = "/home/o/p";
        // The coroutine reads `this` and `id` from the closure, not from its own frame, so the
        // closure kept in `parts.dispatch` must outlive the awaitable it returns.
        parts.dispatch = [this, id](const ct::vault::Vault& bound, std::size_t op,
                                    JsonBox params) -> boost::asio::awaitable<ct::base::Result<JsonBox>> {
            ct::ipc::ClientContext client;
            client.session = id;
            // `client` and `context` are locals of the coroutine and stay in its frame until the
            // awaited dispatch has ended. The owner belongs to the fixture and outlives both.
            ct::core::DispatchContext context{.vault = bound, .client = client, .agent = owner};
            // The operation arrives as a plain number and is cast back, so the number has to be
            // the value of a `DispatchOp` enumerator.
            co_return co_await ct::core::dispatch_request(context, static_cast<ct::core::DispatchOp>(op),
                                                          std::move(params));
        };
        return parts;
    }

    void open_session(const std::string& id, std::uint32_t pid) {
        // The process enters the scripted table first, so that it exists under this pid and uid by
        // the time the session is registered for it.
        inspector->run(pid, kAgentUid);
        auto handle = std::make_shared<SessionHandle>();
        handle->context.session = id;
        handle->context.client = "codex";
        handle->context.cwd = "/home/o/p";
        handle->vault = session_vault;
        // Not a coroutine itself: it passes on the awaitable of `run_session_operation`. The parts
        // are made at each call, so a later run takes nothing over from an earlier one except the
        // shared permit and vault.
        handle->run = [this, id](std::string op, JsonBox params, std::string binding) {
            return run_session_operation(session_parts(id), std::move(op), std::move(params), std::move(binding));
        };
        // The message is recorded before the answer is given, so a question that gets a refusal is
        // counted as well.
        handle->confirm = [this](std::string message) -> boost::asio::awaitable<ct::base::Status> {
            confirm_messages.push_back(std::move(message));
            co_return owner_answer;
        };
        ASSERT_TRUE(sessions->register_live_session(id, kAgentUid, pid, 3600, std::move(handle)));
    }

    // Builds a request and runs nothing. The tests either look at the request or pass it to
    // `execute` or `execute_approved`. A text that names another session is the way to ask for one
    // that is not live.
    ct::base::Result<OperationRequest> build(const std::string& op, const char* params_text,
                                             std::string session = "s-1") {
        return run_task(
            continue_frontend_operation(*runtime, *sessions, std::move(session), op, json_of(params_text), true));
    }
    // For parameters that a test has put together or altered as a value; the session is fixed to
    // "s-1".
    ct::base::Result<OperationRequest> build(const std::string& op, Json params) {
        return run_task(continue_frontend_operation(*runtime, *sessions, "s-1", op, std::move(params), true));
    }
    // As approval creation leaves it: bound to the asking session.
    ct::base::Result<JsonBox> execute_approved(OperationRequest request) {
        (*request.canonical)["session_id"] = "s-1";
        return execute(std::move(request));
    }
    // Runs the request exactly as given, so a test can leave out or change the session, the agent
    // or the binding. The canonical form and the binding are moved out, which spends the request:
    // each run needs one of its own.
    ct::base::Result<JsonBox> execute(OperationRequest request) {
        return run_task(
            execute_approved_operation(*sessions, std::move(request.canonical), std::move(request.binding)));
    }
    // Counts as a run only a record that has both a `client` and an `ok`. Records of another shape
    // are dropped, so the tests can expect exact numbers although the fixture has written to the
    // same vault.
    std::vector<ct::vault::AuditRecord> vault_audit() {
        auto records = ct::vault::read_all_audit_records(*session_vault);
        EXPECT_TRUE(records.ok());
        std::vector<ct::vault::AuditRecord> runs;
        // A function that returns a value cannot use a fatal assertion, so an unreadable log is
        // marked as a failure above and then reported as no runs.
        if (!records)
            return runs;
        for (auto& record : *records)
            if (record.contains("client") && record.contains("ok"))
                runs.push_back(std::move(record));
        return runs;
    }
};

TEST_F(FrontendContinuation, OperationsOutsideTheApprovalSetAreRefusedByKind) {
    struct Case {
        const char* op;
        const char* code;
    };
    // The parameters are the same for each row, so the code depends on the name alone. "set" and
    // "settings" are known but denied by policy, whereas "steal" is unknown. Names are matched
    // with their case: "get" passes and "Get" is as unknown as "steal".
    const Case cases[] = {
        {"gatewayOpen", "ok"},
        {"get", "ok"},
        {"totp", "ok"},
        {"set", "policy_denied_t3"},
        {"settings", "policy_denied_t3"},
        {"steal", "invalid_operation"},
        {"Get", "invalid_operation"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(code_of(build(c.op, R"({"type":"github","name":"main","purpose":"deploy the site"})")), c.code)
            << c.op;
    // A session that was never opened gets the same code as one that has ended.
    EXPECT_EQ(code_of(build("get", R"({"type":"github","name":"main","purpose":"deploy"})", "s-gone")),
              "session_expired");
    // A missing name, a name that is a number and a name that is not stored all give one code, so
    // the answer does not tell which of them was the reason.
    EXPECT_EQ(code_of(build("get", R"({"type":"github","purpose":"deploy"})")), "invalid_credential");
    EXPECT_EQ(code_of(build("get", R"({"type":"github","name":7,"purpose":"deploy"})")), "invalid_credential");
    EXPECT_EQ(code_of(build("get", R"({"type":"github","name":"other","purpose":"deploy"})")), "invalid_credential");
}

TEST_F(FrontendContinuation, APurposeMustSurviveCleaningAndIsCutTo300Units) {
    for (const char* purpose : {R"("a")", R"("   ")", R"("\u200b \u200b\u2060 ")", R"(" x\u200b ")", "7", "null"}) {
        const std::string params = std::string(R"({"type":"github","name":"main","purpose":)") + purpose + "}";
        EXPECT_EQ(code_of(build("get", params.c_str())), "purpose_required") << purpose;
    }
    // Length is treated differently from emptiness: 500 letters are not refused but cut to the
    // first 300. The letters are ASCII, so bytes and units give the same count here.
    Json params = json_of(R"({"type":"github","name":"main"})");
    params["purpose"] = ct::base::json::text(std::string(500, 'p'));
    const auto built = build("get", params);
    ASSERT_TRUE(built.ok()) << code_of(built);
    EXPECT_EQ((*built->canonical)["purpose"], ct::base::json::text(std::string(300, 'p')));
}

TEST_F(FrontendContinuation, TheRequestCarriesTheSessionsAgentTheCredentialAndTheStagedParameters) {
    // Apart from the credential and a purpose with stray blanks, the call brings keys that must
    // not reach the staged parameters, among them an `agent` of its own, and one, `field`, that
    // must.
    const auto built = build(
        "get", R"({"type":"github","name":"main","purpose":"  deploy\n the site ","approval_id":"x","wait_in_call_ms":5,)"
               R"("runtime_budget_s":9,"agent":{"pid":1},"viaProxy":true,"nonce":"n","exp":3,"max_wait_ms":4,"field":"value"})");
    ASSERT_TRUE(built.ok()) << code_of(built);
    const Json& canonical = *built->canonical;
    EXPECT_EQ(canonical["v"], 1);
    EXPECT_EQ(canonical["kind"], "use");
    EXPECT_EQ(canonical["requester"], std::string(kOwnDevice));
    EXPECT_EQ(canonical["action"], json_of(R"({"kind":"get"})"));
    EXPECT_EQ(canonical["credential"], "github/main");
    // Cleaning trims both ends and turns the line break with the blank after it into a single
    // space: "  deploy\n the site " becomes "deploy the site".
    EXPECT_EQ(canonical["purpose"], "deploy the site");
    EXPECT_EQ(canonical["agent"]["runtime"], "codex");
    EXPECT_EQ(canonical["agent"]["repo_or_cwd"], "/home/o/p");
    // The call claimed an agent with pid 1. The request carries the pid of the session's
    // registered process instead, and the hash and start time below follow from that same pid.
    EXPECT_EQ(canonical["agent"]["pid"], kAgentPid);
    EXPECT_EQ(canonical["agent"]["uid"], kAgentUid);
    EXPECT_EQ(canonical["agent"]["exe_sha256"], "hash-" + std::to_string(kAgentPid));
    EXPECT_EQ(canonical["agent"]["start_time"], 500 + kAgentPid);
    // The value itself is left open here. What counts is that it changes when the credential is
    // reconfigured, which the tests of the run rely on.
    EXPECT_TRUE(canonical["credential_binding"].is_string());
    EXPECT_FALSE(canonical.contains("method"));
    EXPECT_FALSE(canonical.contains("frontend"));
    EXPECT_EQ(built->tier, Tier::T2);
    EXPECT_EQ(built->level, ct::records::ApprovalLevel::strong);
    EXPECT_TRUE(built->scope_choices.empty());
    EXPECT_EQ(built->requested_scope, ct::records::ScopeOption::per_credential);
    // A `get` has no request to describe, so this is empty; for `httpRequest` it holds the summary
    // and the size of the body.
    EXPECT_FALSE(built->operation);
    ASSERT_TRUE(built->credential);
    EXPECT_EQ(built->credential->ref, "github/main");
    EXPECT_EQ(built->credential->kind.text(), "static");
    EXPECT_FALSE(built->credential->proxy_only);
    // Taken from the credential's allowed hosts, since the call named none.
    EXPECT_EQ(built->grant_hosts, std::vector<std::string>{"api.example.com"});
    EXPECT_EQ(built->grant_methods.size(), 6u);
    EXPECT_EQ((*built->context)["session_id"], "s-1");
    EXPECT_EQ(built->binding.label, "get");
    // Compared after parsing, so spacing does not count. Of the keys sent, just these four remain,
    // and the purpose is staged in its cleaned form, the same text that the canonical request
    // shows.
    EXPECT_EQ(json_of(std::string(built->binding.bytes.view())),
              json_of(R"({"type":"github","name":"main","purpose":"deploy the site","field":"value"})"));

    // A code of tier T1 offers the owner's grant mode as its second option.
    const auto code = build("totp", R"({"type":"github","name":"main","purpose":"sign in"})");
    ASSERT_TRUE(code.ok());
    EXPECT_EQ(code->tier, Tier::T1);
    EXPECT_EQ(code->level, ct::records::ApprovalLevel::quick);
    EXPECT_EQ(code->scope_choices, std::vector<ct::records::ScopeOption>{ct::records::ScopeOption::per_credential});
}

TEST_F(FrontendContinuation, HttpRequestsAreCheckedAndDescribed) {
    // The method, the host and the query are written in an unusual way on purpose, so that the
    // canonical form below shows what is normalised: "get" to "GET" and "API.example.com" to lower
    // case.
    const auto get = build("httpRequest", R"({"type":"github","name":"main","purpose":"list repos","method":"get",)"
                                          R"("url":"https://API.example.com/repos/x?page=2&per%20page=3","query":{"z":1,"a":2},)"
                                          R"("headers":{"Accept":"json"}})");
    ASSERT_TRUE(get.ok()) << code_of(get);
    const Json& canonical = *get->canonical;
    EXPECT_EQ(canonical["method"], "GET");
    EXPECT_EQ(canonical["host"], "api.example.com");
    EXPECT_EQ(canonical["path"], "/repos/x");
    // Names without values: first those in the URL, in their order and with "per%20page" decoded,
    // then those of the `query` object, "a" before "z" although "z" was written first.
    EXPECT_EQ(canonical["query_keys"], json_of(R"(["page","per page","a","z"])"));
    // The digest is taken over the compact JSON text of the headers, so it depends on the exact
    // serialised form.
    EXPECT_EQ(canonical["headers_digest"], ct::records::sha256_hex(R"({"Accept":"json"})"));
    // A request without a body has no such key, which keeps it apart from one whose body is empty.
    EXPECT_FALSE(canonical.contains("body_sha256"));
    EXPECT_EQ(get->tier, Tier::T1);
    ASSERT_TRUE(get->operation);
    // The summary stops at the path; the query is left to `query_keys`.
    EXPECT_EQ(get->operation->summary, "GET api.example.com/repos/x");
    EXPECT_EQ(get->operation->body_bytes, 0u);

    const auto post = build("httpRequest", R"({"type":"github","name":"main","purpose":"file a bug","method":"POST",)"
                                           R"("url":"https://api.example.com/issues","body":{"title":"t"}})");
    ASSERT_TRUE(post.ok()) << code_of(post);
    // The method alone moves the tier: the GET above is T1, this POST to the same host is T2.
    EXPECT_EQ(post->tier, Tier::T2);
    EXPECT_EQ((*post->canonical)["body_sha256"], ct::records::sha256_hex(R"({"title":"t"})"));
    // The size is that of the serialised text, not of the fields: {"title":"t"} has 13 bytes.
    EXPECT_EQ(post->operation->body_bytes, 13u);

    struct Case {
        const char* params;
        const char* code;
    };
    // The rows with a body show where "no body" ends: null counts as none and passes with GET,
    // while an empty object is a body and is refused with HEAD. The last four refuse a host that
    // is not allowed, plain http, a url that is not a text and a missing url.
    const Case cases[] = {
        {R"({"method":"OPTIONS","url":"https://api.example.com/x"})", "invalid_http_request"},
        {R"({"method":"GET","url":"https://api.example.com/x","body":"b"})", "invalid_http_request"},
        {R"({"method":"HEAD","url":"https://api.example.com/x","body":{}})", "invalid_http_request"},
        {R"({"method":"GET","url":"https://api.example.com/x","body":null})", "ok"},
        {R"({"url":"https://elsewhere.example/x"})", "invalid_http_request"},
        {R"({"url":"http://api.example.com/x"})", "invalid_http_request"},
        {R"({"url":7})", "invalid_http_request"},
        {R"({})", "invalid_http_request"},
    };
    for (const Case& c : cases) {
        Json params = json_of(c.params);
        params["type"] = "github";
        params["name"] = "main";
        params["purpose"] = "call";
        EXPECT_EQ(code_of(build("httpRequest", params)), c.code) << c.params;
    }
    // A credential without a proxy configuration cannot be called through the proxy at all.
    EXPECT_EQ(code_of(build("httpRequest", R"({"type":"notes","name":"plain","purpose":"call","url":"https://a.example/"})")),
              "invalid_http_request");
}

TEST_F(FrontendContinuation, BodiesUpToOneMebibytePassTheBodyRuleAndTheStagedTextIsBoundedToo) {
    // Gives only the code for a body of `size` letters, so that the three calls below differ in
    // nothing but that size.
    const auto with_body = [&](std::size_t size) {
        Json params = json_of(R"({"type":"github","name":"main","purpose":"upload","method":"POST",)"
                              R"("url":"https://api.example.com/up"})");
        params["body"] = ct::base::json::text(std::string(size, 'b'));
        return code_of(build("httpRequest", std::move(params)));
    };
    // The body itself is within bounds; the staged parameters around it are not.
    EXPECT_EQ(with_body(1048576), "payload_too_large");
    // One byte above 1024 * 1024 = 1048576 breaks the body rule itself. That the code differs from
    // the one above shows that this rule is applied before the bound on the staged text.
    EXPECT_EQ(with_body(1048577), "invalid_http_request");
    // With 576 bytes fewer than a mebibyte, the body and the other parameters fit together.
    EXPECT_EQ(with_body(1048000), "ok");
}

TEST_F(FrontendContinuation, AStoredTestRequestIsWhatHttpTestCalls) {
    // The call cannot make up for a missing stored request: without one there is nothing to send,
    // and the build is refused.
    EXPECT_EQ(code_of(build("httpTest", R"({"type":"github","name":"main","purpose":"check it"})")),
              "invalid_http_request");
    // The store replaces the credential, so the allowed hosts have to be given again beside the
    // test request. The caller still sends neither method nor url; both come from here, with "get"
    // turned into "GET".
    store_credential("github", "main", [](ct::vault::CredentialWrite& write) {
        ct::vault::HttpConfig http;
        http.allowed_hosts = {"api.example.com"};
        http.test = ct::vault::TestRequest{"get", "https://api.example.com/user", std::nullopt, std::nullopt};
        write.http = http;
    });
    const auto built = build("httpTest", R"({"type":"github","name":"main","purpose":"check it"})");
    ASSERT_TRUE(built.ok()) << code_of(built);
    EXPECT_EQ((*built->canonical)["method"], "GET");
    EXPECT_EQ((*built->canonical)["path"], "/user");
}

TEST_F(FrontendContinuation, TheFrontendRecordIsReadStrictlyAndMustFitTheOperation) {
    struct Case {
        const char* frontend;
        const char* op;
        const char* code;
    };
    // The record may be an object or an array of tool, operation and optional options. A wrong
    // shape, such as an unknown key, a missing or non-text `op`, a fourth element or options that
    // are no object, gives `invalid_json`. A well-formed record that does not fit gives
    // `invalid_continuation`: `credential_get` with `totp`, or `credential_get` with options,
    // which `credential_export_file` may have.
    const Case cases[] = {
        {R"({"tool":"credential_get","op":"get"})", "get", "ok"},
        {R"(["credential_get","get"])", "get", "ok"},
        {R"(["credential_export_file","get",{"field":"password"}])", "get", "ok"},
        {R"({"tool":"credential_get","op":"get","extra":1})", "get", "invalid_json"},
        {R"({"tool":"credential_get"})", "get", "invalid_json"},
        {R"({"tool":"credential_get","op":5})", "get", "invalid_json"},
        {R"(["credential_get"])", "get", "invalid_json"},
        {R"(["credential_get","get",{},1])", "get", "invalid_json"},
        {R"(["credential_get","get",[]])", "get", "invalid_json"},
        {R"("credential_get")", "get", "invalid_json"},
        {R"({"tool":"credential_get","op":"totp"})", "totp", "invalid_continuation"},
        {R"({"tool":"credential_totp_code","op":"totp"})", "get", "invalid_continuation"},
        {R"({"tool":"credential_get","op":"get","options":{"field":"x"}})", "get", "invalid_continuation"},
    };
    for (const Case& c : cases) {
        Json params = json_of(R"({"type":"github","name":"main","purpose":"read it"})");
        params["frontend"] = json_of(c.frontend);
        const auto built = build(c.op, params);
        EXPECT_EQ(code_of(built), c.code) << c.frontend;
        if (built) {
            // The record is kept in the form it came in, so an array stays an array, both in the
            // canonical request and in the staged parameters.
            EXPECT_EQ((*built->canonical)["frontend"], json_of(c.frontend));
            EXPECT_EQ(json_of(std::string(built->binding.bytes.view()))["frontend"], json_of(c.frontend));
        }
    }
}

TEST_F(FrontendContinuation, AnApprovedGetRunsInsideTheSessionAndIsAuditedOnce) {
    auto built = build("get", R"({"type":"github","name":"main","purpose":"deploy the site"})");
    ASSERT_TRUE(built.ok()) << code_of(built);
    const auto ran = execute_approved(std::move(*built));
    ASSERT_TRUE(ran.ok()) << code_of(ran);
    // The first dereference opens the result, the second the box around the JSON value.
    EXPECT_EQ((**ran)["value"], "s3cret-main");
    const auto audit = vault_audit();
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0]["op"], "get");
    EXPECT_EQ(audit[0]["session"], "s-1");
    EXPECT_EQ(audit[0]["ok"], true);
    // The same id that the session's dispatch function put in its client context.
    EXPECT_EQ(audit[0]["client"]["session"], "s-1");
}

// Both requests build without an error and fail only when they run, so what was valid at approval
// is examined again at execution.
TEST_F(FrontendContinuation, ARunRefusesWhatNoLongerMatchesTheApproval) {
    // Reconfigured after the approval: the binding differs.
    auto changed = build("get", R"({"type":"github","name":"main","purpose":"deploy the site"})");
    ASSERT_TRUE(changed.ok());
    // Adding one host is enough to change the binding, even though the `get` itself makes no use
    // of the hosts.
    store_credential("github", "main", [](ct::vault::CredentialWrite& write) {
        ct::vault::HttpConfig http;
        http.allowed_hosts = {"api.example.com", "uploads.example.com"};
        write.http = http;
    });
    EXPECT_EQ(code_of(execute_approved(std::move(*changed))), "credential_operation_failed");

    // A one-time code of a credential that holds no code.
    auto code = build("totp", R"({"type":"notes","name":"plain","purpose":"sign in"})");
    // Building does not look at whether the credential can give a code; "notes/plain" is turned
    // away in the run.
    ASSERT_TRUE(code.ok()) << code_of(code);
    EXPECT_EQ(code_of(execute_approved(std::move(*code))), "credential_operation_failed");
    // Refused before the dispatcher: nothing ran, nothing was audited.
    EXPECT_TRUE(vault_audit().empty());
}

TEST_F(FrontendContinuation, TheExecutionChecksTheAgentAndTheBindingInOrder) {
    // Gives each case an unspent request that would pass as it is, so one edit is the sole cause
    // of the refusal.
    const auto fresh = [&] {
        auto built = build("get", R"({"type":"github","name":"main","purpose":"deploy the site"})");
        EXPECT_TRUE(built.ok());
        OperationRequest request = std::move(*built);
        (*request.canonical)["session_id"] = "s-1";
        return request;
    };
    struct Case {
        std::function<void(Json&)> edit;
        const char* code;
    };
    // A session id that is missing or no text is `session_unavailable`; a proper id that is not
    // live is `session_expired`. The start time must match in type as well as value: 500.0 + pid
    // is the same number as the scripted one but not an integer, and is refused like the time one
    // higher.
    const std::vector<Case> cases = {
        {[](Json& c) { c.erase("session_id"); }, "session_unavailable"},
        {[](Json& c) { c["session_id"] = 1; }, "session_unavailable"},
        {[](Json& c) { c["session_id"] = "s-gone"; }, "session_expired"},
        {[](Json& c) { c["agent"]["pid"] = kAgentPid + 1; }, "agent_identity_mismatch"},
        {[](Json& c) { c["agent"]["exe_sha256"] = "other"; }, "agent_identity_mismatch"},
        {[](Json& c) { c["agent"]["start_time"] = -1; }, "agent_identity_mismatch"},
        {[](Json& c) { c["agent"]["start_time"] = 500.0 + kAgentPid; }, "agent_identity_mismatch"},
        {[](Json& c) { c["agent"]["start_time"] = 501 + kAgentPid; }, "agent_identity_mismatch"},
        {[](Json& c) { c["agent"].erase("start_time"); }, "agent_identity_mismatch"},
        {[](Json& c) { c.erase("credential_binding"); }, "invalid_execution_binding"},
        {[](Json& c) { c["credential_binding"] = 3; }, "invalid_execution_binding"},
    };
    for (const Case& c : cases) {
        OperationRequest request = fresh();
        c.edit(*request.canonical);
        // Uses `execute` because `execute_approved` would write the session id back and undo the
        // first three edits.
        EXPECT_EQ(code_of(execute(std::move(request))), c.code) << c.code;
    }
    // The session stays alive through every refusal.
    EXPECT_TRUE(sessions->find_live_session("s-1").ok());

    OperationRequest unknown = fresh();
    // The operation to run is taken from the label of the binding, so an unknown label is refused
    // although the canonical form still says `get`.
    unknown.binding.label = "steal";
    EXPECT_EQ(code_of(execute(std::move(unknown))), "invalid_operation");
    OperationRequest broken = fresh();
    // A key given twice makes the staged text invalid; neither of the two values is chosen.
    broken.binding.bytes = ct::base::SecretBuffer(std::string_view(R"({"type":"a","type":"b"})"));
    EXPECT_EQ(code_of(execute(std::move(broken))), "invalid_json");
    EXPECT_TRUE(vault_audit().empty());
}

TEST_F(FrontendContinuation, AGatewayForwardIsAuthorisedOnlyOverTheSameCredential) {
    const char* params = R"({"type":"github","name":"main","purpose":"proxy","method":"GET","url":"https://api.example.com/x"})";
    // Builds an ordinary HTTP request and changes the label alone, so that the run takes the way
    // of a gateway forward with the parameters and the binding of an approved call.
    const auto forward = [&] {
        auto built = build("httpRequest", params);
        EXPECT_TRUE(built.ok()) << code_of(built);
        OperationRequest request = std::move(*built);
        (*request.canonical)["session_id"] = "s-1";
        request.binding.label = "gatewayForward";
        return request;
    };
    const auto allowed = execute(forward());
    ASSERT_TRUE(allowed.ok()) << code_of(allowed);
    // The answer is a permission and holds neither the credential's value nor a response.
    EXPECT_EQ(**allowed, json_of(R"({"http_forward_authorized":true})"));

    OperationRequest gone = forward();
    // The staged parameters now name a credential that is not stored, while the canonical form
    // still carries the binding of "github/main".
    gone.binding.bytes = ct::base::SecretBuffer(std::string_view(R"({"type":"github","name":"nothing"})"));
    EXPECT_EQ(code_of(execute(std::move(gone))), "invalid_execution_binding");

    OperationRequest before = forward();
    // The wildcard would still cover api.example.com. The forward is refused all the same, because
    // the configuration is compared with the approved one and not searched for the host.
    store_credential("github", "main", [](ct::vault::CredentialWrite& write) {
        ct::vault::HttpConfig http;
        http.allowed_hosts = {"*.example.com"};
        write.http = http;
    });
    EXPECT_EQ(code_of(execute(std::move(before))), "invalid_execution_binding");
    // This holds for the permitted forward too: it leaves no record of a run in the vault's log.
    EXPECT_TRUE(vault_audit().empty());
}

TEST_F(FrontendContinuation, TheEngineBuildsForTheCallersSessionAndRequester) {
    // The engine works over the same `sessions` object in which "s-1" was registered, which is how
    // it finds the session named in the context.
    RuntimeEngine engine(sessions);
    ct::ipc::ClientContext context;
    context.session = "s-1";
    RemoteCallerInfo caller;
    caller.uid = kAgentUid;
    caller.agent_pid = kAgentPid;
    const auto built = run_task(engine.continue_frontend_operation(
        "get", json_of(R"({"type":"github","name":"main","purpose":"deploy"})"), context, caller, *runtime, true));
    ASSERT_TRUE(built.ok()) << code_of(built);
    // The requester is made of the caller's uid and agent pid, not of anything in the parameters.
    EXPECT_EQ(built->requester, (RequesterKey{kAgentUid, kAgentPid}));
    EXPECT_FALSE(built->owner_present);
    EXPECT_EQ((*built->context)["session_id"], "s-1");
}

TEST_F(FrontendContinuation, AGetConfirmedAtThisComputerRunsThroughTheRoadTheEngineAndThePipeline) {
    {
        // The inner block ends the guard's life before the road runs, since the road works on the
        // same runtime. The presence is stamped with the present time of the test clock.
        auto state = runtime->lock_remote_state();
        ASSERT_TRUE(state.ok());
        state->maps().local_presence =
            StoredPresence{.hint = {.state = ct::records::Presence::present}, .received_at = clock->now};
    }
    auto engine = std::make_shared<RuntimeEngine>(sessions);
    // Makes a new input for each run, as it is moved into the road. The session is named twice, in
    // the context and in `session_id`, and both must say the same.
    const auto road = [&] {
        ApprovalRoadInput input;
        input.op = "get";
        input.params = JsonBox(json_of(R"({"type":"github","name":"main","purpose":"deploy the site"})"));
        input.context.session = "s-1";
        input.caller.uid = kAgentUid;
        input.caller.agent_pid = kAgentPid;
        input.caller.kind = RemoteCaller::mcp;
        input.session_id = "s-1";
        return run_task(run_approval_road(runtime, engine, sessions, std::move(input)));
    };

    const auto confirmed = road();
    ASSERT_TRUE(confirmed.ok()) << code_of(confirmed);
    EXPECT_EQ(confirmed->status, ct::records::ToolStatus::ok);
    ASSERT_TRUE(confirmed->result);
    EXPECT_EQ((**confirmed->result)["value"], "s3cret-main");
    ASSERT_EQ(confirm_messages.size(), 1u);
    // A search from the end that may start at position 0 only is a test for a prefix: the heading
    // and the opening brace are fixed, the rest of the message is open.
    EXPECT_EQ(confirm_messages[0].rfind("Approve Corsanth operation\n{", 0), 0u);
    const auto use = last_entry("use");
    ASSERT_TRUE(use);
    EXPECT_EQ((*use)["approval_path"], "local");
    EXPECT_EQ(vault_audit().size(), 1u);

    owner_answer = ct::base::Error::other(R"({"code":"local_approval_denied"})");
    const auto denied = road();
    // A denial is a proper result with a status of its own, not an error, so the road's result is
    // ok here as well.
    ASSERT_TRUE(denied.ok()) << code_of(denied);
    EXPECT_EQ(denied->status, ct::records::ToolStatus::approval_denied);
    EXPECT_TRUE(last_entry("local_approval_denied"));
    // Still the one run of the confirmed `get`: after the denial nothing was dispatched.
    EXPECT_EQ(vault_audit().size(), 1u);
    EXPECT_EQ(row_count(), 0);
}

}  // namespace
}  // namespace ct::remote::store::testing
