// The hook scans text that an AI session wrote: ordinary prose and code must pass quickly,
// and crafted input must not make it slow.
#include "ct-hook/hook_entry.hpp"
#include "ct-hook/secret_detector.hpp"
#include "previous_detector.hpp"
#include "realistic_text.hpp"
#include "support/finding_text.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t kCorpus = 4 << 20;

// Repeats of a key prefix right after a word character: each is a candidate that fails its
// leading boundary, the case a naive retry makes quadratic.
std::string crafted(std::size_t bytes) {
    std::string text = "a";
    while (text.size() < bytes)
        text += "pcsk_";
    return text;
}

std::string repeated(std::string_view piece, std::size_t bytes) {
    std::string text;
    while (text.size() < bytes)
        text += piece;
    return text;
}

std::string ordinary(std::size_t bytes) {
    return repeated("export PATH=/usr/local/bin:$PATH  # a comment about nothing in particular\n", bytes);
}

std::string english_prose(std::size_t bytes) {
    return repeated(
        "Could you refactor the parser so that it reports the line and column of the first error? Right now the "
        "capital letters in identifiers confuse the tokenizer when a rapid sequence of edits arrives, and the tests "
        "in the integration folder fail on the continuous build. Please keep the public interface as it is and add a "
        "short note to the changelog describing what changed and why.\n",
        bytes);
}

std::string chinese_prose(std::size_t bytes) {
    return repeated(
        "请帮我重构这个解析器，让它在第一个错误处报告行号和列号。现在标识符里的大写字母会让分词器在快速连续编辑时出错，"
        "集成测试目录里的测试在持续构建中失败。请保持公共接口不变，并在变更日志里简短说明改了什么以及为什么。\n",
        bytes);
}

std::string cpp_source(std::size_t bytes) {
    return repeated(
        "template <typename T>\n"
        "std::optional<T> parse_value(std::string_view text, std::size_t& offset) {\n"
        "    while (offset < text.size() && std::isspace(static_cast<unsigned char>(text[offset])))\n"
        "        ++offset;  // skip white space before the value\n"
        "    if (offset == text.size())\n"
        "        return std::nullopt;\n"
        "    const auto [ptr, ec] = std::from_chars(text.data() + offset, text.data() + text.size(), value);\n"
        "    return ec == std::errc() ? std::optional<T>(value) : std::nullopt;\n"
        "}\n",
        bytes);
}

// Prose that names keys, tokens, secrets and passwords without assigning any.
std::string keyword_prose(std::size_t bytes) {
    return repeated(
        "The API token rotates daily; store the secret in the vault, never the password itself. Each api key and "
        "access token has its own scope, and the pwd prompt asks for the passphrase only once. 令牌和密码都放在密钥库里。\n",
        bytes);
}

// Runs today's detector and the one of an earlier commit (previous_detector.cpp) in turns on the
// same text, so that both meet the same load: the benchmark's time and bytes per second are
// today's, "previous_MBps" is the earlier one's speed (MB of 2^20 bytes, as the benchmark's own
// figure) and "vs_previous" today's speed over it. Both must report the same findings, which is
// checked before any timing; "findings" gives their number. `goal` is the speed this text must
// reach, in the same MB; 0 for none beyond the earlier detector's.
void run_detector(benchmark::State& state, const std::string& text, double goal = 0) {
    const auto found = ct::hook::find_secrets(text, true);
    const auto found_before = ct::hook::previous::find_secrets(text, true);
    if (ct::test::describe_findings(found) != ct::test::describe_findings(found_before)) {
        state.SkipWithError("the findings differ from the earlier detector's");
        return;
    }
    using Clock = std::chrono::steady_clock;
    Clock::duration now_total{};
    Clock::duration previous{};
    for (auto _ : state) {
        const auto start = Clock::now();
        {
            const auto now = ct::hook::find_secrets(text, true);
            benchmark::DoNotOptimize(now);
        }
        const auto middle = Clock::now();
        {
            const auto before = ct::hook::previous::find_secrets(text, true);
            benchmark::DoNotOptimize(before);
        }
        previous += Clock::now() - middle;
        now_total += middle - start;
        state.SetIterationTime(std::chrono::duration<double>(middle - start).count());
    }
    const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(text.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    const double previous_rate = bytes / std::chrono::duration<double>(previous).count() / (1 << 20);
    state.counters["previous_MBps"] = previous_rate;
    state.counters["vs_previous"] = std::chrono::duration<double>(previous) / now_total;
    state.counters["findings"] = static_cast<double>(found.size());
    if (goal > 0)
        state.counters["goal_MBps"] = goal;
}

// Every text dense with candidates: 150 MB/s.
constexpr double kDenseGoal = 150;

void BM_DetectCrafted(benchmark::State& state) {
    run_detector(state, crafted(static_cast<std::size_t>(state.range(0))), kDenseGoal);
}
BENCHMARK(BM_DetectCrafted)->Arg(100 << 10)->Arg(1 << 20)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_DetectOrdinary(benchmark::State& state) {
    run_detector(state, ordinary(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_DetectOrdinary)->Arg(1 << 20)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_DetectEnglishProse(benchmark::State& state) { run_detector(state, english_prose(kCorpus)); }
BENCHMARK(BM_DetectEnglishProse)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_DetectChineseProse(benchmark::State& state) { run_detector(state, chinese_prose(kCorpus)); }
BENCHMARK(BM_DetectChineseProse)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_DetectCppSource(benchmark::State& state) { run_detector(state, cpp_source(kCorpus)); }
BENCHMARK(BM_DetectCppSource)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_DetectKeywordProse(benchmark::State& state) { run_detector(state, keyword_prose(kCorpus)); }
BENCHMARK(BM_DetectKeywordProse)->UseManualTime()->Unit(benchmark::kMillisecond);

// Goal: 200 MB/s on the mix of code, tool-call JSON, logs, Chinese text and base64.
void BM_DetectRealisticCorpus(benchmark::State& state) {
    run_detector(state, ct::bench::realistic_corpus(kCorpus), 200);
}
BENCHMARK(BM_DetectRealisticCorpus)->UseManualTime()->Unit(benchmark::kMillisecond);

// Text in which every line holds a real-looking token.
void BM_DetectGithubTokens(benchmark::State& state) {
    run_detector(state, ct::bench::github_token_text(kCorpus), kDenseGoal);
}
BENCHMARK(BM_DetectGithubTokens)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_DetectGithubClassicAndFineGrained(benchmark::State& state) {
    run_detector(state, ct::bench::github_classic_and_fine_grained_text(kCorpus), kDenseGoal);
}
BENCHMARK(BM_DetectGithubClassicAndFineGrained)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_DetectSkAfterWordCharacter(benchmark::State& state) {
    run_detector(state, ct::bench::sk_after_word_text(kCorpus), kDenseGoal);
}
BENCHMARK(BM_DetectSkAfterWordCharacter)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_DetectPineconeKeys(benchmark::State& state) {
    run_detector(state, ct::bench::pinecone_key_text(kCorpus), kDenseGoal);
}
BENCHMARK(BM_DetectPineconeKeys)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_DetectPasswords(benchmark::State& state) { run_detector(state, ct::bench::password_text(kCorpus), kDenseGoal); }
BENCHMARK(BM_DetectPasswords)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_DetectCjkDense(benchmark::State& state) { run_detector(state, ct::bench::cjk_dense_text(kCorpus), kDenseGoal); }
BENCHMARK(BM_DetectCjkDense)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_DetectAwsThenWordCharacter(benchmark::State& state) {
    run_detector(state, ct::bench::aws_then_word_text(kCorpus));
}
BENCHMARK(BM_DetectAwsThenWordCharacter)->UseManualTime()->Unit(benchmark::kMillisecond);

// A whole `tool` run on a Write of 1 MiB of source: reading the JSON input included.
void BM_DetectHookToolRun(benchmark::State& state) {
    const std::string content = cpp_source(1 << 20);
    std::string input = R"({"hook_event_name":"PreToolUse","tool_name":"Write","tool_input":{"file_path":"/p/a.cpp","content":")";
    for (const char c : content) {
        if (c == '\n') {
            input.append("\\n");
            continue;
        }
        if (c == '"' || c == '\\')
            input.push_back('\\');
        input.push_back(c);
    }
    input.append("\"}}");
    const std::vector<std::string_view> args{"tool"};
    for (auto _ : state) {
        const auto run = ct::hook::hook_entry(args, std::nullopt, [&] { return std::optional<ct::base::SecretString>(input); });
        benchmark::DoNotOptimize(run.out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(input.size()));
}
BENCHMARK(BM_DetectHookToolRun)->Unit(benchmark::kMillisecond);

}  // namespace
