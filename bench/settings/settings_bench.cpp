// Every settings read decodes the whole stored record (once per shortcut event, too); these measure
// that decoding and the page text written by get_settings.

#include "support/bench_support.hpp"

#include "settings.hpp"

namespace {

using qh::settings::AppSettings;

void BM_DecodeStoredRecord(benchmark::State& state) {
  const qh::json stored = qh::settings::to_store_json(AppSettings::defaults());
  for (auto _ : state) {
    auto s = AppSettings::deserialize(stored);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_DecodeStoredRecord)->Apply(qh::bench::once_in_smoke);

void BM_PageText(benchmark::State& state) {
  const AppSettings s = AppSettings::defaults();
  for (auto _ : state) {
    auto text = qh::settings::to_page_text(s);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_PageText)->Apply(qh::bench::once_in_smoke);

}  // namespace
