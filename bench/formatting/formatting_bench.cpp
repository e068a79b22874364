// Speed of the text formatting paths that run per dictation and per pasted note:
// formatting a 5,000-word transcript (whole, and fed as live pieces), and converting a 20 KB
// Markdown note (and a hostile 40 KB one) to plain text, HTML and RTF.

#include "audio_toolkit/dictation_format.hpp"
#include "audio_toolkit/text.hpp"
#include "markdown_clipboard.hpp"

#include "support/bench_support.hpp"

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
