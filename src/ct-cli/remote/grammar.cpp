/*
 * Turns a remote command's words into one typed command or the first error met, without running
 * anything. parse_remote_args removes --json, answers help requests, then hands the other words to
 * a parser chosen by the first word. Those parsers run the shared option scanner with the names
 * they accept, check the values and fill a command struct. Grants have two entrances, `grant` and
 * `remote <device> allow|unattended`, which share one option table and one spec builder. No state
 * outlives a call.
 */
#include "ct-cli/remote/grammar.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "ct-cli/remote/relay_config.hpp"
#include "ct-cli/remote/values.hpp"

namespace ct::cli {

using base::json::Json;
namespace rc = remote_command;

namespace {

Json text(std::string_view value) { return Json(base::json::String(value.data(), value.size())); }

CliError count_error() {
    return invalid_argument_error("命令参数数量不正确；请查看 --help", "Incorrect number of command arguments; see --help");
}
CliError unknown_option() { return invalid_argument_error("未知选项；请查看 --help", "Unknown option; see --help"); }

// The error of a failed outcome, if any.
template <class T>
const CliError* failed(const RemoteOutcome<T>& outcome) {
    return std::get_if<CliError>(&outcome);
}
// Refuses a temporary outcome at compile time: the pointer returned above points into the outcome,
// so `failed(parse_duration(x))` would leave it dangling once the statement ends. Keep the outcome
// in a named variable, or use error_of when only the error matters.
template <class T>
const CliError* failed(const RemoteOutcome<T>&& outcome) = delete;

// The error of a rule's outcome that is not kept.
template <class T>
std::optional<CliError> error_of(RemoteOutcome<T>&& outcome) {
    if (auto* error = std::get_if<CliError>(&outcome))
        return std::move(*error);
    return std::nullopt;
}

// Scans and requires the number of positionals.
RemoteOutcome<ParsedOptions> scan_counted(const Words& words, const std::set<std::string_view>& valued,
                                          const std::set<std::string_view>& flags, std::size_t positionals) {
    auto scanned = scan_options(words, valued, flags);
    if (failed(scanned))
        return scanned;
    if (std::get<ParsedOptions>(scanned).positionals.size() != positionals)
        return count_error();
    return scanned;
}

// An empty Pair stands for `--new`, so a URI beside either flag is refused rather than ignored:
// `pair --new URI` gives the count error, and `pair` alone fails the same way further down.
RemoteOutcome<RemoteCommand> parse_pair(const Words& rest) {
    auto scanned = scan_options(rest, {}, {"--new", "--resume"});
    if (const auto* error = failed(scanned))
        return *error;
    const ParsedOptions& options = std::get<ParsedOptions>(scanned);
    const bool fresh = has_flag(options, "--new"), resume = has_flag(options, "--resume");
    if (fresh && resume)
        return invalid_argument_error("请选择新配对或继续配对", "Choose a new pairing or resume");
    if (fresh || resume) {
        if (!options.positionals.empty())
            return count_error();
        if (resume)
            return RemoteCommand(rc::PairResume{});
        return RemoteCommand(rc::Pair{});
    }
    if (options.positionals.size() != 1)
        return count_error();
    if (auto error = check_pairing_uri(options.positionals[0]))
        return *error;
    return RemoteCommand(rc::Pair{options.positionals[0]});
}

// approve and deny share this parser but not their option: `deny` turns the accepted name into
// --reason, so `deny ID --scope per_use` fails as an unknown option, and so does `approve ID
// --reason x`.
RemoteOutcome<RemoteCommand> parse_decide(const Words& rest, bool deny) {
    auto scanned = scan_counted(rest, {deny ? "--reason" : "--scope"}, {}, 1);
    if (const auto* error = failed(scanned))
        return *error;
    const ParsedOptions& options = std::get<ParsedOptions>(scanned);
    if (auto error = check_single_identifier(options.positionals[0]))
        return *error;
    rc::Decide decide;
    decide.approval_id = options.positionals[0];
    decide.deny = deny;
    if (!deny) {
        // Without --scope the text becomes per_use, which then goes through the same check as a
        // typed one. The command keeps the text and not the parsed result, since that was computed
        // for instant zero and not for the time of the decision.
        decide.scope = option_value(options, "--scope").value_or("per_use");
        // Judged at the zero instant: only the text counts here.
        if (auto error = error_of(parse_decision_scope(decide.scope, 0)))
            return *error;
    } else {
        decide.reason = option_value(options, "--reason");
    }
    return RemoteCommand(std::move(decide));
}

RemoteOutcome<RemoteCommand> parse_devices(const Words& rest) {
    auto scanned = scan_options(rest, {}, {});
    if (const auto* error = failed(scanned))
        return *error;
    const std::vector<std::string>& words = std::get<ParsedOptions>(scanned).positionals;
    const CliError usage = invalid_argument_error("用法：devices list|revoke <id>|rename <id> <label>",
                                                  "Usage: devices list|revoke <id>|rename <id> <label>");
    if (words.empty())
        return usage;
    if (words[0] == "list") {
        if (words.size() != 1)
            return count_error();
        return RemoteCommand(rc::DevicesList{});
    }
    if (words[0] == "revoke" || words[0] == "rename") {
        // The count includes the subcommand: `revoke ID` is 2 words and `rename ID LABEL` is 3, so
        // a label with spaces must arrive as one quoted word. It has to be settled before words[1]
        // and words[2] are read.
        if (words.size() != (words[0] == "revoke" ? 2u : 3u))
            return count_error();
        if (auto error = check_single_identifier(words[1]))
            return *error;
        if (words[0] == "revoke")
            return RemoteCommand(rc::DevicesRevoke{words[1]});
        return RemoteCommand(rc::DevicesRename{words[1], words[2]});
    }
    return usage;
}

RemoteOutcome<RemoteCommand> parse_audit(const Words& rest) {
    auto scanned = scan_counted(rest, {"--since", "--limit", "--device"}, {"--remote"}, 0);
    if (const auto* error = failed(scanned))
        return *error;
    const ParsedOptions& options = std::get<ParsedOptions>(scanned);
    if (!has_flag(options, "--remote"))
        return invalid_argument_error("请使用 audit --remote", "Use audit --remote");
    rc::Audit audit;
    if (const auto limit = option_value(options, "--limit")) {
        // Text that does not parse shares one error with 0 and with anything above 200: 200
        // passes, 201 does not. Without --limit the command's own default stays.
        const auto value = parse_u32_decimal(*limit);
        if (!value || *value == 0 || *value > 200)
            return invalid_argument_error("分页大小应为 1–200", "Page size must be 1–200");
        audit.limit = *value;
    }
    audit.since = option_value(options, "--since");
    if (audit.since)
        if (auto error = check_time_text(*audit.since))
            return *error;
    audit.device = option_value(options, "--device");
    return RemoteCommand(std::move(audit));
}

// "a.b.c.d:port" or "[address]:port": the IPv4 address when it is one, and the port.
struct Listen {
    bool ipv4 = false;
    std::string host;
    std::uint32_t port = 0;
};
std::optional<Listen> read_listen(std::string_view text) {
    Listen out;
    std::string_view port;
    if (text.starts_with('[')) {
        const std::size_t close = text.find("]:");
        if (close == std::string_view::npos)
            return std::nullopt;
        // For `[::1]:80` the closing bracket is at 4, so the host is the 3 characters from
        // position 1 and the port text starts at 6.
        out.host = std::string(text.substr(1, close - 1));
        in6_addr address{};
        if (::inet_pton(AF_INET6, out.host.c_str(), &address) != 1)
            return std::nullopt;
        port = text.substr(close + 2);
    } else {
        // The first colon splits the text, so an IPv6 address without brackets fails: `::1:80`
        // leaves an empty host, which inet_pton rejects.
        const std::size_t colon = text.find(':');
        if (colon == std::string_view::npos)
            return std::nullopt;
        out.host = std::string(text.substr(0, colon));
        in_addr address{};
        if (::inet_pton(AF_INET, out.host.c_str(), &address) != 1)
            return std::nullopt;
        out.ipv4 = true;
        port = text.substr(colon + 1);
    }
    // std::stoul throws on empty text and accepts a sign, so the text must be one to five digits
    // first. The largest possible result is then 99999, which leaves 65536 to 99999 for the next
    // check; 0 passes and is left to the caller.
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    out.port = static_cast<std::uint32_t>(std::stoul(std::string(port)));
    if (out.port > 65535)
        return std::nullopt;
    return out;
}

// An omitted address is no error. A given one is only judged: the parsed form is dropped and the
// command keeps the text as typed.
std::optional<CliError> check_optional_url(const std::optional<std::string>& url) {
    if (url)
        if (auto error = error_of(check_relay_url(*url)))
            return error;
    return std::nullopt;
}

Json one_member(std::string_view name, Json value) {
    Json args = Json::object();
    args[base::json::String(name.data(), name.size())] = std::move(value);
    return args;
}

}  // namespace

// Drops --json wherever it stands, so it cannot serve as an option's value either: `deny ID
// --reason --json` leaves --reason without one.
Words strip_json_flags(const Words& words) {
    Words out;
    std::copy_if(words.begin(), words.end(), std::back_inserter(out), [](const std::string& w) { return w != "--json"; });
    return out;
}

// Walks the words once and sorts them into valued options, flags and positionals, which may be
// mixed in any order; the first bad word ends the scan. Names missing from both sets are refused,
// so a caller's sets are its whole option grammar. No `--` word ends the options: a word that
// starts with a dash cannot be given as a positional.
RemoteOutcome<ParsedOptions> scan_options(const Words& words, const std::set<std::string_view>& valued_names,
                                          const std::set<std::string_view>& flag_names) {
    ParsedOptions out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        // Split at the first '=' only, so `--reason=a=b` has the value `a=b`. A word without '='
        // gives npos, and substr then returns the whole word.
        const std::size_t eq = word.find('=');
        const std::string name = word.substr(0, eq);
        if (valued_names.contains(name)) {
            std::string value;
            if (eq != std::string::npos) {
                value = word.substr(eq + 1);
            } else {
                // The next word is not taken when it starts with two dashes, so `--reason --scope`
                // reports a missing value instead of swallowing an option. This test lets a single
                // dash through, as in `--reason -x`, and does not apply to the form
                // `--reason=--x`.
                if (i + 1 >= words.size() || (words[i + 1].size() > 1 && words[i + 1].starts_with("--")))
                    return invalid_argument_error("选项缺少值", "An option requires a value");
                value = words[++i];
            }
            if (!is_acceptable_argument(value))
                return bad_argument_error();
            // A second value is refused, since emplace alone would silently keep the first.
            if (out.values.contains(name))
                return invalid_argument_error("选项不能重复", "An option cannot be repeated");
            out.values.emplace(name, std::move(value));
            continue;
        }
        // A flag must match the whole word, so `--watch=1` falls through to the unknown option
        // error.
        if (eq == std::string::npos && flag_names.contains(word)) {
            if (out.flags.contains(word))
                return invalid_argument_error("选项不能重复", "An option cannot be repeated");
            out.flags.insert(word);
            continue;
        }
        // Must precede front(), which is undefined on an empty string.
        if (word.empty())
            return bad_argument_error();
        if (word.front() == '-')
            return unknown_option();
        if (!is_acceptable_argument(word))
            return bad_argument_error();
        out.positionals.push_back(word);
    }
    return out;
}

std::optional<std::string> option_value(const ParsedOptions& options, std::string_view name) {
    const auto it = options.values.find(std::string(name));
    if (it == options.values.end())
        return std::nullopt;
    return it->second;
}

RemoteOutcome<std::string> required_option(const ParsedOptions& options, std::string_view name) {
    auto value = option_value(options, name);
    if (!value)
        return invalid_argument_error("缺少必填选项；请查看 --help", "A required option is missing; see --help");
    return std::move(*value);
}

bool has_flag(const ParsedOptions& options, std::string_view name) { return options.flags.contains(std::string(name)); }

// The order of the steps settles what wins: a repeated --json is refused even beside --help, and
// help is answered before the command name or its arguments are checked, so `relay bogus --help`
// gives Help for relay.
RemoteOutcome<RemoteInvocation> parse_remote_args(const Words& all_words) {
    const auto json_words = std::count(all_words.begin(), all_words.end(), "--json");
    if (json_words > 1)
        return invalid_argument_error("--json 不能重复", "--json cannot be repeated");
    const Words words = strip_json_flags(all_words);
    if (words.empty())
        return invalid_argument_error("缺少命令", "A command is required");
    RemoteInvocation invocation;
    invocation.json = json_words == 1;
    const std::string& first = words.front();
    if (std::any_of(words.begin() + 1, words.end(), [](const std::string& w) { return w == "--help" || w == "-h"; })) {
        invocation.command = rc::Help{first};
        return invocation;
    }
    const Words rest(words.begin() + 1, words.end());
    // Starts as the error, so a first word that matches no branch below ends in it without a final
    // else.
    RemoteOutcome<RemoteCommand> parsed = invalid_argument_error("未知远程命令", "Unknown remote command");
    if (first == "pair") {
        parsed = parse_pair(rest);
    } else if (first == "approve" || first == "deny") {
        parsed = parse_decide(rest, first == "deny");
    } else if (first == "approvals") {
        auto scanned = scan_counted(rest, {"--on-approve"}, {"--watch"}, 0);
        if (const auto* error = failed(scanned))
            return *error;
        const ParsedOptions& options = std::get<ParsedOptions>(scanned);
        rc::Approvals approvals;
        approvals.on_approve = option_value(options, "--on-approve");
        // A hook turns watching on by itself, so `--on-approve CMD` and `--watch --on-approve CMD`
        // give the same command.
        approvals.watch = has_flag(options, "--watch") || approvals.on_approve.has_value();
        parsed = RemoteCommand(std::move(approvals));
    } else if (first == "devices") {
        parsed = parse_devices(rest);
    } else if (first == "status" || first == "protection") {
        auto scanned = scan_counted(rest, {}, {"--summary"}, 0);
        if (const auto* error = failed(scanned))
            return *error;
        parsed = RemoteCommand(rc::Status{has_flag(std::get<ParsedOptions>(scanned), "--summary")});
    } else if (first == "audit") {
        parsed = parse_audit(rest);
    } else if (first == "relay") {
        parsed = parse_relay_args(rest);
    } else if (first == "grant") {
        parsed = parse_grant_args(rest);
    } else if (first == "remote") {
        parsed = parse_device_action(rest);
    }
    if (const auto* error = failed(parsed))
        return *error;
    invocation.command = std::move(std::get<RemoteCommand>(parsed));
    return invocation;
}

// Each subcommand scans only the words behind its name with its own option sets. The address is a
// required option for install, an optional one for status and recover, and the single positional
// for set-url.
RemoteOutcome<RemoteCommand> parse_relay_args(const Words& words) {
    if (words.empty())
        return invalid_argument_error("用法：relay install|status|set-url|recover", "Usage: relay install|status|set-url|recover");
    const std::string& sub = words.front();
    const Words rest(words.begin() + 1, words.end());
    if (sub == "install") {
        auto scanned = scan_counted(rest, {"--listen", "--data", "--public-url", "--root"}, {}, 0);
        if (const auto* error = failed(scanned))
            return *error;
        const ParsedOptions& options = std::get<ParsedOptions>(scanned);
        rc::RelayInstall install;
        install.listen = option_value(options, "--listen").value_or("127.0.0.1:8787");
        const auto listen = read_listen(install.listen);
        if (!listen)
            return invalid_argument_error("--listen 需要 IP:端口", "--listen requires IP:port");
        if (!listen->ipv4 || listen->host != "127.0.0.1" || listen->port == 0)
            return invalid_argument_error("relay 只能监听 127.0.0.1 的非零端口",
                                          "The relay must listen on 127.0.0.1 with a nonzero port");
        install.data = option_value(options, "--data").value_or("/var/lib/corsanth-relay-server");
        if (auto error = check_relay_data_path(install.data))
            return *error;
        install.root = option_value(options, "--root");
        if (install.root)
            if (auto error = check_staging_root(*install.root))
                return *error;
        auto public_url = required_option(options, "--public-url");
        if (const auto* error = failed(public_url))
            return *error;
        install.public_url = std::get<std::string>(public_url);
        auto url = check_relay_url(install.public_url);
        if (const auto* error = failed(url))
            return *error;
        const RelayUrl& origin = std::get<RelayUrl>(url);
        // Stricter than the URL check that set-url, status and recover rely on: it must be https
        // on port 443 with an empty path, so an address with port 8443 or a path such as /relay
        // fails here.
        if (origin.scheme != "https" || origin.port != 443 || !origin.path.empty())
            return invalid_argument_error("--public-url 需要无路径的 HTTPS 地址",
                                          "--public-url requires an HTTPS origin without a path");
        return RemoteCommand(std::move(install));
    }
    if (sub == "status") {
        auto scanned = scan_counted(rest, {"--public-url"}, {}, 0);
        if (const auto* error = failed(scanned))
            return *error;
        rc::RelayStatus status{option_value(std::get<ParsedOptions>(scanned), "--public-url")};
        if (auto error = check_optional_url(status.public_url))
            return *error;
        return RemoteCommand(std::move(status));
    }
    if (sub == "set-url") {
        auto scanned = scan_counted(rest, {}, {}, 1);
        if (const auto* error = failed(scanned))
            return *error;
        const std::string& url = std::get<ParsedOptions>(scanned).positionals[0];
        if (auto error = error_of(check_relay_url(url)))
            return *error;
        return RemoteCommand(rc::RelaySetUrl{url});
    }
    if (sub == "recover") {
        auto scanned = scan_counted(rest, {"--public-url"}, {"--software"}, 1);
        if (const auto* error = failed(scanned))
            return *error;
        const ParsedOptions& options = std::get<ParsedOptions>(scanned);
        rc::RelayRecover recover{options.positionals[0], option_value(options, "--public-url"),
                                 has_flag(options, "--software")};
        if (auto error = check_account_id(recover.account_id))
            return *error;
        if (auto error = check_optional_url(recover.public_url))
            return *error;
        return RemoteCommand(std::move(recover));
    }
    return invalid_argument_error("未知 relay 操作", "Unknown relay operation");
}

// The one table of options for the three grant commands. A grant with a target takes --to and
// --budget and no flags, so --all and --standing fail there as unknown; unattended adds just
// --include-sensitive, and allow adds --standing and --all. An option that build_grant_spec reads
// must be listed here for the command concerned, or the scan rejects it first.
GrantOptionSets grant_option_sets(bool with_target, bool unattended) {
    GrantOptionSets sets;
    sets.valued = {"--credential", "--hosts", "--methods", "--paths", "--agent", "--until"};
    if (with_target) {
        sets.valued.insert("--to");
        sets.valued.insert("--budget");
    } else if (unattended) {
        sets.flags = {"--include-sensitive"};
    } else {
        sets.flags = {"--standing", "--all"};
    }
    return sets;
}

// Expects options scanned with the sets for the same two arguments; an option the command does not
// take is then simply absent. The first failure is returned in place of the spec, so a half-filled
// one does not reach the caller.
RemoteOutcome<GrantSpec> build_grant_spec(const ParsedOptions& options, bool with_target, bool unattended) {
    GrantSpec spec;
    spec.all = has_flag(options, "--all") || unattended;
    spec.credential = option_value(options, "--credential");
    // Must come before the next check: unattended has already set `all`, so a credential would
    // otherwise get the message about choosing between --credential and --all, a flag that
    // unattended does not accept.
    if (spec.credential && unattended)
        return invalid_argument_error("unattended 的范围为执行端全部凭证",
                                      "unattended applies to all credentials on the executor");
    // Equal means both or neither: a credential with --all is true == true, nothing given is false
    // == false. With a target --all cannot be scanned, so a credential is in effect required
    // there.
    if (spec.credential.has_value() == spec.all)
        return invalid_argument_error("必须选择 --credential 或 --all", "Choose exactly one of --credential and --all");
    if (spec.credential) {
        const std::size_t slash = spec.credential->find('/');
        // Exactly one slash with text on both sides: `a/b` passes, while `/b` (slash at 0), `a/`
        // (slash + 1 equals the size, 2) and `a/b/c` (a second slash at 3) fail.
        if (slash == std::string::npos || slash == 0 || slash + 1 == spec.credential->size() ||
            spec.credential->find('/', slash + 1) != std::string::npos)
            return invalid_argument_error("--credential 需要 type/name", "--credential requires type/name");
    }
    const bool standing = has_flag(options, "--standing");
    const auto until = option_value(options, "--until");
    if (standing && until)
        return invalid_argument_error("--standing 与 --until 不能同时使用", "--standing and --until are mutually exclusive");
    if (unattended && !has_flag(options, "--include-sensitive"))
        return invalid_argument_error("必须显式使用 --include-sensitive", "--include-sensitive is required");
    // Only allow may leave out --until: it then gets 1h, or with --standing no end at all, and
    // spec.until stays unset. A targeted or unattended grant must state its end.
    if (!with_target && !unattended) {
        if (!standing)
            spec.until = until.value_or("1h");
    } else {
        auto required = required_option(options, "--until");
        if (const auto* error = failed(required))
            return *error;
        spec.until = std::get<std::string>(required);
    }
    if (spec.until)
        if (auto error = check_time_text(*spec.until))
            return *error;
    // The three list options are handled alike through pointers to their slots in spec. An option
    // that was not given reaches split_list as nullopt, which keeps it apart from one given as
    // empty text.
    for (auto [name, slot] : {std::pair{"--hosts", &spec.hosts}, std::pair{"--methods", &spec.methods},
                              std::pair{"--paths", &spec.paths}}) {
        const auto given = option_value(options, name);
        auto list = split_list(given ? std::optional<std::string_view>(*given) : std::nullopt);
        if (const auto* error = failed(list))
            return *error;
        *slot = std::get<std::optional<std::vector<std::string>>>(std::move(list));
    }
    if (spec.hosts)
        if (auto error = check_host_names(*spec.hosts))
            return *error;
    if (spec.methods)
        if (auto error = check_http_methods(*spec.methods))
            return *error;
    if (spec.paths)
        for (const std::string& path : *spec.paths)
            if (!path.starts_with('/'))
                return invalid_argument_error("--paths 的每项必须以 / 开头", "Each --paths entry must start with /");
    // The scan accepts --budget only with a target, so allow and unattended leave this unset.
    if (const auto budget = option_value(options, "--budget")) {
        auto parsed = parse_budget_spec(*budget);
        if (const auto* error = failed(parsed))
            return *error;
        spec.budget = std::get<records::Budget>(std::move(parsed));
    }
    spec.agent = option_value(options, "--agent");
    return spec;
}

// The fixed forms are matched before the option scan. Near misses fall through and fail there:
// `grant revoke` without an identifier is a positional where none is allowed, which gives the
// count error.
RemoteOutcome<RemoteCommand> parse_grant_args(const Words& words) {
    if (words == Words{"list"})
        return RemoteCommand(rc::GrantList{});
    if (words.size() == 2 && words[0] == "revoke") {
        if (auto error = check_single_identifier(words[1]))
            return *error;
        return RemoteCommand(rc::GrantRevoke{words[1]});
    }
    // Not a grant command of its own but a directive to the target `*`, the same result as `remote
    // * revoke-all`.
    if (words == Words{"revoke-all"})
        return RemoteCommand(rc::Remote{"*", records::DirectiveOp::revoke_all_grants, Json::object()});
    const GrantOptionSets sets = grant_option_sets(true, false);
    auto scanned = scan_counted(words, sets.valued, sets.flags, 0);
    if (const auto* error = failed(scanned))
        return *error;
    const ParsedOptions& options = std::get<ParsedOptions>(scanned);
    auto target = required_option(options, "--to");
    if (const auto* error = failed(target))
        return *error;
    auto spec = build_grant_spec(options, true, false);
    if (const auto* error = failed(spec))
        return *error;
    return RemoteCommand(rc::GrantIssue{std::get<GrantSpec>(std::move(spec)), std::get<std::string>(target), false, true});
}

// Most actions become a Remote directive with an operation and JSON arguments built here, while
// allow and unattended give a GrantIssue, as `grant --to` does. The device is not looked up, so an
// unknown label goes unnoticed at this stage.
RemoteOutcome<RemoteCommand> parse_device_action(const Words& words) {
    using records::DirectiveOp;
    if (words.size() < 2)
        return invalid_argument_error("用法：remote <device|label|*> <操作>", "Usage: remote <device|label|*> <action>");
    const std::string& device = words[0];
    // The device is taken by position and does not pass through scan_options, so the check that
    // the scan applies to positionals is made here by hand.
    if (!is_acceptable_argument(device))
        return bad_argument_error();
    const std::string& action = words[1];
    const Words rest(words.begin() + 2, words.end());
    auto directive = [&](DirectiveOp op, Json args = Json::object()) {
        return RemoteOutcome<RemoteCommand>(RemoteCommand(rc::Remote{device, op, std::move(args)}));
    };

    if (action == "grant") {
        if (rest.size() == 2 && rest[0] == "revoke") {
            if (auto error = check_single_identifier(rest[1]))
                return *error;
            return directive(DirectiveOp::revoke_grant, one_member("jti", text(rest[1])));
        }
        if (rest == Words{"revoke-all"})
            return directive(DirectiveOp::revoke_all_grants);
        return invalid_argument_error("用法：remote <device> grant revoke <jti> | revoke-all",
                                      "Usage: remote <device> grant revoke <jti> | revoke-all");
    }
    if (action == "allow" || action == "unattended") {
        const bool unattended = action == "unattended";
        // The device is already named, so the sets without --to are used. The same `unattended`
        // value must go to the sets and to build_grant_spec.
        const GrantOptionSets sets = grant_option_sets(false, unattended);
        auto scanned = scan_counted(rest, sets.valued, sets.flags, 0);
        if (const auto* error = failed(scanned))
            return *error;
        auto spec = build_grant_spec(std::get<ParsedOptions>(scanned), false, unattended);
        if (const auto* error = failed(spec))
            return *error;
        return RemoteCommand(rc::GrantIssue{std::get<GrantSpec>(std::move(spec)), device, unattended, false});
    }
    // Actions that take no further words and send empty arguments; another of this kind needs just
    // a row. `revoke-all` gives the same directive as `grant revoke-all` above.
    const std::pair<std::string_view, DirectiveOp> bare[] = {
        {"lock", DirectiveOp::lock},
        {"status", DirectiveOp::query_status},
        {"pending", DirectiveOp::query_pending},
        {"grants", DirectiveOp::query_grants},
        {"revoke-all", DirectiveOp::revoke_all_grants},
    };
    for (const auto& [name, op] : bare)
        if (action == name) {
            auto scanned = scan_counted(rest, {}, {}, 0);
            if (const auto* error = failed(scanned))
                return *error;
            return directive(op);
        }
    if (action == "mode" || action == "unlock-ttl" || action == "label" || action == "notify") {
        // These four actions share one shape, exactly one value. The scan is given no options, so
        // a value that begins with a dash is refused as an unknown option, even for a label.
        auto scanned = scan_counted(rest, {}, {}, 1);
        if (const auto* error = failed(scanned))
            return *error;
        const std::string& value = std::get<ParsedOptions>(scanned).positionals[0];
        if (action == "mode") {
            // The prefix is 9 characters long, so for `remember:8` the text `8` goes to
            // check_remember_hours; the other modes must match exactly.
            const bool valid = value == "per_use" || value == "per_session" || value == "per_credential" ||
                               (value.starts_with("remember:") && check_remember_hours(value.substr(9)));
            if (!valid)
                return invalid_argument_error("无效授权模式", "Invalid authorization mode");
            return directive(DirectiveOp::set_mode, one_member("mode", text(value)));
        }
        if (action == "unlock-ttl") {
            // A bare number means hours: `8` is parsed as `8h`, while `30m` goes to parse_duration
            // as typed. all_of is also true for empty text, but the scan has already refused an
            // empty word.
            const bool hours = std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
            auto seconds = parse_duration(hours ? value + "h" : value);
            if (const auto* error = failed(seconds))
                return *error;
            return directive(DirectiveOp::set_unlock_ttl,
                             one_member("seconds", Json(static_cast<std::uint64_t>(std::get<std::int64_t>(seconds)))));
        }
        if (action == "label")
            return directive(DirectiveOp::set_device_label, one_member("label", text(value)));
        if (value != "prefer-local" && value != "always-phone" && value != "both")
            return invalid_argument_error("notify 需要 prefer-local、always-phone 或 both",
                                          "notify requires prefer-local, always-phone or both");
        return directive(DirectiveOp::notify, one_member("policy", text(value)));
    }
    if (action == "class") {
        auto scanned = scan_counted(rest, {"--credential", "--host", "--exp"}, {}, 1);
        if (const auto* error = failed(scanned))
            return *error;
        const ParsedOptions& options = std::get<ParsedOptions>(scanned);
        auto exp = required_option(options, "--exp");
        if (const auto* error = failed(exp))
            return *error;
        auto seconds = parse_duration(std::get<std::string>(exp));
        if (const auto* error = failed(seconds))
            return *error;
        const std::int64_t exp_s = std::get<std::int64_t>(seconds);
        // Both ends are allowed: 5 and 604800 (7 × 86400) pass, 4 and 604801 do not. With the
        // lower bound checked, the cast to unsigned below cannot meet a negative number.
        if (exp_s < 5 || exp_s > 604800)
            return invalid_argument_error("class 的有效期必须在 5 秒与 7 天之间",
                                          "Class expiration must be between 5 seconds and 7 days");
        // Holds only the criteria that were given; with neither --credential nor --host it stays
        // an empty object.
        Json match = Json::object();
        if (const auto credential = option_value(options, "--credential"))
            match["credential"] = text(*credential);
        if (const auto host = option_value(options, "--host"))
            match["host"] = text(*host);
        Json args = Json::object();
        args["name"] = text(options.positionals[0]);
        args["match"] = std::move(match);
        args["exp_s"] = static_cast<std::uint64_t>(exp_s);
        return directive(DirectiveOp::set_class, std::move(args));
    }
    if (action == "audit") {
        auto scanned = scan_counted(rest, {"--since", "--limit"}, {}, 0);
        if (const auto* error = failed(scanned))
            return *error;
        const ParsedOptions& options = std::get<ParsedOptions>(scanned);
        // The time is only checked here and goes into args as text, under since_text, so `24h` has
        // not yet been turned into an instant. The default passes the same check as a typed value.
        const std::string since = option_value(options, "--since").value_or("24h");
        if (auto error = check_time_text(since))
            return *error;
        // The default is text too, so one path parses and checks both. The upper bound is 1000
        // here, against 200 for `audit --remote`.
        const auto limit = parse_u32_decimal(option_value(options, "--limit").value_or("100"));
        if (!limit || *limit == 0 || *limit > 1000)
            return invalid_argument_error("--limit 必须为 1 到 1000", "--limit must be between 1 and 1000");
        Json args = Json::object();
        args["since_text"] = text(since);
        args["limit"] = *limit;
        return directive(DirectiveOp::query_audit, std::move(args));
    }
    return invalid_argument_error("未知 remote 操作；请查看 remote --help", "Unknown remote action; see remote --help");
}

}  // namespace ct::cli
