/*
 * Runs speech recognition through whisper.cpp on a model that is read and checked before the
 * library sees its bytes. Loading puts a context and a decoding state in the backend. Both ways of
 * transcribing then turn the options into library parameters, run one pass over the samples, and
 * read the segments back out of that same state. A second pass reuses the state, so each caller
 * copies its texts and times out before returning. Failures, including exceptions thrown by the
 * library, come back as error results.
 */
#include "engines/whisper/backend.hpp"

#include <exception>
#include <mutex>
#include <string_view>
#include <system_error>

#include <whisper.h>

#include "audio_toolkit/unicode.hpp"
#include "core/log.hpp"
#include "core/thread.hpp"
#include "engines/whisper/cpu_backend.hpp"
#include "engines/whisper/model_file.hpp"

namespace qh::whisper {

namespace unicode = audio_toolkit::unicode;

namespace {

constexpr int kBeamSize = 3;
constexpr float kBeamPatience = -1.0f;
constexpr std::size_t kDtwMemSize = std::size_t{1} << 27;

// Well-formed UTF-8: every sequence decodes, and U+FFFD stands only where it was written.
bool is_valid_utf8(std::string_view text) {
  // Advances by the length of the sequence just decoded, so the check always resumes at a sequence
  // boundary. Empty text counts as valid.
  for (std::size_t i = 0; i < text.size();) {
    const auto d = unicode::decode(text, i);
    if (d.cp == unicode::replacement_character && text.substr(i, d.len) != "\xEF\xBF\xBD") return false;
    i += d.len;
  }
  return true;
}

// The path as text can be shown and stored: its bytes are UTF-8 (Linux), or its UTF-16 converts to
// UTF-8 (Windows, where a lone surrogate does not).
bool is_unicode_path(const std::filesystem::path& path) {
  try {
    return is_valid_utf8(path.string());
  } catch (const std::system_error&) {
    return false;
  }
}

// The library receives these texts as C strings, so an embedded NUL would silently cut off the
// rest. A text that is not set passes.
bool has_nul(const std::optional<std::string>& text) { return text && text->find('\0') != std::string::npos; }

}  // namespace

void route_library_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    whisper_log_set(
        [](enum ggml_log_level, const char* text, void*) {
          // A null text becomes an empty line, and a message holding nothing but line breaks is
          // dropped.
          std::string_view line(text ? text : "");
          while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
          if (!line.empty()) QH_DEBUG("engines::whisper", "{}", line);
        },
        nullptr);
  });
}

WhisperBackend::~WhisperBackend() { unload(); }

// The new context and state are built in local variables and replace the old ones only once both
// exist, so a failed load leaves an earlier model usable. Until the swap, both models are in
// memory.
Result<void> WhisperBackend::load_model(const std::filesystem::path& path) {
  // The time the load takes tells the first pass how busy the machine is.
  engine_pass_threads().ready();
  route_library_log();
  if (!is_unicode_path(path)) return std::unexpected("Model path is not valid UTF-8");
  // The library reads the model from the checked bytes: it never opens the path itself (its own
  // file reading takes a path in the system's narrow code page on Windows).
  const platform::MappedFile file = QH_TRY(read_model_file(path));
  // Must come before the context is created, since the library needs a registered CPU backend to
  // set one up.
  QH_TRY(load_cpu_backend());

  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = true;
  params.flash_attn = false;
  params.gpu_device = 0;
  params.dtw_token_timestamps = false;
  params.dtw_mem_size = kDtwMemSize;

  std::shared_ptr<whisper_context> context;
  whisper_state* state = nullptr;
  try {
    const auto bytes = file.bytes();
    // The variant without a state is used because the state is created separately below. The
    // mapped file stays open until this function returns, which covers the whole read.
    whisper_context* raw =
        whisper_init_from_buffer_with_params_no_state(const_cast<unsigned char*>(bytes.data()), bytes.size(), params);
    if (raw == nullptr) return std::unexpected("Failed to initialize the Whisper context");
    // Ownership is taken before the state is created, so the context is freed if that step throws
    // or returns null.
    context.reset(raw, whisper_free);
    state = whisper_init_state(context.get());
  } catch (const std::exception& e) {
    return std::unexpected(std::string("Failed to initialize the Whisper context: ") + e.what());
  }
  if (state == nullptr) return std::unexpected("Failed to create the Whisper decoding state");

  // Has to run before the assignments below, because it clears all three members.
  unload();
  context_ = std::move(context);
  state_ = state;
  model_path_ = path;
  return {};
}

std::vector<std::string> words_by_window(const std::vector<RecognitionSegment>& words,
                                         const std::vector<std::pair<std::size_t, std::size_t>>& spans) {
  std::vector<std::string> texts(spans.size());
  // Without windows there is no entry to add a word to: index 0 below would be out of range.
  if (spans.empty()) return texts;
  for (const auto& word : words) {
    const double middle =
        (static_cast<double>(word.start) + static_cast<double>(word.end)) / 2.0 * WhisperBackend::kSampleRate;
    std::size_t best = 0;
    // A negative distance means no window has been measured yet, so the first one is always taken.
    double best_distance = -1;
    for (std::size_t w = 0; w < spans.size(); ++w) {
      const auto start = static_cast<double>(spans[w].first);
      const auto end = static_cast<double>(spans[w].second);
      // Zero inside the window, otherwise the samples to its nearer edge. With windows 0 to 16,000
      // and 24,000 to 40,000, a word from 1.0 to 1.25 s has its middle at sample 18,000: 2,000
      // from the first and 6,000 from the second, so it goes to the first. On a tie the earlier
      // window keeps the word.
      const double distance = middle < start ? start - middle : (middle > end ? middle - end : 0.0);
      if (best_distance < 0 || distance < best_distance) {
        best = w;
        best_distance = distance;
      }
    }
    texts[best] += word.text;
  }
  return texts;
}

namespace {

// The result points into the strings of `opts` without copying them, so `opts` must outlive the
// run.
whisper_full_params full_params(const WhisperDecodeOptions& opts) {
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
  params.beam_search.beam_size = kBeamSize;
  params.beam_search.patience = kBeamPatience;
  // A null language makes the library detect it from the audio.
  params.language = opts.language ? opts.language->c_str() : nullptr;
  params.translate = opts.translate;
  params.print_special = opts.print_special;
  params.print_progress = opts.print_progress;
  params.print_realtime = opts.print_realtime;
  params.print_timestamps = opts.print_timestamps;
  params.suppress_blank = opts.suppress_blank;
  params.suppress_nst = opts.suppress_nst;
  params.no_speech_thold = opts.no_speech_thold;
  if (opts.initial_prompt) params.initial_prompt = opts.initial_prompt->c_str();
  return params;
}

}  // namespace

// The recognized segments are left in `state_`, where the callers read them after a successful
// return.
Result<void> WhisperBackend::run_full(const std::vector<float>& samples, whisper_full_params params) {
  // As many threads as the machine has processors free now (at most the engine's count).
  const EnginePass pass;
  params.n_threads = static_cast<int>(pass.threads());
  int rc = 0;
  try {
    rc = whisper_full_with_state(context_.get(), state_, params, samples.data(), static_cast<int>(samples.size()));
  } catch (const std::exception& e) {
    return std::unexpected(std::string("Whisper full transcription failed: ") + e.what());
  }
  if (rc != 0) return std::unexpected("Whisper full transcription failed with code " + std::to_string(rc));
  return {};
}

Result<RecognitionResult> WhisperBackend::transcribe(std::vector<float> samples,
                                                     const std::optional<WhisperDecodeOptions>& options) {
  if (state_ == nullptr) return std::unexpected("Model not loaded. Call load_model() first.");
  const WhisperDecodeOptions opts = options.value_or(WhisperDecodeOptions{});
  if (has_nul(opts.language) || has_nul(opts.initial_prompt)) {
    return std::unexpected("Text passed to Whisper contains a NUL character");
  }
  QH_TRY_STATUS(run_full(samples, full_params(opts)));

  RecognitionResult result;
  std::vector<RecognitionSegment> segments;
  std::string full;
  const int count = whisper_full_n_segments_from_state(state_);
  for (int i = 0; i < count; ++i) {
    const char* text = whisper_full_get_segment_text_from_state(state_, i);
    const std::string_view view(text ? text : "");
    if (!is_valid_utf8(view)) {
      return std::unexpected("Whisper segment " + std::to_string(i) + " text is not valid UTF-8");
    }
    const auto t0 = whisper_full_get_segment_t0_from_state(state_, i);
    const auto t1 = whisper_full_get_segment_t1_from_state(state_, i);
    // The library counts time in hundredths of a second: 250 becomes 2.5 s.
    segments.push_back(
        RecognitionSegment{static_cast<float>(t0) / 100.0f, static_cast<float>(t1) / 100.0f, std::string(view)});
    full += view;
  }
  // Only the joined text is trimmed; the segments keep their own spaces.
  result.text = std::string(unicode::trim_white_space(full));
  result.segments = std::move(segments);
  return result;
}

Result<std::vector<std::string>> WhisperBackend::transcribe_windows(const std::vector<std::vector<float>>& windows,
                                                                    const WhisperDecodeOptions& opts) {
  if (state_ == nullptr) return std::unexpected("Model not loaded. Call load_model() first.");
  if (has_nul(opts.language) || has_nul(opts.initial_prompt)) {
    return std::unexpected("Text passed to Whisper contains a NUL character");
  }
  // The windows one after the other with a short silence between them; where each starts.
  std::vector<float> joined;
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (const auto& window : windows) {
    // No gap goes before the first audio. Two windows of 16,000 samples get the spans 0 to 16,000
    // and 24,000 to 40,000.
    if (!joined.empty()) joined.insert(joined.end(), kWindowGapSamples, 0.0f);
    spans.emplace_back(joined.size(), joined.size() + window.size());
    joined.insert(joined.end(), window.begin(), window.end());
  }
  // The gaps count towards the limit: two windows of 240,000 samples make 488,000 with the
  // silence, over the 480,000 allowed.
  if (joined.size() > kMaxPassSamples) return std::unexpected("The windows do not fit in one recognition pass");

  // One segment per word, each with its own times, so every word goes to the window it was said in.
  whisper_full_params params = full_params(opts);
  // The library applies the length limit only when token timestamps are on. A limit of one
  // character then forces a cut at every chance, and splitting on words keeps those cuts at word
  // boundaries.
  params.token_timestamps = true;
  params.max_len = 1;
  params.split_on_word = true;
  QH_TRY_STATUS(run_full(joined, params));

  std::vector<RecognitionSegment> words;
  const int count = whisper_full_n_segments_from_state(state_);
  for (int i = 0; i < count; ++i) {
    const char* text = whisper_full_get_segment_text_from_state(state_, i);
    const auto t0 = whisper_full_get_segment_t0_from_state(state_, i);
    const auto t1 = whisper_full_get_segment_t1_from_state(state_, i);
    words.push_back(RecognitionSegment{static_cast<float>(t0) / 100.0f, static_cast<float>(t1) / 100.0f,
                                       std::string(text ? text : "")});
  }
  auto texts = words_by_window(words, spans);
  for (std::size_t w = 0; w < texts.size(); ++w) {
    // Checked on each window's joined text, not word by word, so a character whose bytes fell into
    // two neighbouring pieces is whole again.
    if (!is_valid_utf8(texts[w])) {
      return std::unexpected("Whisper text of window " + std::to_string(w) + " is not valid UTF-8");
    }
    texts[w] = std::string(unicode::trim_white_space(texts[w]));
  }
  return texts;
}

// Frees the state before the context it was made from. Clearing the pointer makes a repeated call
// harmless and `is_loaded` false.
void WhisperBackend::unload() {
  model_path_.reset();
  if (state_ != nullptr) {
    whisper_free_state(state_);
    state_ = nullptr;
  }
  context_.reset();
}

}  // namespace qh::whisper
