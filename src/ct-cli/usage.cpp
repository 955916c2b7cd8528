/*
 * Builds the help text from static tables that hold each line in Chinese and English. A table is
 * rendered once per language by block, and pick_block lets i18n::pick_text choose between the two
 * results. print_usage joins all three tables, while command_usage filters the first two by their
 * `command` field, so a line added there reaches both outputs. Descriptions are aligned by display
 * columns rather than bytes, because Chinese characters take three bytes in UTF-8 but two columns
 * on screen.
 */
#include "ct-cli/usage.hpp"

#include <span>
#include <vector>

#include "ct-base/utf.hpp"
#include "ct-i18n/language.hpp"

namespace ct::cli {

namespace {

// One line of the usage: a grammar padded to `column` display columns and its description;
// a line without a column is printed as given (grammar only). `command` is the word whose
// own usage the line is part of (none for headings and the remote commands' lines).
struct UsageLine {
    // The fields are views that own nothing; the tables fill them from string literals, which live
    // as long as the program. Text built at run time would dangle here.
    std::string_view grammar_zh;
    std::string_view grammar_en;
    // 0 selects the unpadded form, in which `zh` and `en` are ignored.
    std::size_t column = 0;
    std::string_view zh;
    std::string_view en;
    // Lines left without a command appear in the full usage only, since command_usage never
    // matches an empty word.
    std::string_view command;
};

// For grammars that read the same in both languages. Where a placeholder is translated, as in
// "[选项]" and "[options]", the table builds the UsageLine directly.
UsageLine same(std::string_view grammar, std::size_t column, std::string_view zh, std::string_view en,
               std::string_view command = {}) {
    return UsageLine{grammar, grammar, column, zh, en, command};
}

// Here the two texts are whole lines, stored in the grammar fields with column 0 so that block
// prints them without padding.
UsageLine as_given(std::string_view zh, std::string_view en, std::string_view command = {}) {
    return UsageLine{zh, en, 0, {}, {}, command};
}

// Pads by display width: "  set <type> <name> [选项]" is 28 bytes but 26 columns, so it gets 12
// spaces to reach 38, and the English form with 29 columns gets 9. A grammar that already fills
// the column gets no space at all, and the description follows directly, so `column` must be
// larger than the widest grammar in either language.
std::string padded(std::string_view grammar, std::size_t column, std::string_view description) {
    std::string line(grammar);
    for (std::size_t width = display_width(grammar); width < column; ++width)
        line.push_back(' ');
    line.append(description);
    return line;
}

// The block in one language: every line followed by LF.
std::string block(std::span<const UsageLine> lines, bool chinese) {
    std::string out;
    for (const UsageLine& line : lines) {
        const std::string_view grammar = chinese ? line.grammar_zh : line.grammar_en;
        // An as_given pair of empty strings adds nothing here and becomes a blank line through the
        // LF below.
        if (line.column == 0)
            out.append(grammar);
        else
            out.append(padded(grammar, line.column, chinese ? line.zh : line.en));
        out.push_back('\n');
    }
    return out;
}

// Both languages are rendered in full before the choice, so the result ends with LF in either one
// as long as `lines` is not empty.
std::string pick_block(std::span<const UsageLine> lines) {
    return i18n::pick_text(block(lines, true), block(lines, false));
}

// The table is built on the first call and shared by print_usage and command_usage; its order is
// the printed order. Option lines such as "--desc" repeat the word of their command, so asking for
// "set" returns five lines. The grammar of grant-mode is wider than column 38, so its explanation
// stands in a second as_given line with the same command word.
const std::vector<UsageLine>& local_command_lines() {
    static const std::vector<UsageLine> lines{
        as_given("用法：corsanth <命令>", "Usage: corsanth <command>"),
        as_given("", ""),
        same("  setup-hello", 38, "初始化或迁移到必需的 Corsanth Hello 保护",
             "Initialize or migrate to required Corsanth Hello protection", "setup-hello"),
        same("  status [--summary]", 38, "查看密钥保护方案、硬件证据和 TPM（无需解锁凭证库）",
             "Show key protection, hardware evidence and TPM (without unlocking the vault)"),
        same("  protection [--summary]", 38, "status 的别名", "Alias for status"),
        same("  hello-test", 38, "两次认证验证硬件密钥，不修改凭证库",
             "Verify hardware key with two prompts; vault unchanged", "hello-test"),
        same("  migrate-to-enclave", 38, "启用 Corsanth Hello，设置独立恢复口令",
             "Enable Corsanth Hello and set a recovery passphrase", "migrate-to-enclave"),
        same("  recover-vault", 38, "用恢复口令重新绑定本机硬件密钥",
             "Rebind the vault to this computer's hardware key with the recovery passphrase", "recover-vault"),
        same("  finish-enclave-migration", 38, "认证后清理中断迁移遗留的文件密钥",
             "Authenticate and remove a leftover file key", "finish-enclave-migration"),
        same("  rotate-recovery", 38, "更换凭证库密钥与恢复口令（并启用设备绑定）",
             "Rotate the vault key and recovery passphrase (adds device binding)", "rotate-recovery"),
        same("  recovery-check", 38, "用恢复口令验证可解密（不用硬件、不修改、不输出值）",
             "Verify the recovery passphrase decrypts (no hardware, no changes, no values)", "recovery-check"),
        same("  recovery-read <types|list|get> \u2026", 38, "应急：Corsanth Hello 不可用时用恢复口令只读访问",
             "Emergency read-only access with the recovery passphrase if Corsanth Hello is unusable", "recovery-read"),
        same("  types", 38, "列出凭证类型", "List credential types", "types"),
        same("  list [type]", 38, "列出凭证（不含值）", "List credentials (without values)", "list"),
        same("  get <type> <name>", 38, "输出凭证值（协议凭证输出完整配置和秘密）",
             "Print a credential value (protocol credentials print full config and secrets)", "get"),
        UsageLine{"  set <type> <name> [选项]", "  set <type> <name> [options]", 38,
                  "保存凭证（值从隐藏输入或管道读取；类型不存在会先创建）",
                  "Save a credential (value read from hidden input or a pipe; the type is created if missing)", "set"},
        same("      --desc <text>", 38, "凭证说明", "Credential description", "set"),
        same("      --type-desc <text>", 38, "新建类型时的类型说明", "Type description when creating a new type", "set"),
        same("      --attr key=value", 38, "非敏感属性，可重复", "Non-secret attribute, repeatable", "set"),
        same("      --overwrite", 38, "覆盖已有凭证", "Overwrite an existing credential", "set"),
        same("  delete <type> <name>", 38, "删除凭证", "Delete a credential", "delete"),
        same("  delete-type <type>", 38, "删除空的凭证类型", "Delete an empty credential type", "delete-type"),
        UsageLine{"  audit [行数]", "  audit [lines]", 38, "查看审计日志（默认 50 行）",
                  "Show the audit log (default 50 lines)", "audit"},
        as_given("  grant-mode [per-use|per-credential|per-session|remember [小时]|forget]",
                 "  grant-mode [per-use|per-credential|per-session|remember [hours]|forget]", "grant-mode"),
        as_given("                            查看/设置授权模式：每次 / 每个凭证 / 每个会话按 Corsanth Hello，"
                 "或按一次后记住一段时间",
                 "                           Show/set grant mode: Corsanth Hello per use / per credential / per "
                 "session, or once and remember for a while", "grant-mode"),
        same("  scan [--report-only]", 38,
             "在常见配置文件（.env、~/.claude.json 等）里找可能的密钥，弹窗勾选后导入并从原文件移除（备份在 "
             "<file>.bak-corsanth）；命中模板的凭证按模板配置为仅代理；加 --report-only 只报告不改动",
             "Look for possible secrets in common config files (.env, ~/.claude.json, ...); shows a checkbox "
             "dialog, imports what's picked (configured from the matching template as proxy-only when there is "
             "one), and removes it from the file (backup at <file>.bak-corsanth); add --report-only to only "
             "report, never change anything", "scan"),
        same("      --report-only", 38, "只扫描和报告，不弹窗、不导入、不改动任何文件",
             "Only scan and report; no dialog, no import, no file changes", "scan"),
    };
    return lines;
}

// Kept apart from the table above because these grammars need a wider column: the setup-remote one
// is 58 columns wide and gets 3 spaces to reach 61.
const std::vector<UsageLine>& setup_and_run_lines() {
    static const std::vector<UsageLine> lines{
        same("  setup-remote <account-id> [--software] [--label <label>]", 61, "初始化远程审批身份",
             "Initialize the remote approval identity", "setup-remote"),
        same("  run --inject <type/name> -- <command> [args]", 60, "通过 HTTPS 代理运行子进程",
             "Run a child through the HTTPS proxy", "run"),
    };
    return lines;
}

// The last line has no LF: the caller adds one.
std::string remote_commands() {
    // This table is local to the function, so command_usage does not search it: "audit" finds the
    // local audit line but not "audit --remote".
    static const std::vector<UsageLine> lines{
        as_given("", ""),
        as_given("远程审批：", "Remote approval:"),
        as_given("  relay install|status|set-url|recover 部署或指向 relay",
                 "  relay install|status|set-url|recover Deploy or select a relay"),
        as_given("  pair --new | pair <ct-pair://...> 配对设备", "  pair --new | pair <ct-pair://...> Pair devices"),
        same("  devices list|revoke|rename", 37, "管理设备目录", "Manage the device directory"),
        same("  approvals [--watch]", 37, "查看待处理审批", "View pending approvals"),
        same("  approve <id> | deny <id>", 37, "发送审批决定", "Send an approval decision"),
        same("  grant ...|list|revoke|revoke-all", 37, "管理授权", "Manage grants"),
        same("  remote <device|label|*> ...", 36, "远程设置；完整选项见 remote --help",
             "Remote settings; see remote --help"),
        same("  audit --remote [--since 24h]", 37, "核对跨端审计，发现差异时退出码 3",
             "Check audits across devices; findings exit with code 3"),
        as_given("  所有远程命令支持 --json。", "  All remote commands support --json."),
    };
    std::string text = pick_block(lines);
    // Removes the LF that block puts after the last line. The table is never empty, so there is a
    // character to remove.
    text.pop_back();
    return text;
}

// Ranges of East Asian wide and full-width characters, both ends included. Full-width punctuation
// such as "：" (U+FF1A) is inside; half-width forms from U+FF61 on are not. Everything outside
// counts as one column, including combining marks and emoji such as U+1F600.
bool is_wide(char32_t c) {
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) || (c >= 0x3041 && c <= 0x33FF) ||
           (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
           (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
           (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x2FFFD) ||
           (c >= 0x30000 && c <= 0x3FFFD);
}

}  // namespace

// Sums two columns for a wide character and one for any other: "[选项]" gives 1 + 2 + 2 + 1 = 6, and
// "…" counts 1 although it takes three bytes.
std::size_t display_width(std::string_view utf8) {
    std::size_t width = 0;
    for (std::size_t pos = 0; pos < utf8.size();) {
        const base::Utf8Char c = base::decode_utf8_char(utf8, pos);
        width += is_wide(c.code_point) ? 2 : 1;
        // The step is the decoded byte length, so the loop relies on the decoder reporting at
        // least one byte per call.
        pos += c.length;
    }
    return width;
}

// The first two blocks end with LF and so join without a separator; the remote block comes last
// because it has no final LF.
std::string print_usage() {
    return pick_block(local_command_lines()) + pick_block(setup_and_run_lines()) + remote_commands();
}

// Returns the lines of one command in table order, or nullopt when no line carries the word, which
// lets the caller tell an unknown word from an empty text. Unlike print_usage, the result keeps
// its final LF.
std::optional<std::string> command_usage(std::string_view word) {
    // The aliases share the lines of the words they stand for.
    if (word == "setup-enclave")
        word = "setup-hello";
    else if (word == "enclave-test")
        word = "hello-test";
    std::vector<UsageLine> own;
    // The empty-word test matters because headings and some command lines have an empty `command`;
    // without it, an empty word would collect all of those.
    for (const auto* lines : {&local_command_lines(), &setup_and_run_lines()})
        for (const UsageLine& line : *lines)
            if (!word.empty() && line.command == word)
                own.push_back(line);
    if (own.empty())
        return std::nullopt;
    return pick_block(own);
}

}  // namespace ct::cli
