#include "engines/whisper/model_file.hpp"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

#include <ggml.h>

namespace qh::whisper {
namespace {

constexpr std::uint32_t kMagic = 0x67676d6c;  // "ggml"
constexpr std::int32_t kMinVocab = 51864;     // the special token ids sit at fixed positions
constexpr std::int32_t kMaxVocab = 1 << 20;
constexpr std::int32_t kMaxDim = 1 << 20;
constexpr std::int32_t kFftBins = 201;
constexpr std::int32_t kMaxNameLength = 512;
constexpr std::uint32_t kMaxTokenLength = 1 << 16;

class Reader {
 public:
  explicit Reader(std::ifstream& in, std::uint64_t size) : in_(in), size_(size) {}
  bool i32(std::int32_t& v) { return bytes(&v, sizeof v); }
  bool u32(std::uint32_t& v) { return bytes(&v, sizeof v); }
  bool bytes(void* out, std::uint64_t n) {
    if (remaining() < n) return false;
    in_.read(static_cast<char*>(out), static_cast<std::streamsize>(n));
    pos_ += n;
    return static_cast<bool>(in_);
  }
  bool skip(std::uint64_t n) {
    if (remaining() < n) return false;
    in_.seekg(static_cast<std::streamoff>(n), std::ios::cur);
    pos_ += n;
    return static_cast<bool>(in_);
  }
  std::uint64_t remaining() const { return size_ - pos_; }

 private:
  std::ifstream& in_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
};

std::unexpected<std::string> invalid(const std::string& why) {
  return std::unexpected("invalid Whisper model file: " + why);
}

}  // namespace

Result<void> check_model_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected("cannot read Whisper model file: " + ec.message());
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string("cannot open Whisper model file: ") + std::strerror(errno));
  Reader r(in, size);
  const std::string truncated = "the file is truncated";

  std::uint32_t magic = 0;
  if (!r.u32(magic)) return invalid(truncated);
  if (magic != kMagic) return invalid("bad magic");

  std::int32_t hp[11];
  for (auto& v : hp) {
    if (!r.i32(v)) return invalid(truncated);
  }
  const auto [n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer, n_text_ctx, n_text_state,
              n_text_head, n_text_layer, n_mels, ftype] =
      std::tuple{hp[0], hp[1], hp[2], hp[3], hp[4], hp[5], hp[6], hp[7], hp[8], hp[9], hp[10]};
  if (n_vocab < kMinVocab || n_vocab > kMaxVocab) return invalid("unsupported vocabulary size");
  for (std::int32_t dim : {n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer, n_text_ctx, n_text_state,
                           n_text_head, n_text_layer, n_mels}) {
    if (dim <= 0 || dim > kMaxDim) return invalid("bad model dimensions");
  }
  if (n_text_state != n_audio_state || n_audio_state % n_audio_head != 0 || n_text_state % n_text_head != 0 ||
      n_audio_layer > 256 || n_text_layer > 256) {
    return invalid("bad model dimensions");
  }
  if (ftype < 0 || ggml_ftype_to_ggml_type(static_cast<ggml_ftype>(ftype % GGML_QNT_VERSION_FACTOR)) == GGML_TYPE_COUNT) {
    return invalid("unsupported weight type");
  }
  // The library's encoder convolution only runs with 16-bit kernels: a model stored entirely as
  // 32-bit floats would abort the process at the first transcription.
  if (ftype % GGML_QNT_VERSION_FACTOR == GGML_FTYPE_ALL_F32) {
    return invalid("32-bit float models are not supported");
  }

  std::int32_t n_mel = 0;
  std::int32_t n_fft = 0;
  if (!r.i32(n_mel) || !r.i32(n_fft)) return invalid(truncated);
  if (n_mel != n_mels || n_fft != kFftBins) return invalid("bad mel filter bank");
  if (!r.skip(static_cast<std::uint64_t>(n_mel) * static_cast<std::uint64_t>(n_fft) * 4)) return invalid(truncated);

  std::int32_t n_tokens = 0;
  if (!r.i32(n_tokens)) return invalid(truncated);
  if (n_tokens < 0 || n_tokens > n_vocab) return invalid("bad vocabulary");
  // The decoder suppresses the lone-space token by looking it up; a vocabulary without one
  // would make every transcription fail inside the library.
  bool has_space_token = false;
  for (std::int32_t i = 0; i < n_tokens; ++i) {
    std::uint32_t len = 0;
    if (!r.u32(len)) return invalid(truncated);
    if (len > kMaxTokenLength) return invalid("bad vocabulary");
    if (len == 1) {
      char c = 0;
      if (!r.bytes(&c, 1)) return invalid(truncated);
      has_space_token = has_space_token || c == ' ';
    } else if (!r.skip(len)) {
      return invalid(truncated);
    }
  }
  if (!has_space_token) return invalid("the vocabulary has no space token");

  const std::size_t expected_tensors = 11 + 15 * static_cast<std::size_t>(n_audio_layer) +
                                       24 * static_cast<std::size_t>(n_text_layer);
  std::set<std::string> names;
  while (r.remaining() > 0) {
    std::int32_t n_dims = 0;
    std::int32_t length = 0;
    std::int32_t ttype = 0;
    if (!r.i32(n_dims) || !r.i32(length) || !r.i32(ttype)) return invalid(truncated);
    if (n_dims < 1 || n_dims > 4 || length < 1 || length > kMaxNameLength) return invalid("bad tensor header");
    if (ttype < 0 || ttype >= GGML_TYPE_COUNT) return invalid("bad tensor type");
    const auto type = static_cast<ggml_type>(ttype);
    const auto block = ggml_blck_size(type);
    const auto type_size = ggml_type_size(type);
    if (block <= 0 || type_size == 0) return invalid("bad tensor type");
    std::uint64_t elements = 1;
    for (std::int32_t d = 0; d < n_dims; ++d) {
      std::int32_t ne = 0;
      if (!r.i32(ne)) return invalid(truncated);
      if (ne <= 0 || ne > (1 << 28)) return invalid("bad tensor shape");
      elements *= static_cast<std::uint64_t>(ne);
      if (elements > (std::uint64_t{1} << 31) - 1) return invalid("bad tensor shape");
    }
    std::string name(static_cast<std::size_t>(length), '\0');
    if (!r.bytes(name.data(), name.size())) return invalid(truncated);
    if (!names.insert(name).second) return invalid("duplicate tensor " + name);
    if (elements % static_cast<std::uint64_t>(block) != 0) return invalid("bad tensor shape");
    if (!r.skip(elements / static_cast<std::uint64_t>(block) * type_size)) return invalid(truncated);
  }
  if (names.size() != expected_tensors) return invalid("missing tensors");
  return {};
}

}  // namespace qh::whisper
