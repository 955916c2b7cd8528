// The owner's intents read through the params road: decide, grant and directive, with the
// scope and budget inside them.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ct-records/remote_params.hpp"
#include "record_fixture.hpp"

namespace ct::records {
namespace {

using test::edit;
using test::removed;
using test::tree;

using IntentRoad = std::function<Result<std::string>(const Json&)>;

template <class R>
IntentRoad intent() {
    return [](const Json& v) -> Result<std::string> {
        CT_ASSIGN_OR_RETURN(const R read, read_params<R>(v));
        return to_canonical_json(read);
    };
}

const std::string kDecideIntentText =
    R"({"approval_id":"a1","decision":"allow","scope":{"mode":"per_use","level":"credential","until":0}})";
const std::string kGrantIntentText =
    R"({"source":"settings","kind":"grant","aud":"dev-b","scope":{"level":"device","max_tier":"T0"},"nbf":1,)"
    R"("origin":"settings"})";
const std::string kDirectiveIntentText = R"({"kind":"directive","aud":"dev-b","op":"lock","args":{}})";

TEST(OwnerIntents, ReadersTable) {
    struct Case {
        const char* name;
        IntentRoad read;
        std::string input;
        std::string written;  // the canonical text read back; empty: refused ("invalid_json")
    };
    const std::string decided = R"({"approval_id":"a1","decision":"allow",)"
                                R"("scope":{"level":"credential","mode":"per_use","until":0}})";
    const std::string granted = R"({"aud":"dev-b","exp":null,"kind":"grant","nbf":1,"origin":"settings",)"
                                R"("scope":{"level":"device","max_tier":"T0"},"source":"settings"})";
    const Case cases[] = {
        {"decide", intent<DecideIntent>(), kDecideIntentText, decided},
        {"decide without scope, with scope_option", intent<DecideIntent>(),
         R"({"approval_id":"a1","decision":"allow","scope_option":"per_use"})", ""},
        {"decide scope until null", intent<DecideIntent>(), edit(kDecideIntentText, "/scope/until", "null"), ""},
        {"decide scope until 1.0", intent<DecideIntent>(), edit(kDecideIntentText, "/scope/until", "1.0"),
         R"({"approval_id":"a1","decision":"allow","scope":{"level":"credential","mode":"per_use","until":1}})"},
        {"decide level null", intent<DecideIntent>(), edit(kDecideIntentText, "/level", "null"), decided},
        {"decide level strong", intent<DecideIntent>(), edit(kDecideIntentText, "/level", R"({"strong":null})"),
         R"({"approval_id":"a1","decision":"allow","level":"strong",)"
         R"("scope":{"level":"credential","mode":"per_use","until":0}})"},
        {"decide top-level extra", intent<DecideIntent>(), edit(kDecideIntentText, "/x", R"("s")"), ""},
        {"decide scope extra kept", intent<DecideIntent>(), edit(kDecideIntentText, "/scope/x", R"("s")"),
         R"({"approval_id":"a1","decision":"allow",)"
         R"("scope":{"level":"credential","mode":"per_use","until":0,"x":"s"}})"},
        {"decide scope as array", intent<DecideIntent>(), edit(kDecideIntentText, "/scope", R"(["per_use","credential",0])"),
         ""},
        {"decide Allow", intent<DecideIntent>(), edit(kDecideIntentText, "/decision", R"("Allow")"), ""},
        {"decide {allow:null}", intent<DecideIntent>(), edit(kDecideIntentText, "/decision", R"({"allow":null})"), decided},
        {"decide array of 3", intent<DecideIntent>(),
         R"(["a1","allow",{"mode":"per_use","level":"credential","until":0}])", decided},
        {"decide array of 2", intent<DecideIntent>(), R"(["a1","allow"])", ""},
        {"decide scope mode remember:1h", intent<DecideIntent>(), edit(kDecideIntentText, "/scope/mode", R"("remember:1h")"),
         ""},
        {"grant", intent<GrantIntent>(), kGrantIntentText, granted},
        {"grant without nbf", intent<GrantIntent>(), edit(kGrantIntentText, "/nbf", removed), ""},
        {"grant nbf null", intent<GrantIntent>(), edit(kGrantIntentText, "/nbf", "null"), ""},
        {"grant nbf 2^53-1", intent<GrantIntent>(), edit(kGrantIntentText, "/nbf", "9007199254740991"),
         edit(granted, "/nbf", "9007199254740991")},
        {"grant nbf 2^53", intent<GrantIntent>(), edit(kGrantIntentText, "/nbf", "9007199254740992"), ""},
        {"grant exp null", intent<GrantIntent>(), edit(kGrantIntentText, "/exp", "null"), granted},
        {"grant budget null", intent<GrantIntent>(), edit(kGrantIntentText, "/budget", "null"), granted},
        {"grant budget without bytes", intent<GrantIntent>(), edit(kGrantIntentText, "/budget", R"({"calls":3,"per":"1h"})"),
         edit(granted, "/budget", R"({"calls":3,"per":"1h"})")},
        {"grant budget bytes null", intent<GrantIntent>(),
         edit(kGrantIntentText, "/budget", R"({"calls":3,"per":"1h","bytes":null})"),
         edit(granted, "/budget", R"({"bytes":null,"calls":3,"per":"1h"})")},
        {"grant budget bytes 9", intent<GrantIntent>(),
         edit(kGrantIntentText, "/budget", R"({"calls":3,"per":{"7d":null},"bytes":9,"x":"s"})"),
         edit(granted, "/budget", R"({"bytes":9,"calls":3,"per":"7d","x":"s"})")},
        {"grant budget calls -1", intent<GrantIntent>(), edit(kGrantIntentText, "/budget", R"({"calls":-1,"per":"1h"})"), ""},
        {"grant budget per 2h", intent<GrantIntent>(), edit(kGrantIntentText, "/budget", R"({"calls":1,"per":"2h"})"), ""},
        {"grant budget as array", intent<GrantIntent>(), edit(kGrantIntentText, "/budget", R"([1,"1h"])"), ""},
        {"grant kind {grant:null}", intent<GrantIntent>(), edit(kGrantIntentText, "/kind", R"({"grant":null})"), granted},
        {"grant kind Grant", intent<GrantIntent>(), edit(kGrantIntentText, "/kind", R"("Grant")"), ""},
        {"grant source null", intent<GrantIntent>(), edit(kGrantIntentText, "/source", "null"), ""},
        {"grant scope level global", intent<GrantIntent>(), edit(kGrantIntentText, "/scope/level", R"("global")"),
         edit(granted, "/scope/level", R"("global")")},
        {"grant array of 8", intent<GrantIntent>(),
         R"(["settings","grant","dev-b",{"level":"device","max_tier":"T0"},null,1,null,"settings"])", granted},
        {"grant array of 7", intent<GrantIntent>(),
         R"(["settings","grant","dev-b",{"level":"device","max_tier":"T0"},null,1,null])", ""},
        {"directive args {}", intent<DirectiveIntent>(), kDirectiveIntentText,
         R"({"args":{},"aud":"dev-b","kind":"directive","op":"lock"})"},
        {"directive args []", intent<DirectiveIntent>(), edit(kDirectiveIntentText, "/args", "[]"), ""},
        {"directive args null", intent<DirectiveIntent>(), edit(kDirectiveIntentText, "/args", "null"), ""},
        {"directive without args", intent<DirectiveIntent>(), edit(kDirectiveIntentText, "/args", removed), ""},
        {"directive 2^53-1 in args", intent<DirectiveIntent>(),
         edit(kDirectiveIntentText, "/args", R"({"n":9007199254740991})"),
         R"({"args":{"n":9007199254740991},"aud":"dev-b","kind":"directive","op":"lock"})"},
        {"directive 2^53 in args", intent<DirectiveIntent>(), edit(kDirectiveIntentText, "/args", R"({"n":9007199254740992})"),
         ""},
        {"directive op revoke_all_grant", intent<DirectiveIntent>(), edit(kDirectiveIntentText, "/op", R"("revoke_all_grant")"),
         ""},
        {"directive array of 3", intent<DirectiveIntent>(), R"(["directive","dev-b","lock"])", ""},
    };
    for (const auto& c : cases) {
        const auto got = c.read(tree(c.input));
        if (c.written.empty()) {
            ASSERT_FALSE(got.ok()) << c.name << " read as " << *got;
            EXPECT_EQ(got.error().code, "invalid_json") << c.name;
            EXPECT_EQ(got.error().message, "invalid_json") << c.name;
            continue;
        }
        ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message;
        EXPECT_EQ(*got, c.written) << c.name;
    }

    // A budget without bytes and one with bytes null are different records.
    const auto without = read_params<GrantIntent>(tree(edit(kGrantIntentText, "/budget", R"({"calls":3,"per":"1h"})")));
    const auto with_null =
        read_params<GrantIntent>(tree(edit(kGrantIntentText, "/budget", R"({"calls":3,"per":"1h","bytes":null})")));
    ASSERT_TRUE(without.ok() && with_null.ok());
    EXPECT_NE(without->budget, with_null->budget);
    EXPECT_TRUE(without->budget->bytes.absent());
    EXPECT_TRUE(with_null->budget->bytes.is_null());
}

}  // namespace
}  // namespace ct::records
