#include "engines/whisper/model_file.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <ggml.h>
#include <whisper.h>

namespace qh::whisper {
namespace {

constexpr std::uint32_t kMagic = 0x67676d6c;  // "ggml"
// The special token ids sit at fixed positions after the 51,765 text tokens (51,864 for the
// English-only models); a multilingual vocabulary adds one token per language and one more. The
// library names each language token from its own table: a larger vocabulary has no name for the
// extra ones and fails inside the library.
constexpr std::int32_t kMinVocab = 51864;
std::int32_t max_vocab() { return 51766 + whisper_lang_max_id() + 1; }
constexpr std::int32_t kMaxDim = 1 << 20;
// The library builds each network's graph in a fixed number of nodes: beyond 55 decoder or 127
// encoder layers it runs out of them and aborts the process while loading. The released models
// have at most 32 of each; these bounds leave room above them and stay clear of the abort.
constexpr std::int32_t kMaxAudioLayers = 64;
constexpr std::int32_t kMaxTextLayers = 48;
constexpr std::int32_t kFftBins = 201;
constexpr std::int32_t kMaxNameLength = 512;
constexpr std::uint32_t kMaxTokenLength = 1 << 16;
constexpr std::int32_t kQuantVersionFactor = 1000;  // the file's type is version * 1000 + weight type
// The contexts the library's windows and buffers are built around: 30-second windows of 1,500
// encoder positions (one per timestamp token) and 448 text positions, the largest of the released
// models. Beyond these the attention and logit buffers grow past what the process can allocate and
// the first transcription crashes.
constexpr std::int32_t kMaxAudioContext = 1500;
constexpr std::int32_t kMaxTextContext = 448;
// The decoder's prompt (a previous-text marker, up to half the text context of earlier text and
// four start tokens) must fit in the text context, and half of it minus four is the room left for
// writing: below ten there is not a single token of room and shorter contexts crash.
constexpr std::int32_t kMinTextContext = 10;

// The weight types of the file header the library can load, with the storage type of the large
// matrices. Anything else (unused or retired numbers) is refused here: the library's own
// conversion aborts the process on them.
std::optional<ggml_type> weight_type(std::int32_t file_type) {
  switch (file_type) {
    case 0:
      return GGML_TYPE_F32;
    case 1:
      return GGML_TYPE_F16;
    case 2:
      return GGML_TYPE_Q4_0;
    case 3:
      return GGML_TYPE_Q4_1;
    case 7:
      return GGML_TYPE_Q8_0;
    case 8:
      return GGML_TYPE_Q5_0;
    case 9:
      return GGML_TYPE_Q5_1;
    case 10:
      return GGML_TYPE_Q2_K;
    case 11:
      return GGML_TYPE_Q3_K;
    case 12:
      return GGML_TYPE_Q4_K;
    case 13:
      return GGML_TYPE_Q5_K;
    case 14:
      return GGML_TYPE_Q6_K;
    case 15:
      return GGML_TYPE_IQ2_XXS;
    case 16:
      return GGML_TYPE_IQ2_XS;
    case 17:
      return GGML_TYPE_IQ3_XXS;
    case 18:
      return GGML_TYPE_IQ1_S;
    case 19:
      return GGML_TYPE_IQ4_NL;
    case 20:
      return GGML_TYPE_IQ3_S;
    case 21:
      return GGML_TYPE_IQ2_S;
    case 22:
      return GGML_TYPE_IQ4_XS;
    case 23:
      return GGML_TYPE_IQ1_M;
    case 24:
      return GGML_TYPE_BF16;
    default:
      return std::nullopt;
  }
}

class Reader {
 public:
  explicit Reader(std::span<const unsigned char> data) : data_(data) {}
  bool i32(std::int32_t& v) { return bytes(&v, sizeof v); }
  bool u32(std::uint32_t& v) { return bytes(&v, sizeof v); }
  bool bytes(void* out, std::uint64_t n) {
    if (remaining() < n) return false;
    std::memcpy(out, data_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  bool skip(std::uint64_t n) {
    if (remaining() < n) return false;
    pos_ += n;
    return true;
  }
  // The next `n` bytes, moving past them; nothing when fewer remain.
  std::optional<std::string_view> view(std::uint64_t n) {
    if (remaining() < n) return std::nullopt;
    std::string_view out(reinterpret_cast<const char*>(data_.data()) + pos_, n);
    pos_ += n;
    return out;
  }
  std::uint64_t remaining() const { return data_.size() - pos_; }

 private:
  std::span<const unsigned char> data_;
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
    for (const std::string& a :
         cross ? std::vector<std::string>{"attn", "cross_attn"} : std::vector<std::string>{"attn"}) {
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
  for (std::int64_t i = 0; i < audio_layers; ++i)
    block("encoder.blocks." + std::to_string(i) + ".", audio_state, false);
  add("decoder.positional_embedding", {text_state, text_ctx, 1});
  add("decoder.token_embedding.weight", {text_state, n_vocab, 1}, wtype);
  add("decoder.ln.weight", {text_state, 1, 1});
  add("decoder.ln.bias", {text_state, 1, 1});
  for (std::int64_t i = 0; i < text_layers; ++i) block("decoder.blocks." + std::to_string(i) + ".", text_state, true);
  return out;
}

struct Dimension {
  const char* name;
  std::int32_t value;
  std::int32_t min;
  std::int32_t max;
};

}  // namespace

Result<platform::MappedFile> read_model_file(const std::filesystem::path& path) {
  auto file = platform::MappedFile::open(path);
  if (!file) return std::unexpected("cannot read Whisper model file: " + file.error());
  QH_TRY_STATUS(check_model_bytes(file->bytes()));
  return file;
}

Result<void> check_model_file(const std::filesystem::path& path) {
  auto file = read_model_file(path);
  if (!file) return std::unexpected(std::move(file).error());
  return {};
}

Result<void> check_model_bytes(std::span<const unsigned char> data) {
  Reader r(data);
  const std::string truncated = "the file is truncated";

  std::uint32_t magic = 0;
  if (!r.u32(magic)) return invalid(truncated);
  if (magic != kMagic) return invalid("bad magic");

  std::int32_t hp[11];
  for (auto& v : hp) {
    if (!r.i32(v)) return invalid(truncated);
  }
  const auto [n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer, n_text_ctx, n_text_state, n_text_head,
              n_text_layer, n_mels, ftype] =
      std::tuple{hp[0], hp[1], hp[2], hp[3], hp[4], hp[5], hp[6], hp[7], hp[8], hp[9], hp[10]};
  if (n_vocab < kMinVocab || n_vocab > max_vocab()) {
    return invalid("unsupported vocabulary size: it is " + std::to_string(n_vocab) + ", it must be " +
                   std::to_string(kMinVocab) + " to " + std::to_string(max_vocab()));
  }
  const Dimension dimensions[] = {
      {"audio context", n_audio_ctx, 1, kMaxAudioContext},
      {"audio state", n_audio_state, 1, kMaxDim},
      {"audio heads", n_audio_head, 1, kMaxDim},
      {"number of audio layers", n_audio_layer, 1, kMaxAudioLayers},
      {"text context", n_text_ctx, kMinTextContext, kMaxTextContext},
      {"text state", n_text_state, 1, kMaxDim},
      {"text heads", n_text_head, 1, kMaxDim},
      {"number of text layers", n_text_layer, 1, kMaxTextLayers},
      {"mel bands", n_mels, 1, kMaxDim},
  };
  for (const auto& d : dimensions) {
    if (d.value < d.min || d.value > d.max) {
      return invalid("bad model dimensions: the " + std::string(d.name) + " is " + std::to_string(d.value) +
                     ", it must be " + std::to_string(d.min) + " to " + std::to_string(d.max));
    }
  }
  if (n_text_state != n_audio_state) return invalid("bad model dimensions: the text and audio states differ");
  if (n_audio_state % n_audio_head != 0) {
    return invalid("bad model dimensions: the audio state is not a multiple of the audio heads");
  }
  if (n_text_state % n_text_head != 0) {
    return invalid("bad model dimensions: the text state is not a multiple of the text heads");
  }
  const auto type = ftype < 0 ? std::nullopt : weight_type(ftype % kQuantVersionFactor);
  if (!type) return invalid("unsupported weight type " + std::to_string(ftype));
  // The library's encoder convolution only runs with 16-bit kernels: a model stored entirely as
  // 32-bit floats would abort the process at the first transcription.
  if (*type == GGML_TYPE_F32) return invalid("32-bit float models are not supported");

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
    const auto token = r.view(len);
    if (!token) return invalid(truncated);
    has_space_token = has_space_token || *token == " ";
  }
  if (!has_space_token) return invalid("the vocabulary has no space token");

  const auto expected = expected_tensors(n_vocab, n_audio_ctx, n_audio_state, n_audio_layer, n_text_ctx, n_text_state,
                                         n_text_layer, n_mels, *type);
  std::set<std::string> names;
  while (r.remaining() > 0) {
    std::int32_t n_dims = 0;
    std::int32_t length = 0;
    std::int32_t ttype = 0;
    if (!r.i32(n_dims) || !r.i32(length) || !r.i32(ttype)) return invalid(truncated);
    if (n_dims < 1 || n_dims > 4 || length < 1 || length > kMaxNameLength) return invalid("bad tensor header");
    if (ttype < 0 || ttype >= GGML_TYPE_COUNT) return invalid("bad tensor type");
    const auto tensor_type = static_cast<ggml_type>(ttype);
    const auto block = ggml_blck_size(tensor_type);
    const auto type_size = ggml_type_size(tensor_type);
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
    const auto name_view = r.view(static_cast<std::uint64_t>(length));
    if (!name_view) return invalid(truncated);
    const std::string name(*name_view);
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
