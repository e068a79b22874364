// Cost of finding a command by name and of taking typed arguments out of a call.
#include "support/bench_support.hpp"

#include "commands/mod.hpp"
#include "operation_context.hpp"

namespace {

using namespace qh;

// Adds 150 fillers, "command_number_0" to "command_number_149", to the built table, so lookups are
// timed in a larger table and "command_number_77" is among the names.
std::shared_ptr<commands::CommandTable> filled_table() {
  auto table = commands::build_command_table();
  for (int i = 0; i < 150; ++i) {
    table->add("command_number_" + std::to_string(i), commands::Kind::Sync,
               [](commands::Call&) -> commands::CommandResult { return nullptr; });
  }
  return table;
}

void BM_FindCommand(benchmark::State& state) {
  auto table = filled_table();
  // One iteration looks up all three names, so the reported time is for three finds together,
  // including one that matches no filler.
  std::string_view names[] = {"command_number_77", "restart_current_app", "no_such_command_here"};
  for (auto _ : state) {
    for (auto n : names) benchmark::DoNotOptimize(table->find(n));
  }
}
BENCHMARK(BM_FindCommand)->Apply(qh::bench::once_in_smoke);

void BM_DecodeContextArgument(benchmark::State& state) {
  json args = {{"context",
                {{"userId", "user-1"},
                 {"userGeneration", 4},
                 {"recordingGeneration", 17},
                 {"operationId", "67e55044-10b1-426f-9247-bb680e5fe0c8"}}}};
  // The invocation and the call are built once before the loop, leaving only the typed decoding of
  // "context" inside the timed part.
  platform::Invocation inv{"copy_operation_text", args, "main", {}};
  commands::Call call("copy_operation_text", inv, AppHandle());
  for (auto _ : state) benchmark::DoNotOptimize(call.arg<OperationContext>("context"));
}
BENCHMARK(BM_DecodeContextArgument)->Apply(qh::bench::once_in_smoke);

}  // namespace
