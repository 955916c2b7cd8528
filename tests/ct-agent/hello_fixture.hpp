// A Hello store under a temporary home, answered by the scripted dialog backend of a staged
// root; the helper's `hello` member built as the helper sends it.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ct-base/base64url.hpp"
#include "ct-base/json.hpp"
#include "ct-base/random.hpp"
#include "ct-base/secret.hpp"
#include "ct-platform/os/hello_store.hpp"
#include "ct-platform/scripted_dialogs.hpp"
#include "support/staged_root.hpp"

namespace ct::test {

using HelloPart = std::vector<std::uint8_t>;

inline HelloPart new_part() { return *ct::base::random_bytes(32); }

inline std::string part_text(const HelloPart& part) { return ct::base::base64url_encode(part); }

// The helper's `hello` member: the parts, the tries and what is left, and for a creation the
// new part and whether it is an enrolment.
struct HelloMember {
    std::map<std::string, HelloPart> parts;
    int tries = 3;
    int left = 5;
    std::optional<HelloPart> new_part;
    bool enrol = false;

    ct::base::json::Json json() const {
        using ct::base::json::Json;
        Json hello = Json::object();
        Json p = Json::object();
        for (const auto& [name, part] : parts)
            p[ct::base::json::String(name)] = part_text(part);
        hello["parts"] = std::move(p);
        if (!enrol) {
            hello["tries"] = tries;
            hello["left"] = left;
        }
        if (new_part) {
            hello["new_part"] = part_text(*new_part);
            hello["enrol"] = enrol;
        }
        return hello;
    }
};

class HelloStoreTest : public ScriptedDialogs {
  protected:
    void SetUp() override {
        ScriptedDialogs::SetUp();
        if (IsSkipped())
            return;
        home_.emplace("ct-hello-home");
    }

    std::filesystem::path store_dir() const { return home_->path() / ".local/share/corsanth/hello"; }
    ct::platform::os::HelloStore store() const { return {store_dir(), ::geteuid()}; }

    // The transcript's lines that record a PIN window.
    std::vector<std::string> pin_lines() const {
        std::vector<std::string> out;
        std::string all = transcript();
        std::size_t start = 0;
        for (std::size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1)
            if (all.substr(start, end - start).find("dialog: pin:") != std::string::npos)
                out.push_back(all.substr(start, end - start));
        return out;
    }

    std::optional<TempDir> home_;
};

}  // namespace ct::test
