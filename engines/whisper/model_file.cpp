#include "engines/whisper/model_file.hpp"

#include <cstdint>
#include <cstring>
#include <array>
#include <fstream>
#include <map>
#include <set>
#include <vector>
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

struct ExpectedTensor {
  std::array<std::int64_t, 3> ne{1, 1, 1};  // fastest dimension first
  ggml_type type = GGML_TYPE_F32;
};

// Every tensor the library creates for these dimensions, with its shape and storage type.
std::map<std::string, ExpectedTensor> expected_tensors(std::int64_t n_vocab, std::int64_t audio_ctx,
                                                       std::int64_t audio_state, std::int64_t audio_layers,
                                                       std::int64_t text_ctx, std::int64_t text_state,
                                                       std::int64_t text_layers, std::int64_t mels, ggml_type wtype) {
  const ggml_type vtype = wtype == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
  std::map<std::string, ExpectedTensor> out;
  auto add = [&](const std::string& name, std::array<std::int64_t, 3> ne, ggml_type type = GGML_TYPE_F32) {
    out[name] = ExpectedTensor{ne, type};
  };
  auto block = [&](const std::string& p, std::int64_t s, bool cross) {
    add(p + "mlp_ln.weight", {s, 1, 1});
    add(p + "mlp_ln.bias", {s, 1, 1});
    add(p + "mlp.0.weight", {s, 4 * s, 1}, wtype);
    add(p + "mlp.0.bias", {4 * s, 1, 1});
    add(p + "mlp.2.weight", {4 * s, s, 1}, wtype);
    add(p + "mlp.2.bias", {s, 1, 1});
    for (const std::string& a : cross ? std::vector<std::string>{"attn", "cross_attn"} : std::vector<std::string>{"attn"}) {
      add(p + a + "_ln.weight", {s, 1, 1});
      add(p + a + "_ln.bias", {s, 1, 1});
      add(p + a + ".query.weight", {s, s, 1}, wtype);
      add(p + a + ".query.bias", {s, 1, 1});
      add(p + a + ".key.weight", {s, s, 1}, wtype);
      add(p + a + ".value.weight", {s, s, 1}, wtype);
      add(p + a + ".value.bias", {s, 1, 1});
      add(p + a + ".out.weight", {s, s, 1}, wtype);
      add(p + a + ".out.bias", {s, 1, 1});
    }
  };
  add("encoder.positional_embedding", {audio_state, audio_ctx, 1});
  add("encoder.conv1.weight", {3, mels, audio_state}, vtype);
  add("encoder.conv1.bias", {1, audio_state, 1});
  add("encoder.conv2.weight", {3, audio_state, audio_state}, vtype);
  add("encoder.conv2.bias", {1, audio_state, 1});
  add("encoder.ln_post.weight", {audio_state, 1, 1});
  add("encoder.ln_post.bias", {audio_state, 1, 1});
  for (std::int64_t i = 0; i < audio_layers; ++i) block("encoder.blocks." + std::to_string(i) + ".", audio_state, false);
  add("decoder.positional_embedding", {text_state, text_ctx, 1});
  add("decoder.token_embedding.weight", {text_state, n_vocab, 1}, wtype);
  add("decoder.ln.weight", {text_state, 1, 1});
  add("decoder.ln.bias", {text_state, 1, 1});
  for (std::int64_t i = 0; i < text_layers; ++i) block("decoder.blocks." + std::to_string(i) + ".", text_state, true);
  return out;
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

  const auto wtype = ggml_ftype_to_ggml_type(static_cast<ggml_ftype>(ftype % GGML_QNT_VERSION_FACTOR));
  const auto expected = expected_tensors(n_vocab, n_audio_ctx, n_audio_state, n_audio_layer, n_text_ctx,
                                         n_text_state, n_text_layer, n_mels, wtype);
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
    std::array<std::int64_t, 4> ne{1, 1, 1, 1};
    for (std::int32_t d = 0; d < n_dims; ++d) {
      std::int32_t extent = 0;
      if (!r.i32(extent)) return invalid(truncated);
      if (extent <= 0 || extent > (1 << 28)) return invalid("bad tensor shape");
      ne[static_cast<std::size_t>(d)] = extent;
      elements *= static_cast<std::uint64_t>(extent);
      if (elements > (std::uint64_t{1} << 31) - 1) return invalid("bad tensor shape");
    }
    std::string name(static_cast<std::size_t>(length), '\0');
    if (!r.bytes(name.data(), name.size())) return invalid(truncated);
    const auto want = expected.find(name);
    if (want == expected.end()) return invalid("unknown tensor " + name);
    if (!names.insert(name).second) return invalid("duplicate tensor " + name);
    // The same acceptance as the library's loader: shape, element count and byte size.
    const auto& w = want->second;
    const std::uint64_t want_elements = static_cast<std::uint64_t>(w.ne[0] * w.ne[1] * w.ne[2]);
    if (ne[0] != w.ne[0] || ne[1] != w.ne[1] || ne[2] != w.ne[2] || elements != want_elements) {
      return invalid("tensor " + name + " has the wrong shape");
    }
    const auto want_block = static_cast<std::uint64_t>(ggml_blck_size(w.type));
    const std::uint64_t want_bytes = want_elements / want_block * ggml_type_size(w.type);
    if (elements % want_block != 0 || elements * type_size / want_block != want_bytes) {
      return invalid("tensor " + name + " has the wrong type");
    }
    if (elements % static_cast<std::uint64_t>(block) != 0) return invalid("bad tensor shape");
    if (!r.skip(elements / static_cast<std::uint64_t>(block) * type_size)) return invalid(truncated);
  }
  if (names.size() != expected.size()) return invalid("missing tensors");
  return {};
}

}  // namespace qh::whisper
