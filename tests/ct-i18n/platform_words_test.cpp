// No text that the programs show names Windows Hello, Touch ID, the Windows settings, the
// Windows service's name or a command this system lacks: on this system the owner's device key
// is Corsanth Hello (the agent's PIN-gated key), the service is corsanth-helper, and a person
// or an AI client told otherwise is told something untrue. Wire values (`windows_hello` and
// the like) are lower case and are not texts.
//
// The check reads the string literals of src/ (comments skipped, adjacent literals joined,
// so a text split over lines is seen whole).
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Literal {
    std::size_t line = 0;
    std::string text;  // the joined contents, escapes left as written
};

// The string literals of a C++ source, adjacent ones joined.
std::vector<Literal> literals_of(const std::string& src) {
    std::vector<Literal> out;
    std::size_t line = 1;
    bool joinable = false;  // only white space or comments since the last literal
    std::size_t i = 0;
    const auto take = [&](std::size_t at, std::string text) {
        if (joinable && !out.empty())
            out.back().text += text;
        else
            out.push_back({at, std::move(text)});
        joinable = true;
    };
    while (i < src.size()) {
        const char c = src[i];
        if (c == '\n') {
            ++line;
            ++i;
        } else if (c == '/' && i + 1 < src.size() && src[i + 1] == '/') {
            while (i < src.size() && src[i] != '\n')
                ++i;
        } else if (c == '/' && i + 1 < src.size() && src[i + 1] == '*') {
            i += 2;
            while (i + 1 < src.size() && !(src[i] == '*' && src[i + 1] == '/')) {
                if (src[i] == '\n')
                    ++line;
                ++i;
            }
            i += 2;
        } else if (c == 'R' && i + 1 < src.size() && src[i + 1] == '"') {
            const std::size_t open = src.find('(', i + 2);
            const std::string close = ")" + src.substr(i + 2, open - i - 2) + "\"";
            const std::size_t end = src.find(close, open);
            const std::string body = src.substr(open + 1, end - open - 1);
            take(line, body);
            for (const char b : body)
                line += b == '\n' ? 1 : 0;
            i = end + close.size();
        } else if (c == '"') {
            std::string body;
            ++i;
            while (i < src.size() && src[i] != '"') {
                if (src[i] == '\\' && i + 1 < src.size())
                    body += src[i++];
                body += src[i++];
            }
            ++i;
            take(line, body);
        } else if (c == '\'') {
            // A character literal, or a digit separator inside a number.
            const bool digit_before = i > 0 && std::isxdigit(static_cast<unsigned char>(src[i - 1]));
            ++i;
            if (!digit_before) {
                while (i < src.size() && src[i] != '\'') {
                    if (src[i] == '\\')
                        ++i;
                    ++i;
                }
                ++i;
            }
            joinable = false;
        } else {
            if (!std::isspace(static_cast<unsigned char>(c)))
                joinable = false;
            ++i;
        }
    }
    return out;
}

// Texts that keep a word because the state they describe cannot arise on this system.
struct Allowed {
    std::string_view file;
    std::string_view piece;  // part of the literal
    std::string_view reason;
};

constexpr std::string_view kAttested =
    "the TPM-attested Hello scheme needs key metadata with tpm_backed true, which no key made on Linux carries";
constexpr std::string_view kEnclave = "the Secure Enclave exists only on macOS; no vault made here uses it";

constexpr Allowed kAllowed[] = {
    {"src/ct-helper/key_protection.cpp", "Windows Hello；系统在创建密钥时报告 TPM 证明成功", kAttested},
    {"src/ct-helper/key_protection.cpp", "Windows Hello; the OS reported successful TPM attestation", kAttested},
    {"src/ct-helper/key_protection.cpp", "Secure Enclave 硬件保护；密钥使用要求 Touch ID", kEnclave},
    {"src/ct-helper/key_protection.cpp", "Secure Enclave hardware protection; key use requires Touch ID", kEnclave},
    {"src/ct-platform/protection_render.cpp", "Windows Hello + TPM", kAttested},
    {"src/ct-platform/protection_render.cpp", "Touch ID 或系统密码", kEnclave},
    {"src/ct-platform/protection_render.cpp", "Touch ID or system password", kEnclave},
};

// "CorsanthHelper" is the Windows service's name and "/corsanth:add" a command this system does
// not have; a wire value holding either would be listed in kAllowed with its reason.
constexpr std::string_view kWords[] = {"Windows Hello", "Touch ID",       "Windows Settings",
                                       "Windows 设置",  "CorsanthHelper", "/corsanth:add"};

TEST(PlatformWords, NoProgramTextNamesWhatThisSystemLacks) {
    const fs::path root(CT_SOURCE_DIR);
    std::vector<std::string> found;
    std::vector<bool> allowance_used(std::size(kAllowed), false);
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root / "src")) {
        const fs::path& path = entry.path();
        if (!entry.is_regular_file() || (path.extension() != ".cpp" && path.extension() != ".hpp"))
            continue;
        ++files;
        std::ifstream in(path, std::ios::binary);
        std::stringstream buffer;
        buffer << in.rdbuf();
        const std::string relative = fs::relative(path, root).generic_string();
        for (const Literal& literal : literals_of(buffer.str())) {
            bool named = false;
            for (const std::string_view word : kWords)
                named = named || literal.text.find(word) != std::string::npos;
            if (!named)
                continue;
            bool allowed = false;
            for (std::size_t k = 0; k < std::size(kAllowed); ++k)
                if (kAllowed[k].file == relative && literal.text.find(kAllowed[k].piece) != std::string::npos) {
                    allowed = true;
                    allowance_used[k] = true;
                }
            if (!allowed)
                found.push_back(relative + ":" + std::to_string(literal.line) + ": " + literal.text.substr(0, 120));
        }
    }
    EXPECT_GT(files, 100u);
    EXPECT_TRUE(found.empty()) << [&] {
        std::string list;
        for (const auto& f : found)
            list += f + "\n";
        return list;
    }();
    // An allowance that matches nothing any more is dropped rather than left to cover a new text.
    for (std::size_t k = 0; k < std::size(kAllowed); ++k)
        EXPECT_TRUE(allowance_used[k]) << kAllowed[k].file << ": " << kAllowed[k].piece;
}

TEST(PlatformWords, TheLiteralReaderJoinsSplitTextsAndSkipsComments) {
    const std::string source = "// \"Windows Hello\" in a comment\n"
                               "/* \"Touch ID\" */ const char* a = \"Windows \"\n"
                               "    \"Hello\"; char q = '\"'; int n = 1'000;\n"
                               "auto r = R\"x(Touch \"ID\")x\"; auto s = \"a\\\"b\";\n";
    const auto found = literals_of(source);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].text, "Windows Hello");
    EXPECT_EQ(found[0].line, 2u);
    EXPECT_EQ(found[1].text, "Touch \"ID\"");
    EXPECT_EQ(found[1].line, 4u);
    EXPECT_EQ(found[2].text, "a\\\"b");
}

}  // namespace
