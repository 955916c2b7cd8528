#include "ct-cli/scan_command.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <map>

#include <nlohmann/json.hpp>

#include "ct-cli/audit_record.hpp"
#include "ct-cli/scan_rewrite.hpp"
#include "ct-core/credential_write.hpp"
#include "ct-core/vault_ops.hpp"
#include "ct-i18n/language.hpp"
#include "ct-platform/dialogs.hpp"
#include "ct-vault/credentials.hpp"
#include "ct-vault/text.hpp"

namespace ct::cli {

namespace fs = std::filesystem;
using base::json::Json;
using base::json::JsonBox;
using i18n::pick_text;
using vault::fill;

namespace {

constexpr const char* kProjectFiles[] = {".env", ".env.local", ".env.development", ".env.production",
                                         ".cursor/mcp.json"};
constexpr const char* kProfileFiles[] = {".claude.json", ".codex/config.toml", ".zshrc",
                                         ".bashrc",      ".bash_profile",      ".profile"};

struct ImportedSecret {
    const ScanHit* hit = nullptr;
    std::string name;
};

std::string suggestion(const ScanHit& hit) {
    const hook::DetectionFinding& finding = hit.finding;
    if (finding.store_hint)
        return fill(pick_text("需要多字段设置，`corsanth set` 做不了：请让接入 Corsanth MCP 的 AI agent 调用 {}",
                              "needs multi-field setup that `corsanth set` can't do: ask an AI agent connected to "
                              "Corsanth's MCP server to run {}"),
                    {*finding.store_hint});
    return fill("corsanth set {} <name>", {finding.id.value_or("")});
}

std::string report_text(const std::vector<ScanHit>& hits, const OutputText& shown) {
    std::string text;
    const fs::path* previous = nullptr;
    for (const ScanHit& hit : hits) {
        if (previous == nullptr || *previous != hit.file)
            text += shown(hit.file.native()) + "\n";
        previous = &hit.file;
        text += "  :" + std::to_string(hit.line) + "\t" + hit.finding.label + " (" + shown(hit.finding.preview) + ")\t" +
                suggestion(hit) + "\n";
    }
    return text;
}

std::string line_text(const ScanHit& hit) { return std::to_string(hit.line); }

// The owner's choice, one dialog per importable hit.
std::vector<const ScanHit*> choose_hits(const std::vector<const ScanHit*>& importable, const ScanConfirm& confirm) {
    const std::string message =
        fill(pick_text("Corsanth 在这些地方发现了 {} 个可能的密钥。勾选要收进 Corsanth 的，不勾选就不会动那一条。导入后 "
                       "AI 只能通过代理使用这些凭证，看不到明文；终端里 corsanth get 仍可读取。",
                       "Corsanth found {} possible secret(s) in these places. Check the ones to move into Corsanth; "
                       "anything left unchecked is not touched. After import, AI agents can only use these through "
                       "the proxy and never see the value; corsanth get in a terminal can still read it."),
             {std::to_string(importable.size())});
    const std::string label = pick_text("选择导入", "Select for import");
    std::vector<const ScanHit*> chosen;
    for (std::size_t k = 0; k < importable.size(); ++k) {
        const ScanHit& hit = *importable[k];
        const std::string item = fill("[{}] {} :{} -- {} ({})", {std::to_string(k + 1), hit.file.native(),
                                                                  line_text(hit), hit.finding.label, hit.finding.preview});
        if (confirm(message + "\n\n" + item, label))
            chosen.push_back(&hit);
    }
    return chosen;
}

struct ImportResult {
    base::Status status;
    std::optional<std::string> template_id;  // a proxy-only import's template
    std::vector<std::string> hosts;
};

ImportResult import_secret(const vault::Vault& vault, const ScanHit& hit, const std::string& type,
                           const std::string& name, const ScanSetting& setting) {
    const std::string description = fill(pick_text("corsanth scan 从 {}:{} 导入", "Imported by corsanth scan from {}:{}"),
                                         {hit.file.native(), line_text(hit)});
    ImportResult result;
    const auto templates = setting.catalogue ? setting.catalogue() : std::nullopt;
    const ScanTemplate* found = templates ? find_scan_template(*templates, type) : nullptr;
    if (found != nullptr && qualifies_for_proxy_import(*found)) {
        Json params = Json::object();
        params["type"] = type;
        params["name"] = name;
        Json secrets = Json::object();
        const std::string& field = secret_field_name(*found);
        secrets[base::json::String(field.data(), field.size())] = hit.finding.value.view();
        params["secrets"] = std::move(secrets);
        Json http = Json::object();
        http["inject"] = found->inject->get();
        Json hosts = Json::array();
        for (const std::string& host : found->hosts)
            hosts.push_back(host);
        http["allowed_hosts"] = std::move(hosts);
        http["proxy_only"] = true;
        http["test"] = found->test ? found->test->get() : Json(nullptr);
        params["http"] = std::move(http);
        params["template"] = found->id;
        params["description"] = description;
        params["type_description"] = found->name;
        auto stored = core::set_op(vault, params, false);
        if (!stored.ok()) {
            result.status = stored.error();
            return result;
        }
        result.template_id = found->id;
        result.hosts = found->hosts;
        return result;
    }
    core::CredentialUpdate update;
    update.type = type;
    update.name = name;
    update.value = hit.finding.value;
    update.description = description;
    update.type_description = pick_text("corsanth scan 自动创建", "Auto-created by corsanth scan");
    auto stored = core::store_credential(vault, update);
    if (!stored.ok())
        result.status = stored.error();
    return result;
}

std::vector<ImportedSecret> import_chosen(const std::vector<const ScanHit*>& chosen, const vault::Vault& vault,
                                          const JsonBox& client, Console& console, const ScanSetting& setting,
                                          const OutputText& shown) {
    std::vector<std::string> used;
    std::vector<ImportedSecret> imported;
    for (const ScanHit* hit : chosen) {
        const std::string type = hit->finding.id.value_or("");
        const std::string name = free_credential_name(vault, type, hit->file, used);
        const ImportResult result = import_secret(vault, *hit, type, name, setting);
        JsonBox further = type_and_name_members(type, name);
        if (result.status.ok() && result.template_id)
            (*further)["template"] = *result.template_id;
        record_vault_op(vault, "scanImport", std::move(further), client,
                        result.status.ok() ? nullptr : &result.status.error());
        if (!result.status.ok()) {
            console.out(fill(pick_text("导入 {}/{} 失败：{}，跳过（原文件未改动）",
                                       "Failed to import {}/{}: {}, skipping (original file untouched)"),
                             {type, name, shown(result.status.error().message)}) +
                        "\n");
            continue;
        }
        std::string text = fill(pick_text("已导入 {}/{}（来自 {}:{}）", "Imported {}/{} (from {}:{})"),
                                {type, name, shown(hit->file.native()), line_text(*hit)}) +
                           "\n";
        if (result.template_id) {
            std::string joined;
            for (const std::string& host : result.hosts)
                joined += (joined.empty() ? "" : pick_text("、", ", ")) + host;
            text += fill(pick_text("  可通过代理调用（仅代理，AI 看不到明文）：{}",
                                   "  proxyable (proxy-only, value hidden from AI): {}"),
                         {shown(joined)}) +
                    "\n";
        }
        console.out(text);
        imported.push_back({hit, name});
    }
    return imported;
}

// Rewrites each file that held imported secrets; gives the backups of the rewritten ones.
std::vector<fs::path> rewrite_files(const std::vector<ImportedSecret>& imported, Console& console,
                                    const ScanSetting& setting, const OutputText& shown) {
    std::map<fs::path, std::vector<const ImportedSecret*>> by_file;  // path order, component by component
    for (const ImportedSecret& secret : imported)
        by_file[secret.hit->file].push_back(&secret);
    std::vector<fs::path> backups;
    for (const auto& [file, secrets] : by_file) {
        std::vector<ScanReplacement> replacements;
        for (const ImportedSecret* secret : secrets)
            replacements.push_back({secret->hit->finding.value, secret->hit->line,
                                    retrieval_marker(secret->hit->finding.id.value_or(""), secret->name)});
        const os::RewriteOutcome outcome = setting.files->rewrite(file, replacements);
        switch (outcome.kind) {
            case os::RewriteOutcome::Kind::unreadable:
                break;
            case os::RewriteOutcome::Kind::backup_failed:
                console.out(fill(pick_text("无法备份 {}，跳过改写这个文件（已导入的凭证仍然有效）",
                                           "Couldn't back up {}, skipping the rewrite for this file (the "
                                           "already-imported credentials are still valid)"),
                                 {shown(file.native())}) +
                            "\n");
                break;
            case os::RewriteOutcome::Kind::write_failed:
                console.out(fill(pick_text("写入 {} 失败（{}），文件内容可能已经被截断或损坏；备份保留在 {}，可以手动复制回去恢复",
                                           "Failed to write {} ({}); its contents may already be truncated or "
                                           "corrupted. The backup was kept at {} -- copy it back by hand to recover"),
                                 {shown(file.native()), outcome.error, shown(outcome.backup.native())}) +
                            "\n");
                break;
            case os::RewriteOutcome::Kind::rewritten: {
                const std::string count = std::to_string(secrets.size());
                const std::string text =
                    i18n::current_language() == i18n::Language::chinese
                        ? fill("已从 {} 移除 {} 条，备份在 {}", {shown(file.native()), count, shown(outcome.backup.native())})
                        : fill("Removed {} secret(s) from {}, backup at {}", {count, shown(file.native()), shown(outcome.backup.native())});
                console.out(text + "\n");
                backups.push_back(outcome.backup);
                break;
            }
        }
    }
    return backups;
}

}  // namespace

std::vector<fs::path> scan_candidate_paths(const fs::path& current_dir, const fs::path& profile_dir) {
    std::vector<fs::path> paths;
    for (const char* name : kProjectFiles)
        paths.push_back(current_dir / name);
    for (const char* name : kProfileFiles)
        paths.push_back(profile_dir / name);
    return paths;
}

std::vector<ScanHit> find_scan_hits(const std::vector<fs::path>& paths,
                                    const std::vector<std::optional<base::SecretString>>& texts) {
    std::vector<ScanHit> hits;
    for (std::size_t i = 0; i < paths.size() && i < texts.size(); ++i) {
        if (!texts[i])
            continue;
        std::uint64_t number = 0;
        for (const std::string_view line : split_scan_lines(texts[i]->view())) {
            ++number;
            for (hook::DetectionFinding& finding : hook::find_secrets(line, false))
                hits.push_back(ScanHit{paths[i], number, std::move(finding)});
        }
    }
    return hits;
}

bool is_importable(const ScanHit& hit) { return hit.finding.id.has_value() && !hit.finding.store_hint.has_value(); }

std::string free_credential_name(const vault::Vault& vault, std::string_view type, const fs::path& file,
                                 std::vector<std::string>& used) {
    const std::string stem = name_stem(file);
    const auto key = [&](const std::string& name) { return std::string(type) + "/" + name; };
    std::string candidate = stem;
    for (unsigned counter = 2;; ++counter) {
        if (std::find(used.begin(), used.end(), key(candidate)) == used.end()) {
            const auto exists = vault::credential_exists(vault, type, candidate);
            if (!exists.ok() || !*exists)
                break;
        }
        candidate = stem + "-" + std::to_string(counter);
    }
    used.push_back(key(candidate));
    return candidate;
}

base::Status check_scan_words(const std::vector<std::string>& words) {
    if (std::any_of(words.begin(), words.end(), [](const std::string& word) { return word != "--report-only"; }))
        return base::Error::invalid(pick_text("用法：scan [--report-only]", "Usage: scan [--report-only]"));
    return {};
}

base::Status run_scan(const std::vector<std::string>& words, const vault::Vault& vault, const JsonBox& client,
                      Console& console, ScanSetting& setting) {
    CT_TRY(check_scan_words(words));
    const bool report_only = std::find(words.begin(), words.end(), "--report-only") != words.end();
    const OutputText shown(console);

    const std::vector<fs::path> paths = scan_candidate_paths(setting.current_dir, setting.profile_dir);
    const std::vector<ScanHit> hits = find_scan_hits(paths, setting.files->read_texts(paths));
    if (hits.empty()) {
        console.out(pick_text("没有在常见位置发现明显的密钥。", "No obvious secrets found in the usual places.") + "\n");
        return {};
    }
    console.out(report_text(hits, shown));
    console.out("\n" + fill(pick_text("共 {} 条可能的密钥。", "{} possible secret(s) total."), {std::to_string(hits.size())}) +
                "\n");
    if (report_only) {
        console.out(pick_text("只是检测，没有改动任何文件：要收进 Corsanth，用上面建议的命令逐条处理。",
                              "This only detects, it didn't change any file: handle each one with the suggested "
                              "command above.") +
                    "\n");
        return {};
    }

    std::vector<const ScanHit*> importable;
    for (const ScanHit& hit : hits)
        if (is_importable(hit))
            importable.push_back(&hit);
    if (importable.empty()) {
        console.out(pick_text("这些都需要按上面的建议手动处理，没有能直接导入的。",
                              "All of these need manual handling per the suggestions above; none can be imported "
                              "directly.") +
                    "\n");
        return {};
    }
    const std::vector<const ScanHit*> chosen = choose_hits(importable, setting.confirm);
    if (chosen.empty()) {
        console.out(pick_text("没有勾选任何一条，没有做任何改动。", "Nothing was checked; no changes were made.") + "\n");
        return {};
    }
    const std::vector<ImportedSecret> imported = import_chosen(chosen, vault, client, console, setting, shown);
    if (imported.empty()) {
        console.out(pick_text("没有成功导入的，原文件都没有改动。", "Nothing was imported successfully; no file was changed.") +
                    "\n");
        return {};
    }
    const std::vector<fs::path> backups = rewrite_files(imported, console, setting, shown);
    if (backups.empty())
        return {};
    const std::string question =
        fill(pick_text("已导入 {} 个凭证，改写了 {} 个文件。现在删除刚才的备份文件吗？如果还没确认改写后一切正常，建议先保留。",
                       "Imported {} credential(s) and rewrote {} file(s). Delete the backups made just now? If you "
                       "haven't confirmed everything still works after the rewrite, it's safer to keep them for now."),
             {std::to_string(imported.size()), std::to_string(backups.size())});
    if (setting.confirm(question, pick_text("删除备份", "Delete backups"))) {
        setting.files->remove(backups);
        console.out(pick_text("已删除备份文件。", "Backup files deleted.") + "\n");
    } else {
        console.out(pick_text("保留了备份文件，路径见上面的输出。", "Kept the backup files; see the paths printed above.") +
                    "\n");
    }
    return {};
}

base::Status scan_config_files(const std::vector<std::string>& words, const vault::Vault& vault,
                               const JsonBox& client, Console& console) {
    const os::ScanIdentity identity = os::resolve_scan_identity();
    CT_ASSIGN_OR_RETURN(os::OwnerFileChild files, os::OwnerFileChild::start(identity));
    char buffer[PATH_MAX];
    ScanSetting setting;
    setting.current_dir = ::getcwd(buffer, sizeof buffer) != nullptr ? fs::path(buffer) : fs::path(".");
    setting.profile_dir = identity.home;
    setting.files = &files;
    setting.confirm = [](std::string_view message, std::string_view label) {
        return platform::confirm_dialog(platform::DialogPolicy::terminal_first, message, label);
    };
    setting.catalogue = [] { return read_scan_catalogue(); };
    return run_scan(words, vault, client, console, setting);
}

}  // namespace ct::cli
