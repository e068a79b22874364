// Writes the two feedback cues of the program, rec_start.wav (a rising pair of tones) and
// rec_stop.wav (a falling pair), as 16-bit mono WAV files into the given directory.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <vector>

namespace {

// Synthesises each cue in memory as two sine tones appended to one sample buffer, then writes the
// buffer out behind a hand-built 44-byte WAV header. The sample rate below is shared by the
// synthesis and the header, so pitch and duration stay right when it changes. The exit code is 2
// for wrong usage and 1 when a cue can't be written.
constexpr std::uint32_t kRate = 44100;

void tone(std::vector<std::int16_t>& out, double hz, double seconds) {
  const auto n = static_cast<std::size_t>(std::lround(seconds * kRate));
  // Integer division gives 220 samples; a 0.08 s tone has 3528, so the two ramps don't overlap.
  const std::size_t fade = kRate / 200;  // 5 ms ramps keep the edges click-free
  for (std::size_t i = 0; i < n; ++i) {
    double gain = 0.35;
    if (i < fade) gain *= static_cast<double>(i) / fade;
    // n - i never drops below 1 here, so the unsigned subtraction can't wrap.
    if (n - i < fade) gain *= static_cast<double>(n - i) / fade;
    out.push_back(
        static_cast<std::int16_t>(std::lround(gain * 32767.0 * std::sin(2.0 * std::numbers::pi * hz * i / kRate))));
  }
}

// Emits the value's in-memory bytes, so T must have exactly the width of the header field.
template <class T>
void put(std::ofstream& f, T v) {
  f.write(reinterpret_cast<const char*>(&v), sizeof(T));
}

bool write_wav(const std::filesystem::path& path, const std::vector<std::int16_t>& samples) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  f.write("RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the samples.
  put<std::uint32_t>(f, 36 + data_bytes);
  f.write("WAVEfmt ", 8);
  put<std::uint32_t>(f, 16);
  put<std::uint16_t>(f, 1);  // PCM
  put<std::uint16_t>(f, 1);  // mono
  put<std::uint32_t>(f, kRate);
  put<std::uint32_t>(f, kRate * 2);
  put<std::uint16_t>(f, 2);
  put<std::uint16_t>(f, 16);
  f.write("data", 4);
  put<std::uint32_t>(f, data_bytes);
  f.write(reinterpret_cast<const char*>(samples.data()), data_bytes);
  return static_cast<bool>(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output directory>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  std::vector<std::int16_t> start;
  tone(start, 660.0, 0.08);
  // Appends directly after the first tone; both fade at the join, so the pitch change doesn't
  // click.
  tone(start, 880.0, 0.10);
  std::vector<std::int16_t> stop;
  tone(stop, 880.0, 0.08);
  tone(stop, 587.33, 0.12);
  if (!write_wav(dir / "rec_start.wav", start) || !write_wav(dir / "rec_stop.wav", stop)) {
    std::fprintf(stderr, "could not write the cues into %s\n", dir.c_str());
    return 1;
  }
  return 0;
}
