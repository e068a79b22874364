// Speed of the text formatting paths that run per dictation and per pasted note:
// formatting a 5,000-word transcript (whole, and fed as live pieces), and converting a 20 KB
// Markdown note (and a hostile 40 KB one) to plain text, HTML and RTF. For the hostile shapes
// that make the Markdown parser build a node for nearly every byte, at the largest note the
// conversion takes: the cost per byte against a note a tenth the size (it must stay linear), and
// the peak memory of one conversion against the input, and what stays taken afterwards.

#include "audio_toolkit/dictation_format.hpp"
#include "audio_toolkit/text.hpp"
#include "markdown_clipboard.hpp"

#include "support/bench_support.hpp"

#include <time.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace qh::audio_toolkit;

std::string transcript(std::size_t words) {
  static const char* vocabulary[] = {
      "the",    "patient", "reports", "mild",  "chest",  "pain",       "comma", "denies",    "shortness", "of",
      "breath", "full",    "stop",    "quill", "harbor", "zentrafill", "new",   "paragraph", "plan",      "question",
      "mark",   "follow",  "up",      "in",    "two",    "weeks",      "dravo", "lintex",    "blood",     "pressure"};
  std::string s;
  s.reserve(words * 8);
  for (std::size_t i = 0; i < words; ++i) {
    if (i) s.push_back(' ');
    s += vocabulary[(i * 7 + i / 3) % std::size(vocabulary)];
  }
  return s;
}

const std::vector<std::string> custom_words = {"Zentrafil", "Dravo Lintex", "Metoprolol", "Atorvastatin"};

void BM_FormatTranscriptWhole(benchmark::State& state) {
  const std::string text = transcript(5000);
  const auto macros = default_dictation_macros();
  for (auto _ : state) {
    DictationFormatter f = build_dictation_formatter(macros, custom_words);
    format_dictation(f, text);
    finish_dictation_format(f);
    benchmark::DoNotOptimize(f.output);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FormatTranscriptWhole)->Apply(qh::bench::once_in_smoke)->Unit(benchmark::kMillisecond);

void BM_FormatTranscriptLivePieces(benchmark::State& state) {
  const std::string text = transcript(5000);
  std::vector<std::string> pieces;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = std::min(text.size(), start + 60);
    while (end < text.size() && text[end] != ' ') ++end;
    pieces.push_back(text.substr(start, end - start));
    start = end;
  }
  const auto macros = default_dictation_macros();
  for (auto _ : state) {
    DictationFormatter f = build_dictation_formatter(macros, custom_words);
    for (const auto& piece : pieces) format_dictation(f, piece);
    finish_dictation_format(f);
    benchmark::DoNotOptimize(f.output);
  }
}
BENCHMARK(BM_FormatTranscriptLivePieces)->Apply(qh::bench::once_in_smoke)->Unit(benchmark::kMillisecond);

void BM_CleanAndRepairTranscript(benchmark::State& state) {
  const std::string text = transcript(5000) + " don ' t , 3 , 4 \u00e2\u20ac\u2122";
  for (auto _ : state) {
    benchmark::DoNotOptimize(repair_mojibake_punctuation(clean_transcript_spacing(text)));
  }
}
BENCHMARK(BM_CleanAndRepairTranscript)->Apply(qh::bench::once_in_smoke)->Unit(benchmark::kMillisecond);

// A clinical note of about 20 KB with the constructs notes use: headings, bold labels, nested
// lists, a table, emphasis and a block quote.
std::string note_20kb() {
  const std::string section =
      "## Visit summary\n\n"
      "**Subjective:**\nPatient reports *mild* chest pain for two days, worse on exertion.\n"
      "Denies fever, chills or ~~cough~~ shortness of breath.\n\n"
      "**Objective:**\n\n"
      "- Vitals:\n  - BP 128/82\n  - HR 76\n  - SpO2 98%\n- Exam: lungs clear, heart regular\n\n"
      "| Test | Result | Range |\n|---|---|---|\n| Troponin | <0.01 | <0.04 |\n| K+ | 4.1 | 3.5-5.1 |\n\n"
      "> Follow-up in two weeks & review `ECG` results.\n\n"
      "1. Continue **metoprolol** 25 mg daily\n2. Start aspirin 81 mg\n3. Return if symptoms worsen\n\n"
      "---\n\n";
  std::string note;
  while (note.size() < 20 * 1024) note += section;
  return note;
}

void BM_ConvertNoteAllForms(benchmark::State& state) {
  const std::string note = note_20kb();
  for (auto _ : state) {
    auto rich = qh::markdown_clipboard::markdown_to_rich_text(note);
    benchmark::DoNotOptimize(rich);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * note.size()));
}
BENCHMARK(BM_ConvertNoteAllForms)->Apply(qh::bench::once_in_smoke)->Unit(benchmark::kMillisecond);

// A 40 KB note made of one table with an 8,000-column header over 2,000 one-cell rows: its
// conversion must cost about what a 40 KB note of ordinary text costs (twice the 20 KB note).
std::string wide_table_note_40kb() {
  std::string s;
  for (int i = 0; i < 8000; ++i) s += "|a";
  s += "|\n";
  for (int i = 0; i < 8000; ++i) s += "|-";
  s += "|\n";
  while (s.size() < 40 * 1024) s += "|x\n";
  return s;
}

// Figure: the hostile 40 KB note; anchor: an ordinary 40 KB note (the 20 KB note twice). The
// hostile one must not cost more than the ordinary one.
void BM_ConvertWideTableNoteVersusOrdinary(benchmark::State& state) {
  constexpr double kGoal = 1.0;
  const std::string hostile = wide_table_note_40kb();
  const std::string ordinary = note_20kb() + note_20kb();
  qh::bench::Pair pair;
  bool first = true;
  auto convert = [](const std::string& note, std::vector<double>& seconds) {
    const auto start = std::chrono::steady_clock::now();
    auto rich = qh::markdown_clipboard::markdown_to_rich_text(note);
    seconds.push_back(qh::bench::seconds_since(start));
    benchmark::DoNotOptimize(rich);
  };
  for (auto _ : state) {
    if (first) {
      convert(hostile, pair.figure);
      convert(ordinary, pair.anchor);
    } else {
      convert(ordinary, pair.anchor);
      convert(hostile, pair.figure);
    }
    first = !first;
  }
  qh::bench::report(state, pair, kGoal, "40 KB wide-table note", "40 KB ordinary note");
}
BENCHMARK(BM_ConvertWideTableNoteVersusOrdinary)->Iterations(qh::bench::reps(20))->Unit(benchmark::kMillisecond);

void BM_ConvertNotePlainOnly(benchmark::State& state) {
  const std::string note = note_20kb();
  for (auto _ : state) benchmark::DoNotOptimize(qh::markdown_clipboard::markdown_to_plain_text(note));
}
BENCHMARK(BM_ConvertNotePlainOnly)->Apply(qh::bench::once_in_smoke)->Unit(benchmark::kMillisecond);

void BM_ReconcileFourHundredWords(benchmark::State& state) {
  std::string baseline, medical;
  for (int i = 0; i < 100; ++i) {
    baseline += "the patient has atrial fib relation ";
    medical += "the patient has atrial fibrillation ";
  }
  const MedicalTermCatalog catalog({"atrial fibrillation", "hypertension", "metoprolol"});
  const std::vector<std::string> terms = {"atrial fibrillation"};
  for (auto _ : state) {
    benchmark::DoNotOptimize(reconcile_medical_transcript(baseline, medical, terms, catalog));
  }
}
BENCHMARK(BM_ReconcileFourHundredWords)->Apply(qh::bench::once_in_smoke)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

void BM_RenderNoteRtf(benchmark::State& state) {
  const auto blocks = qh::markdown_clipboard::parse_markdown_blocks(note_20kb());
  for (auto _ : state) benchmark::DoNotOptimize(qh::markdown_clipboard::render_blocks_rtf(blocks));
}
BENCHMARK(BM_RenderNoteRtf)->Apply(qh::bench::once_in_smoke)->Unit(benchmark::kMillisecond);

void BM_RenderNoteHtml(benchmark::State& state) {
  const auto blocks = qh::markdown_clipboard::parse_markdown_blocks(note_20kb());
  for (auto _ : state) benchmark::DoNotOptimize(qh::markdown_clipboard::render_blocks_html(blocks));
}
BENCHMARK(BM_RenderNoteHtml)->Apply(qh::bench::once_in_smoke)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

struct HostileShape {
  const char* name;
  const char* unit;
};
constexpr HostileShape hostile_shapes[] = {
    {"emphasis", "*a* "}, {"open_stars", "a*"}, {"headings", "# heading\n"}, {"brackets", "["}};

std::string hostile_note(std::string_view unit, std::size_t bytes) {
  std::string s;
  s.reserve(bytes + unit.size());
  while (s.size() + unit.size() <= bytes) s += unit;
  return s;
}

std::size_t note_bytes() { return qh::bench::smoke() ? 64 * 1024 : qh::markdown_clipboard::kMaxMarkdownBytes; }

// The CPU time this process has used (user and system, page faults included): steadier than the
// wall clock on a shared machine.
double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Figure: one note of the largest size; anchor: ten notes a tenth its size, both in CPU time.
// Linear work keeps the ratio near 1.
void BM_HostileNoteLinearCost(benchmark::State& state, std::string_view unit) {
  constexpr double kGoal = 1.5;
  const std::string large = hostile_note(unit, note_bytes());
  const std::string small = hostile_note(unit, note_bytes() / 10);
  qh::bench::Pair pair;
  auto convert = [](const std::string& note, int times, std::vector<double>& seconds) {
    const double start = process_cpu_seconds();
    for (int i = 0; i < times; ++i) benchmark::DoNotOptimize(qh::markdown_clipboard::markdown_to_rich_text(note));
    seconds.push_back(process_cpu_seconds() - start);
  };
  bool first = true;
  for (auto _ : state) {
    if (first) {
      convert(large, 1, pair.figure);
      convert(small, 10, pair.anchor);
    } else {
      convert(small, 10, pair.anchor);
      convert(large, 1, pair.figure);
    }
    first = !first;
  }
  qh::bench::report(state, pair, kGoal, "one note of the largest size", "ten notes a tenth the size");
}

long status_kib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  }
  return -1;
}

// Peak memory of one conversion (the kernel's high-water mark of the process, reset before it)
// against the input's size, and the memory still taken once the result is gone. Reported in
// megabytes in the figure and anchor columns.
void BM_HostileNotePeakMemory(benchmark::State& state, std::string_view unit) {
  constexpr double kGoal = 256.0;
  const std::string note = hostile_note(unit, note_bytes());
  double peak_mb = 0, retained_mb = 0;
  for (auto _ : state) {
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long base = status_kib("VmRSS:");
    {
      auto rich = qh::markdown_clipboard::markdown_to_rich_text(note);
      benchmark::DoNotOptimize(rich);
    }
    const long peak = status_kib("VmHWM:");
    const long after = status_kib("VmRSS:");
    if (base < 0 || peak < 0 || after < 0) {
      state.SkipWithError("cannot read /proc/self/status");
      return;
    }
    peak_mb = static_cast<double>(peak - base) / 1024.0;
    retained_mb = static_cast<double>(std::max(0L, after - base)) / 1024.0;
  }
  const double input_mb = static_cast<double>(note.size()) / (1024.0 * 1024.0);
  state.SetLabel("peak memory MB | input MB");
  state.counters["figure_ms"] = peak_mb;
  state.counters["anchor_ms"] = input_mb;
  state.counters["ratio"] = peak_mb / input_mb;
  state.counters["goal"] = kGoal;
  state.counters["retained_mb"] = retained_mb;
}

const bool hostile_registered = [] {
  for (const auto& shape : hostile_shapes) {
    const std::string_view unit = shape.unit;
    benchmark::RegisterBenchmark((std::string("BM_HostileNoteLinearCost/") + shape.name).c_str(),
                                 [unit](benchmark::State& state) { BM_HostileNoteLinearCost(state, unit); })
        ->Iterations(qh::bench::reps(4))
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("BM_HostileNotePeakMemory/") + shape.name).c_str(),
                                 [unit](benchmark::State& state) { BM_HostileNotePeakMemory(state, unit); })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
