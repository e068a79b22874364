// The assets' common part. The generators run on this machine in the Linux build
// (recognition_assets_host.cpp); the Windows build takes what the build machine made with them
// beforehand (recognition_assets_prepared.cpp).
#include "recognition_assets.hpp"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qh::test {
namespace {

// Copies the bytes because a value in the file may lie at an unaligned address. The result is
// right on a little-endian machine, the byte order of WAV. There is no bounds check: the caller
// must know that sizeof(T) bytes follow.
template <class T>
T read_le(const std::string& bytes, std::size_t at) {
  T v{};
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;
}

}  // namespace

Result<std::vector<float>> read_wav_16k_mono(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + path.string());
  std::ostringstream buffer;
  buffer << in.rdbuf();
  const std::string bytes = buffer.str();
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
    return std::unexpected("not a WAV file");
  }
  std::uint16_t format = 0, channels = 0, bits = 0;
  std::uint32_t rate = 0;
  std::size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    const std::string id = bytes.substr(pos, 4);
    const auto size = read_le<std::uint32_t>(bytes, pos + 4);
    const std::size_t body = pos + 8;
    // With this check passed, the reads inside the chunk need only compare against its own size.
    if (body + size > bytes.size()) return std::unexpected("truncated WAV chunk");
    if (id == "fmt " && size >= 16) {
      format = read_le<std::uint16_t>(bytes, body);
      channels = read_le<std::uint16_t>(bytes, body + 2);
      rate = read_le<std::uint32_t>(bytes, body + 4);
      bits = read_le<std::uint16_t>(bytes, body + 14);
      // In the extensible format the real sample format is the first two bytes of the sub-format
      // field, at offset 24, hence the 26 bytes.
      if (format == 0xFFFE && size >= 26) format = read_le<std::uint16_t>(bytes, body + 24);
    } else if (id == "data") {
      // The format chunk must come before the data; otherwise channels is still 0 and the file is
      // refused here.
      if (channels != 1 || rate != 16000) return std::unexpected("expected 16 kHz mono audio");
      std::vector<float> samples;
      if (format == 1 && bits == 16) {
        for (std::size_t i = body; i + 2 <= body + size; i += 2) {
          // Maps -32768 to -1.0 and 16384 to 0.5; the largest value, 32767, stays just below 1.
          samples.push_back(static_cast<float>(read_le<std::int16_t>(bytes, i)) / 32768.0f);
        }
      } else if (format == 3 && bits == 32) {
        for (std::size_t i = body; i + 4 <= body + size; i += 4) samples.push_back(read_le<float>(bytes, i));
      } else {
        return std::unexpected("unsupported WAV sample format");
      }
      return samples;
    }
    // Chunks are padded to an even length that the size field leaves out: a body of 5 bytes takes
    // 6.
    pos = body + size + (size & 1);
  }
  return std::unexpected("WAV file has no data");
}

Result<void> make_whisper_model(const std::filesystem::path& file) {
  return run_tool_script("make_whisper_model.py", {file.string()});
}

Result<void> make_parakeet_model(const std::filesystem::path& dir, const std::vector<std::string>& extra) {
  // The output path must stay first: the prepared build takes the first argument as the
  // destination and looks up the fixture by the rest.
  std::vector<std::string> args{dir.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  return run_tool_script("make_parakeet_model.py", args);
}

}  // namespace qh::test
