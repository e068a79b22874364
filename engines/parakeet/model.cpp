/*
 * Runs a speech recognition model through ONNX Runtime's C API in three stages: waveform to
 * features, features to encoder frames, then one frame plus recurrent state to logits and the next
 * state. ParakeetModel::create opens a session per stage, checks the declared state shapes and
 * loads the vocabulary, and has to succeed before a run method can be called. Each run method
 * copies its input into local buffers, lends them to the runtime as tensors and copies the results
 * back into plain vectors. The decoder state is passed in and returned at each step, so the caller
 * carries it from one step to the next.
 */
#include "engines/parakeet/model.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include <onnxruntime_c_api.h>

#include "core/log.hpp"
#include "core/thread.hpp"
#include "platform/onnx_runtime.hpp"

namespace qh::parakeet {

namespace errors {
std::string input_not_found(const std::string& name) { return "Model input not found: " + name; }
std::string output_not_found(const std::string& name) { return "Model output not found: " + name; }
std::string tensor_shape(const std::string& name) { return "Failed to get tensor shape for input: " + name; }
}  // namespace errors

namespace {

constexpr const char* kLogTarget = "engines::parakeet::model";
// The largest id decides the length of the vocabulary vector, so without this limit one line of
// the file could request a huge allocation. The limit itself is accepted: 1,048,576 passes and
// 1,048,577 is refused.
constexpr std::uint64_t kMaxTokenId = 1u << 20;
// The decoder's recurrent state is (layers, batch, width); the released networks declare 2 x 640.
// Shapes far beyond any real network are refused before anything is allocated for them.
constexpr std::int64_t kMaxStateLayers = 16;
// Together the two limits cap one state tensor at 16 x 8192 = 131,072 floats, which is 512 KiB.
constexpr std::int64_t kMaxStateWidth = 8192;

// The runtime's table; used only once environment() has loaded the runtime.
const OrtApi& api() { return **platform::onnx_runtime_api(); }

// Takes ownership of a status; empty string for success.
std::string take_status(OrtStatus* status) {
  // The C API reports success as a null status, so there is nothing to release.
  if (status == nullptr) return {};
  // The text belongs to the status and has to be copied before the status is released.
  std::string message = api().GetErrorMessage(status);
  api().ReleaseStatus(status);
  // Callers take an empty string for success, so a failure without text still needs some message.
  return message.empty() ? std::string("unknown ONNX Runtime error") : message;
}

// A runtime failure during a run: the error text stays fixed and the cause goes to the log.
std::unexpected<std::string> ort_error(const std::string& cause) {
  QH_WARN(kLogTarget, "ONNX Runtime failure: {}", cause);
  return std::unexpected(std::string(errors::kOrt));
}

// Returns the process-wide environment, or null with `error` filled in. The runtime check has to
// come first, because the initializer of `env` already calls through api().
OrtEnv* environment(std::string& error) {
  // The runtime is loaded on first use; without it (on Windows, without the Visual C++ runtime)
  // the model cannot be opened, and the error says why.
  if (const auto runtime = platform::onnx_runtime_api(); !runtime) {
    error = runtime.error();
    return nullptr;
  }
  // Created once, even when several threads arrive together, and kept for the life of the process.
  // A failed creation is remembered too: later calls get null again without a second attempt.
  static OrtEnv* env = [] {
    OrtEnv* created = nullptr;
    const auto message = take_status(api().CreateEnv(ORT_LOGGING_LEVEL_WARNING, "quillharbor", &created));
    if (!message.empty()) QH_ERROR(kLogTarget, "Could not create the ONNX Runtime environment: {}", message);
    return created;
  }();
  if (env == nullptr) error = "Could not create the ONNX Runtime environment";
  return env;
}

struct ValueDeleter {
  void operator()(OrtValue* v) const { api().ReleaseValue(v); }
};
using Value = std::unique_ptr<OrtValue, ValueDeleter>;

// Describes ordinary CPU memory, which is where the vectors given to make_tensor live. One
// description is created on first use and shared by all tensors.
const OrtMemoryInfo* cpu_memory() {
  static OrtMemoryInfo* info = [] {
    OrtMemoryInfo* created = nullptr;
    take_status(api().CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &created));
    return created;
  }();
  return info;
}

// Wraps `data` as a tensor without copying it. The vector must outlive the returned value and must
// not be resized meanwhile; taking it by non-const reference also keeps a temporary from being
// passed. `type` has to match T, since nothing here compares them.
template <class T>
Result<Value> make_tensor(std::vector<T>& data, const std::vector<std::int64_t>& shape,
                          ONNXTensorElementDataType type) {
  OrtValue* value = nullptr;
  // The runtime wants the buffer length in bytes but the shape in elements, hence the sizeof
  // factor.
  const auto message = take_status(api().CreateTensorWithDataAsOrtValue(
      cpu_memory(), data.data(), data.size() * sizeof(T), shape.data(), shape.size(), type, &value));
  if (!message.empty()) return ort_error(message);
  return Value(value);
}

// Builds the text that init_session logs for each input. A float tensor of 2 x unknown x 640 reads
// "Tensor { ty: 1, dimensions: [2, -1, 640] }", with the runtime's numeric element type and -1 for
// an axis of unknown size.
std::string describe_type(OrtTypeInfo* info) {
  ONNXType kind = ONNX_TYPE_UNKNOWN;
  take_status(api().GetOnnxTypeFromTypeInfo(info, &kind));
  if (kind != ONNX_TYPE_TENSOR) return "non-tensor value (kind " + std::to_string(static_cast<int>(kind)) + ")";
  // This is a view into `info`, so it is not released here and must not be used after `info` is
  // gone.
  const OrtTensorTypeAndShapeInfo* tensor = nullptr;
  take_status(api().CastTypeInfoToTensorInfo(info, &tensor));
  ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::size_t dims = 0;
  take_status(api().GetTensorElementType(tensor, &element));
  take_status(api().GetDimensionsCount(tensor, &dims));
  std::vector<std::int64_t> shape(dims);
  take_status(api().GetDimensions(tensor, shape.data(), dims));
  std::ostringstream out;
  out << "Tensor { ty: " << static_cast<int>(element) << ", dimensions: [";
  for (std::size_t i = 0; i < dims; ++i) out << (i ? ", " : "") << shape[i];
  out << "] }";
  return out.str();
}

// What a network declares about one input, copied out of the runtime so that it can be consulted
// without further API calls. Axes of unknown size appear as -1 in `shape`; an input that is not a
// tensor keeps `is_tensor` false and an empty shape.
struct Declared {
  std::string name;
  bool is_tensor = false;
  std::vector<std::int64_t> shape;
  std::string description;
};

}  // namespace

// Owns one loaded network and the names it declares. Objects come only from open(), which hands
// them out after the declarations were read, so the lists do not change afterwards.
class Session {
 public:
  // The handle is still null when open() gives up because the network could not be loaded.
  ~Session() {
    if (session_) api().ReleaseSession(session_);
  }
  static Result<std::unique_ptr<Session>> open(const std::filesystem::path& path) {
    std::string error;
    OrtEnv* env = environment(error);
    if (env == nullptr) return std::unexpected(error);
    OrtSessionOptions* options = nullptr;
    auto message = take_status(api().CreateSessionOptions(&options));
    if (!message.empty()) return std::unexpected(message);
    // Releases the options on every way out of this function, success included; the session does
    // not need them once it is created.
    std::unique_ptr<OrtSessionOptions, void (*)(OrtSessionOptions*)> guard(
        options, [](OrtSessionOptions* o) { api().ReleaseSessionOptions(o); });
    // The runtime's own pools default to the machine's cores; size them to what this process
    // may use.
    const int threads = static_cast<int>(engine_thread_count());
    // Parallel execution lets independent branches of the graph run at the same time, and it is
    // this mode that makes the inter-op thread count matter. With the arena disabled, CPU memory
    // is not held in a growing pool between runs.
    for (OrtStatus* status :
         {api().SetSessionGraphOptimizationLevel(options, ORT_ENABLE_ALL), api().DisableCpuMemArena(options),
          api().SetSessionExecutionMode(options, ORT_PARALLEL), api().SetIntraOpNumThreads(options, threads),
          api().SetInterOpNumThreads(options, threads),
          // A pool thread that has no work sleeps at once instead of spinning: its spin takes the
          // processor from the threads it waits for when other programs keep the machine busy.
          api().AddSessionConfigEntry(options, "session.intra_op.allow_spinning", "0"),
          api().AddSessionConfigEntry(options, "session.inter_op.allow_spinning", "0")}) {
      message = take_status(status);
      if (!message.empty()) return std::unexpected(message);
    }
    // The wrapper exists before the native session, so its destructor releases that session if
    // reading the declarations fails below.
    auto session = std::unique_ptr<Session>(new Session());
    // The runtime expects wide paths on Windows and narrow ones elsewhere, which is exactly what
    // c_str() of a filesystem path yields.
    message = take_status(api().CreateSession(env, path.c_str(), options, &session->session_));
    if (!message.empty()) return std::unexpected(message);
    QH_TRY(session->read_declarations());
    return session;
  }

  const std::vector<Declared>& inputs() const { return inputs_; }
  // Null when the network declares no such input. The pointer refers into this session and is
  // valid only as long as the session lives.
  const Declared* input(const std::string& name) const {
    const auto it = std::find_if(inputs_.begin(), inputs_.end(), [&](const Declared& d) { return d.name == name; });
    return it == inputs_.end() ? nullptr : &*it;
  }
  bool has_output(const std::string& name) const {
    return std::find(outputs_.begin(), outputs_.end(), name) != outputs_.end();
  }

  // Runs with named inputs; every requested output must be declared.
  Result<std::vector<Value>> run(const std::vector<const char*>& input_names, const std::vector<OrtValue*>& inputs,
                                 const std::vector<const char*>& output_names) {
    // Checked before the run so that the error names the absent output; a failure inside the
    // runtime would give the caller only the fixed text of ort_error.
    for (const char* name : output_names) {
      if (!has_output(name)) return std::unexpected(errors::output_not_found(name));
    }
    // Null entries ask the runtime to allocate the outputs itself.
    std::vector<OrtValue*> outputs(output_names.size(), nullptr);
    const auto message = take_status(api().Run(session_, nullptr, input_names.data(), inputs.data(), inputs.size(),
                                               output_names.data(), output_names.size(), outputs.data()));
    // Ownership is taken before the status is examined, so outputs that exist despite a failure
    // are released as well. The result keeps the order of `output_names`, and callers index it by
    // that order.
    std::vector<Value> owned;
    for (OrtValue* v : outputs) owned.emplace_back(v);
    if (!message.empty()) return ort_error(message);
    return owned;
  }

 private:
  Session() = default;

  // Fills the input and output lists once, right after loading. Inputs keep their name, shape and
  // description; for outputs the name is enough, because it is only used to check requests.
  Result<void> read_declarations() {
    OrtAllocator* allocator = nullptr;
    auto message = take_status(api().GetAllocatorWithDefaultOptions(&allocator));
    if (!message.empty()) return std::unexpected(message);
    std::size_t count = 0;
    take_status(api().SessionGetInputCount(session_, &count));
    for (std::size_t i = 0; i < count; ++i) {
      char* raw = nullptr;
      message = take_status(api().SessionGetInputName(session_, i, allocator, &raw));
      if (!message.empty()) return std::unexpected(message);
      Declared d;
      // The runtime allocated this name, so it is copied and then returned to the same allocator.
      d.name = raw;
      take_status(api().AllocatorFree(allocator, raw));
      OrtTypeInfo* info = nullptr;
      message = take_status(api().SessionGetInputTypeInfo(session_, i, &info));
      if (!message.empty()) return std::unexpected(message);
      d.description = describe_type(info);
      const OrtTensorTypeAndShapeInfo* tensor = nullptr;
      // For an input that is not a tensor the cast succeeds but yields null, which leaves
      // `is_tensor` false.
      take_status(api().CastTypeInfoToTensorInfo(info, &tensor));
      if (tensor != nullptr) {
        d.is_tensor = true;
        std::size_t dims = 0;
        take_status(api().GetDimensionsCount(tensor, &dims));
        d.shape.resize(dims);
        take_status(api().GetDimensions(tensor, d.shape.data(), dims));
      }
      // `tensor` points into `info`, so the release has to follow the last read of the shape.
      api().ReleaseTypeInfo(info);
      inputs_.push_back(std::move(d));
    }
    take_status(api().SessionGetOutputCount(session_, &count));
    for (std::size_t i = 0; i < count; ++i) {
      char* raw = nullptr;
      message = take_status(api().SessionGetOutputName(session_, i, allocator, &raw));
      if (!message.empty()) return std::unexpected(message);
      outputs_.emplace_back(raw);
      take_status(api().AllocatorFree(allocator, raw));
    }
    return {};
  }

  OrtSession* session_ = nullptr;
  std::vector<Declared> inputs_;
  std::vector<std::string> outputs_;
};

namespace {

// Copies a tensor's shape and elements out of the runtime, so the result stays valid after `value`
// is released. `expected` has to be the element type that corresponds to T, because the cast below
// relies on it.
template <class T>
Result<std::pair<std::vector<std::int64_t>, std::vector<T>>> read_tensor(OrtValue* value,
                                                                         ONNXTensorElementDataType expected) {
  OrtTensorTypeAndShapeInfo* info = nullptr;
  auto message = take_status(api().GetTensorTypeAndShape(value, &info));
  if (!message.empty()) return ort_error(message);
  ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::size_t dims = 0;
  std::size_t count = 0;
  take_status(api().GetTensorElementType(info, &element));
  take_status(api().GetDimensionsCount(info, &dims));
  std::vector<std::int64_t> shape(dims);
  take_status(api().GetDimensions(info, shape.data(), dims));
  take_status(api().GetTensorShapeElementCount(info, &count));
  // Everything needed has been read by now; releasing here spares the error returns below any
  // cleanup.
  api().ReleaseTensorTypeAndShapeInfo(info);
  // Reading the buffer as T with another element type would misinterpret it and could run past its
  // end.
  if (element != expected) return ort_error("unexpected output element type " + std::to_string(element));
  void* data = nullptr;
  message = take_status(api().GetTensorMutableData(value, &data));
  if (!message.empty()) return ort_error(message);
  const T* typed = static_cast<const T*>(data);
  return std::pair{std::move(shape), std::vector<T>(typed, typed + count)};
}

Result<FloatArray> float_output(OrtValue* v) {
  auto [shape, values] = QH_TRY(read_tensor<float>(v, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT));
  return FloatArray{std::move(shape), std::move(values)};
}

Result<Int64Array> int64_output(OrtValue* v) {
  auto [shape, values] = QH_TRY(read_tensor<std::int64_t>(v, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64));
  return Int64Array{std::move(shape), std::move(values)};
}

// A state tensor has a fixed array of three axes, so any other rank is refused before the shape is
// indexed.
Result<StateTensor> state_output(OrtValue* v) {
  auto array = QH_TRY(float_output(v));
  if (array.shape.size() != 3) return std::unexpected(errors::kShape);
  return StateTensor{{array.shape[0], array.shape[1], array.shape[2]}, std::move(array.values)};
}

std::string shape_text(const std::vector<std::int64_t>& shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + "]";
}

}  // namespace

// Reads lines of the form "piece id" into a table indexed by id: "▁the 42" stores " the" at index
// 42. Lines without a usable id are skipped, lines may come in any order, and the last one wins
// when an id repeats. An id above the limit or an absent <blk> fails the whole parse.
Result<ModelVocabulary> parse_model_vocabulary(std::string_view text) {
  std::map<std::uint64_t, std::string> pieces;
  std::optional<std::int32_t> blank;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    // The last line may end without a newline; it then runs to the end of the text.
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    while (!line.empty() && (line.back() == ' ' || (line.back() >= '\t' && line.back() <= '\r'))) line.remove_suffix(1);
    // Every single space separates, so two in a row produce an empty field: "a  5" gives "a", ""
    // and "5", and the line is skipped because its second field is no number.
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
      const std::size_t sp = line.find(' ', start);
      fields.push_back(line.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start));
      if (sp == std::string_view::npos) break;
      start = sp + 1;
    }
    if (fields.size() < 2) continue;
    std::string_view id_text = fields[1];
    // from_chars does not accept a leading plus. One is removed, so "+7" reads as 7 while "++7" is
    // skipped.
    if (!id_text.empty() && id_text.front() == '+') id_text.remove_prefix(1);
    std::uint64_t id = 0;
    const auto [ptr, ec] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
    // The number must fill the whole field, so "12x" is skipped rather than read as 12.
    if (id_text.empty() || ec != std::errc() || ptr != id_text.data() + id_text.size()) continue;
    if (id > kMaxTokenId) {
      return std::unexpected("Vocabulary token id " + std::to_string(id) + " exceeds the limit of " +
                             std::to_string(kMaxTokenId));
    }
    std::string piece(fields[0]);
    // The limit checked above guarantees that the id fits in 32 bits.
    if (piece == "<blk>") blank = static_cast<std::int32_t>(id);
    std::string replaced;
    for (std::size_t i = 0; i < piece.size();) {
      // These three bytes are U+2581 in UTF-8, the mark SentencePiece puts where a word begins.
      // Near the end of the piece compare() looks at fewer than three bytes and simply finds no
      // match.
      if (piece.compare(i, 3, "\xE2\x96\x81") == 0) {
        replaced.push_back(' ');
        i += 3;
      } else {
        replaced.push_back(piece[i++]);
      }
    }
    pieces[id] = std::move(replaced);
  }
  if (!blank) return std::unexpected("Missing <blk> token in vocabulary");
  ModelVocabulary out;
  // A blank was found, so the map has at least one entry and rbegin() is valid. Ids 0, 1 and 5
  // give six entries, with 2 to 4 left as empty strings.
  out.pieces.resize(static_cast<std::size_t>(pieces.rbegin()->first) + 1);
  for (auto& [id, piece] : pieces) out.pieces[static_cast<std::size_t>(id)] = std::move(piece);
  out.blank_id = *blank;
  return out;
}

// Opens the network `name` from `dir`. The quantized file is a preference, not a requirement: when
// it is absent the regular one is loaded and the log says so.
Result<std::unique_ptr<Session>> ParakeetModel::init_session(const std::filesystem::path& dir, const std::string& name,
                                                             bool quantized) {
  std::string file;
  if (quantized) {
    std::error_code ec;
    const std::string int8 = name + ".int8.onnx";
    // The overload with an error code reports a failed lookup as false instead of throwing, which
    // leads to the regular file.
    if (std::filesystem::exists(dir / int8, ec)) {
      file = int8;
      QH_INFO(kLogTarget, "Loading quantized model from {}...", file);
    } else {
      file = name + ".onnx";
      QH_INFO(kLogTarget, "Quantized model not found, loading regular model from {}...", file);
    }
  } else {
    file = name + ".onnx";
    QH_INFO(kLogTarget, "Loading model from {}...", file);
  }
  auto session = QH_TRY(Session::open(dir / file));
  for (const auto& input : session->inputs()) {
    QH_INFO(kLogTarget, "Model '{}' input: name={}, type={}", name, input.name, input.description);
  }
  return session;
}

namespace {

// Binary mode keeps the bytes as stored on every platform; the parser strips a carriage return at
// the end of a line itself.
Result<std::string> read_vocabulary_text(const std::filesystem::path& dir) {
  std::ifstream in(dir / "vocab.txt", std::ios::binary);
  if (!in) return std::unexpected(std::string(errors::kIo) + ": cannot read vocab.txt");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// Checks for the files and parses the vocabulary without loading a network, which keeps it cheap.
// A damaged network file therefore still passes here and fails only when its session is opened.
Result<void> check_model_directory(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return std::unexpected("the model directory is missing");
  for (const char* network : {"nemo128", "encoder-model", "decoder_joint-model"}) {
    const std::string name(network);
    if (!std::filesystem::is_regular_file(dir / (name + ".int8.onnx"), ec) &&
        !std::filesystem::is_regular_file(dir / (name + ".onnx"), ec)) {
      return std::unexpected("the network " + name + " is missing");
    }
  }
  const auto text = QH_TRY(read_vocabulary_text(dir));
  QH_TRY(parse_model_vocabulary(text));
  return {};
}

// Any failure returns at once, and the partly built model releases the sessions it already holds.
Result<std::unique_ptr<ParakeetModel>> ParakeetModel::create(const std::filesystem::path& dir, bool quantized) {
  auto model = std::unique_ptr<ParakeetModel>(new ParakeetModel());
  model->encoder_ = QH_TRY(init_session(dir, "encoder-model", quantized));
  model->decoder_joint_ = QH_TRY(init_session(dir, "decoder_joint-model", quantized));
  model->preprocessor_ = QH_TRY(init_session(dir, "nemo128", false));
  // The declared state shapes decide what every decode allocates: they are checked here, before
  // the first one. A state input that is missing is reported by the decode that needs it.
  for (const char* state : {"input_states_1", "input_states_2"}) {
    // Called only for its checks; the shape is computed again when a decode asks for its initial
    // state.
    if (model->decoder_joint_->input(state) != nullptr) QH_TRY(model->state_shape(state));
  }

  const auto text = QH_TRY(read_vocabulary_text(dir));
  auto vocabulary = QH_TRY(parse_model_vocabulary(text));
  model->vocabulary_ = std::move(vocabulary.pieces);
  // This is the highest id plus one, so it also counts ids that the file leaves out.
  model->vocab_size_ = model->vocabulary_.size();
  model->blank_id_ = vocabulary.blank_id;
  QH_INFO(kLogTarget, "Loaded vocabulary with {} tokens, blank_idx={}", model->vocab_size_, model->blank_id_);
  return model;
}

ParakeetModel::~ParakeetModel() {
  QH_DEBUG(kLogTarget, "Dropping ParakeetModel with {} vocab tokens", vocabulary_.size());
}

// Turns one utterance into features, as a batch of one: 16,000 samples become a tensor of shape
// {1, 16000} with the length list {16000}.
Result<PreprocessorOutput> ParakeetModel::run_preprocessor(std::span<const float> waveform) {
  QH_TRACE(kLogTarget, "Running preprocessor inference...");
  // The tensors borrow these vectors, which are declared first and so are destroyed after them.
  std::vector<float> samples(waveform.begin(), waveform.end());
  std::vector<std::int64_t> lengths{static_cast<std::int64_t>(samples.size())};
  auto w =
      QH_TRY(make_tensor(samples, {1, static_cast<std::int64_t>(samples.size())}, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT));
  auto l = QH_TRY(make_tensor(lengths, {1}, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64));
  auto outputs =
      QH_TRY(preprocessor_->run({"waveforms", "waveforms_lens"}, {w.get(), l.get()}, {"features", "features_lens"}));
  PreprocessorOutput out;
  out.features = QH_TRY(float_output(outputs[0].get()));
  out.lengths = QH_TRY(int64_output(outputs[1].get()));
  return out;
}

// Runs the encoder and reorders its output from batch x channels x frames to batch x frames x
// channels, so that the values of one frame lie side by side and can be handed on as one
// contiguous span.
Result<EncoderOutput> ParakeetModel::run_encoder(const FloatArray& features, const Int64Array& lengths) {
  QH_TRACE(kLogTarget, "Running encoder inference...");
  auto feature_values = features.values;
  auto length_values = lengths.values;
  auto f = QH_TRY(make_tensor(feature_values, features.shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT));
  auto l = QH_TRY(make_tensor(length_values, lengths.shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64));
  auto outputs = QH_TRY(encoder_->run({"audio_signal", "length"}, {f.get(), l.get()}, {"outputs", "encoded_lengths"}));
  auto raw = QH_TRY(float_output(outputs[0].get()));
  if (raw.shape.size() != 3) return std::unexpected(errors::kShape);
  const auto batch = static_cast<std::size_t>(raw.shape[0]);
  const auto channels = static_cast<std::size_t>(raw.shape[1]);
  const auto frames = static_cast<std::size_t>(raw.shape[2]);
  EncoderOutput out;
  out.outputs.shape = {raw.shape[0], raw.shape[2], raw.shape[1]};
  out.outputs.values.resize(raw.values.size());
  for (std::size_t b = 0; b < batch; ++b) {
    for (std::size_t c = 0; c < channels; ++c) {
      for (std::size_t t = 0; t < frames; ++t) {
        // With 2 channels and 3 frames, channel 1 of frame 0 moves from index (0 + 1) * 3 + 0 = 3
        // to (0 + 0) * 2 + 1 = 1; the values 1 2 3 4 5 6 become 1 4 2 5 3 6.
        out.outputs.values[(b * frames + t) * channels + c] = raw.values[(b * channels + c) * frames + t];
      }
    }
  }
  out.lengths = QH_TRY(int64_output(outputs[1].get()));
  return out;
}

// Derives the shape to allocate from the declared one, with the batch axis set to 1 whatever the
// network declares: {2, -1, 640} becomes {2, 1, 640}.
Result<std::array<std::int64_t, 3>> ParakeetModel::state_shape(const std::string& name) const {
  const auto* input = decoder_joint_->input(name);
  if (input == nullptr) return std::unexpected(errors::input_not_found(name));
  if (!input->is_tensor) return std::unexpected(errors::tensor_shape(name));
  // Layers and width must be fixed, positive numbers; an axis of unknown size is declared as -1
  // and is refused here.
  if (input->shape.size() < 3 || input->shape[0] <= 0 || input->shape[2] <= 0) {
    return std::unexpected("Unsupported decoder state shape for " + name + ": " + shape_text(input->shape));
  }
  if (input->shape[0] > kMaxStateLayers || input->shape[2] > kMaxStateWidth) {
    return std::unexpected("Unsupported decoder state shape for " + name + ": " + shape_text(input->shape) +
                           " (at most " + std::to_string(kMaxStateLayers) + " layers of " +
                           std::to_string(kMaxStateWidth) + " values)");
  }
  return std::array<std::int64_t, 3>{input->shape[0], 1, input->shape[2]};
}

// The state before the first token: both tensors filled with zeros. Each decode starts from a
// fresh copy and then passes on the state that the steps return.
Result<DecoderState> ParakeetModel::initial_decoder_state() const {
  auto zero_state = [&](const std::string& name) -> Result<StateTensor> {
    StateTensor t;
    t.shape = QH_TRY(state_shape(name));
    // The batch axis is 1 and can be left out of the product. For {2, 1, 640} this makes 1280
    // values; the limits in state_shape rule out an overflow.
    t.values.assign(static_cast<std::size_t>(t.shape[0] * t.shape[2]), 0.0f);
    return t;
  };
  DecoderState state;
  state.first = QH_TRY(zero_state("input_states_1"));
  state.second = QH_TRY(zero_state("input_states_2"));
  return state;
}

// Neither the model nor the passed state is changed, so a caller can repeat a step from the same
// state or drop the result and keep the old one.
Result<DecoderStep> ParakeetModel::run_decoder_joint(std::span<const float> frame,
                                                     const std::vector<std::int32_t>& tokens,
                                                     const DecoderState& state) {
  QH_TRACE(kLogTarget, "Running decoder inference...");
  std::vector<float> frame_values(frame.begin(), frame.end());
  // Only the latest token goes in; what came before it reaches the network through the recurrent
  // state.
  std::vector<std::int32_t> target{tokens.empty() ? blank_id_ : tokens.back()};
  std::vector<std::int32_t> target_length{1};
  auto s1 = state.first.values;
  auto s2 = state.second.values;
  // One frame in the encoder's native axis order of batch, channels, time, hence {1, channels, 1}.
  auto enc = QH_TRY(make_tensor(frame_values, {1, static_cast<std::int64_t>(frame_values.size()), 1},
                                ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT));
  auto tgt = QH_TRY(make_tensor(target, {1, 1}, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32));
  auto tgt_len = QH_TRY(make_tensor(target_length, {1}, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32));
  auto st1 = QH_TRY(
      make_tensor(s1, {state.first.shape.begin(), state.first.shape.end()}, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT));
  auto st2 = QH_TRY(
      make_tensor(s2, {state.second.shape.begin(), state.second.shape.end()}, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT));
  // Names and values are matched by position, so the two input lists have to stay in step. The
  // same holds for the output names and the indexes used below.
  auto outputs = QH_TRY(decoder_joint_->run(
      {"encoder_outputs", "targets", "target_length", "input_states_1", "input_states_2"},
      {enc.get(), tgt.get(), tgt_len.get(), st1.get(), st2.get()}, {"outputs", "output_states_1", "output_states_2"}));
  auto logits = QH_TRY(float_output(outputs[0].get()));
  QH_TRACE(kLogTarget, "Logits shape: {}, vocab_size: {}", shape_text(logits.shape), vocab_size_);
  DecoderStep step;
  step.state.first = QH_TRY(state_output(outputs[1].get()));
  step.state.second = QH_TRY(state_output(outputs[2].get()));
  // Without a leading axis there is no batch item to take, and begin() + 1 below would pass the
  // end of an empty shape.
  if (logits.shape.empty() || logits.shape[0] < 1) {
    return std::unexpected("Unsupported Parakeet TDT duration head");
  }
  // Batch item 0 with the leading axis removed.
  step.logits.shape.assign(logits.shape.begin() + 1, logits.shape.end());
  std::size_t per_item = 1;
  // A shape {2, 1, 5} leaves {1, 5} and so 5 values per item. When the batch axis is the only one,
  // the product stays 1.
  for (auto d : step.logits.shape) per_item *= static_cast<std::size_t>(std::max<std::int64_t>(d, 0));
  // Keeps the first batch item, which comes first in row-major order. The minimum ensures that
  // resize() only ever shortens the data and never pads it with zeros.
  logits.values.resize(std::min(per_item, logits.values.size()));
  step.logits.values = std::move(logits.values);
  return step;
}

}  // namespace qh::parakeet
