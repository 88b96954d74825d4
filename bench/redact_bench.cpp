// Redaction throughput over a generated 512 KiB application log with planted secrets,
// beside GNU sed applying one extended-regex substitution per redaction step to the
// same bytes (run as a child, reading the log from a file). Both are timed on the wall
// clock so the child's work counts.
#include <benchmark/benchmark.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "core/reporting/redact.hpp"
#include "supervisor/children/command.hpp"
#include "support/redaction_corpus.hpp"
#include "support/temp_dir.hpp"

namespace {

const vantrel::test::RedactionCorpus& redaction_corpus() {
  static const auto corpus = vantrel::test::make_redaction_corpus(512 * 1024);
  return corpus;
}

void BM_RedactSensitiveText(benchmark::State& state) {
  const std::string& text = redaction_corpus().text;
  for (auto _ : state) benchmark::DoNotOptimize(vantrel::core::reporting::redact_sensitive_text(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RedactSensitiveText)->Unit(benchmark::kMillisecond)->UseRealTime();

// One substitution per step, in the same order: key blocks, tokens, URL user
// information, secret values, URL queries, e-mail addresses, user folders, IPv4.
const std::vector<std::string> kSedSteps = {
    R"sed(s/-----BEGIN [A-Z ]*PRIVATE KEY-----/[private key redacted]/g)sed",
    R"sed(s/(authorization *[:=]).*$|bearer [A-Za-z0-9+.\/=_~-]+|eyJ[A-Za-z0-9._=-]{37,}/[token redacted]/gI)sed",
    R"sed(s#://[^/?\#"' @]*@#://[secret redacted]@#g)sed",
    R"sed(s/(password|passwd|secret|token|privkey|private_key|privatekey|api_key)"? *[:=] *[^ \t,;&}]+/\1=[secret redacted]/gI)sed",
    R"sed(s#(https?://[^ ?"'),<>]*\?)[^ "'),<>]*#\1[query redacted]#gI)sed",
    R"sed(s/[A-Za-z0-9%+._-]+@[A-Za-z0-9-]+\.[A-Za-z0-9.-]+/[email redacted]/g)sed",
    R"sed(s#(/home/|/Users/|[A-Za-z]:[\\/]Users[\\/])[^/\\]+#\1[user]#g)sed",
    R"sed(s/\b([0-9]{1,3}\.){3}[0-9]{1,3}(:[0-9]+)?/[ip redacted]/g)sed",
};

void BM_SedBaseline(benchmark::State& state) {
  vantrel::test::TempDir dir;
  const auto log = dir / "app.log";
  vantrel::test::write_file(log, redaction_corpus().text);
  vantrel::supervisor::ChildCommand command;
  command.program = "sed";
  command.args = {"-E"};
  for (const auto& step : kSedSteps) {
    command.args.push_back("-e");
    command.args.push_back(step);
  }
  command.args.push_back(log.string());
  command.stdin_mode = vantrel::supervisor::Stdio::null;
  command.stdout_mode = vantrel::supervisor::Stdio::pipe;
  command.stderr_mode = vantrel::supervisor::Stdio::null;
  for (auto _ : state) {
    auto output = vantrel::supervisor::capture_output(command);
    if (!output || !WIFEXITED(output->wait_status) || WEXITSTATUS(output->wait_status) != 0) {
      state.SkipWithError("sed did not run");
      break;
    }
    benchmark::DoNotOptimize(output->stdout_text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * redaction_corpus().text.size()));
}
BENCHMARK(BM_SedBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
