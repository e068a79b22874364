#include "actions.hpp"

#include "core/log.hpp"
#include "platform/app_handle.hpp"
#include "settings_services.hpp"
#include "shortcut.hpp"

namespace qh::actions {

namespace {
constexpr const char* kTarget = "actions";
}

bool TestAction::start(const AppHandle& app, const std::string& binding_id, const std::string& shortcut_text) {
    QH_INFO(kTarget, "Shortcut ID '{}': Started - {} (App: {})", binding_id, shortcut_text, app.shell().config().identifier);
    return true;
}

void TestAction::stop(const AppHandle& app, const std::string& binding_id, const std::string& shortcut_text) {
    QH_DEBUG(kTarget, "Shortcut ID '{}': Stopped - {} (App: {})", binding_id, shortcut_text, app.shell().config().identifier);
}

bool TranscribeActionStandIn::start(const AppHandle&, const std::string& binding_id,
                                    const std::string& shortcut_text) {
    std::lock_guard lock(mutex_);
    calls_.push_back({"start", binding_id, shortcut_text});
    return start_result_;
}

void TranscribeActionStandIn::stop(const AppHandle&, const std::string& binding_id,
                                   const std::string& shortcut_text) {
    std::lock_guard lock(mutex_);
    calls_.push_back({"stop", binding_id, shortcut_text});
}

std::vector<TranscribeActionStandIn::Call> TranscribeActionStandIn::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

void TranscribeActionStandIn::reset(bool start_result) {
    std::lock_guard lock(mutex_);
    calls_.clear();
    start_result_ = start_result;
}

const std::map<std::string, std::shared_ptr<ShortcutAction>>& ACTION_MAP() {
    static const std::map<std::string, std::shared_ptr<ShortcutAction>> kMap = {
        {"transcribe", std::make_shared<TranscribeActionStandIn>()},
        {"test", std::make_shared<TestAction>()},
    };
    return kMap;
}

void finish_recording(const AppHandle& app) {
    QH_INFO("commands", "finish_recording called from overlay");
    auto recording = app.state<settings::RecordingStatus>();
    const bool is_recording = recording && recording->is_recording();
    QH_DEBUG("commands", "Audio manager is_recording: {}", is_recording ? "true" : "false");
    if (!is_recording) {
        QH_DEBUG("commands", "No active recording, nothing to finish");
        return;
    }
    const auto& map = ACTION_MAP();
    if (auto it = map.find("transcribe"); it != map.end()) {
        it->second->stop(app, recording->active_binding_id().value_or("transcribe"), "finished_from_controls");
    }
    if (auto toggles = app.state<shortcut::ShortcutToggleStates>()) toggles->set_all_off();
}

}  // namespace qh::actions
