// Costs on the hot paths of every run: formatting messages, writing log lines, starting programs.
#include <benchmark/benchmark.h>

#include "core/exec.h"
#include "core/go_format.h"
#include "core/logger.h"

namespace mivra {
namespace {

void BM_SprintfMessage(benchmark::State& state) {
  // The arguments are built before the loop, so the timing covers only the formatting and the
  // release of its result.
  const std::vector<std::string> lines = {"Reading package lists...", "Building dependency tree..."};
  const core::Error cause("exit status 100");
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        core::Sprintf("failed to execute %q %s: %w", "apt-get install -y docker-ce", lines, cause));
  }
}
BENCHMARK(BM_SprintfMessage);

void BM_QuoteUnicode(benchmark::State& state) {
  // Two-byte Cyrillic letters stand beside quotes, a newline and a tab, so one call meets both
  // multi-byte text and control characters.
  const std::string text = "Пароль администратора: \"x\"\n\t";
  for (auto _ : state) benchmark::DoNotOptimize(core::Quote(text));
}
BENCHMARK(BM_QuoteUnicode);

void BM_FormatLogLine(benchmark::State& state) {
  // The cast is unchecked: the range registered below must match the enumerators of
  // logger::Format.
  const auto format = static_cast<logger::Format>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(logger::FormatLine(format, logger::Level::Info, "Executed: systemctl restart docker ", 0));
  }
}
// Both ends count, giving three separate results, for formats 0, 1 and 2.
BENCHMARK(BM_FormatLogLine)->DenseRange(0, 2);

void BM_ExecNoLogTrue(benchmark::State& state) {
  const core::Context context = core::Context::Background();
  // Local() and the Command are made anew each time, so their cost is included.
  for (auto _ : state) benchmark::DoNotOptimize(core::Local().ExecNoLog(context, core::Command{"true", {}}));
}
BENCHMARK(BM_ExecNoLogTrue)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace mivra
