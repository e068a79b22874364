#pragma once
// The program's wiring in one table: each start-up step that registers shared objects, and for
// each object the interface other code looks it up by (`app.state<T>()`) and the real adapter
// registered under it. Start-up runs the steps from this table; a required interface left empty
// stops start-up with its name.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "core/result.hpp"
#include "platform/backend.hpp"

namespace qh {
class AppHandle;
class LastScribeCache;
class LocalScribesManager;
class ModelManager;
class OfflinePasswordManager;
class UserSession;
namespace cloud_dictation {
class CloudDictationManager;
}
namespace commands {
class LlmSidecarCell;
}
namespace managers::audio {
class AudioRecordingManager;
}
namespace managers::chunked_transcription {
class ChunkedTranscriptionManager;
}
namespace managers::streaming {
class StreamingManager;
}
namespace transcription {
class TranscriptionManager;
}
namespace uzu_sidecar {
class UzuSidecarManager;
}
}  // namespace qh

namespace qh::wiring {

// When a step runs: `register_facilities`, the event loop and command bridge of `run`, or
// `setup_app` once its managers exist.
enum class Phase { Facilities, EventLoop, SharedObjects };

enum class Need {
  Required,     // start-up fails without it
  WhenOffered,  // only when the desktop offers it (accessibility, a loaded recognizer, ...)
  OnDemand,     // registered later by its module, or by a test or embedder before start-up
};

// The managers `setup_app` creates before anything of its own is registered.
struct Managers {
  std::shared_ptr<managers::audio::AudioRecordingManager> audio;
  std::shared_ptr<ModelManager> models;
  std::shared_ptr<transcription::TranscriptionManager> transcription;
  std::shared_ptr<managers::streaming::StreamingManager> streaming;
  std::shared_ptr<managers::chunked_transcription::ChunkedTranscriptionManager> chunked;
  std::shared_ptr<OfflinePasswordManager> passwords;
  std::shared_ptr<LocalScribesManager> notes;
  std::shared_ptr<UserSession> session;
  std::shared_ptr<uzu_sidecar::UzuSidecarManager> uzu;
  std::shared_ptr<commands::LlmSidecarCell> llm_sidecar;
  std::shared_ptr<LastScribeCache> last_scribe;
  std::shared_ptr<cloud_dictation::CloudDictationManager> cloud;
};

struct StartUp {
  platform::Backend backend = platform::Backend::Headless;
  const Managers* managers = nullptr;  // set in the shared-objects phase
  // Tests: true for a step to leave out (to see start-up refuse what it would have registered).
  std::function<bool(std::string_view step)> leave_out;
};

struct Interface {
  std::string type;          // the looked-up type, as `type_name` spells it
  std::string_view adapter;  // the real object registered under it; " | " between alternatives
  Need need = Need::Required;
  // The type name of the object registered under it, or nullopt when none is. Null for an object
  // private to its module (its presence is still checked by name).
  std::optional<std::string> (*registered)(const AppHandle&) = nullptr;
};

struct Step {
  Phase phase;
  std::string_view name;
  void (*run)(const AppHandle&, const StartUp&);  // null: registered by no step (see `Need::OnDemand`)
  std::vector<Interface> provides;
};

// The table, in start-up order.
const std::vector<Step>& steps();

// Runs the steps of one phase, in order.
void run_phase(const AppHandle& app, Phase phase, const StartUp& start);

// The required interfaces of the given phases that nothing is registered under, as
// "<type> (<adapter>, step <name>)".
std::vector<std::string> missing_required(const AppHandle& app, const std::vector<Phase>& phases);

// A type as the table spells it: demangled, without "qh::" and anonymous namespaces.
std::string type_name(std::type_index type);

}  // namespace qh::wiring
