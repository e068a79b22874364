#pragma once
// Actions that shortcut bindings run, by binding id.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qh {
class AppHandle;
}

namespace qh::actions {

class ShortcutAction {
public:
    virtual ~ShortcutAction() = default;
    // Answers whether the action started. Reports no failure to the caller.
    virtual bool start(const AppHandle& app, const std::string& binding_id, const std::string& shortcut_text) = 0;
    virtual void stop(const AppHandle& app, const std::string& binding_id, const std::string& shortcut_text) = 0;
};

// "test": only logs.
class TestAction final : public ShortcutAction {
public:
    bool start(const AppHandle& app, const std::string& binding_id, const std::string& shortcut_text) override;
    void stop(const AppHandle& app, const std::string& binding_id, const std::string& shortcut_text) override;
};

// Stand-in for the transcribe action until the dictation sessions land: records every call and
// answers `start_result` from start.
class TranscribeActionStandIn final : public ShortcutAction {
public:
    struct Call {
        std::string op;  // "start" or "stop"
        std::string binding_id;
        std::string shortcut_text;
        friend bool operator==(const Call&, const Call&) = default;
    };

    bool start(const AppHandle& app, const std::string& binding_id, const std::string& shortcut_text) override;
    void stop(const AppHandle& app, const std::string& binding_id, const std::string& shortcut_text) override;

    std::vector<Call> calls() const;
    void reset(bool start_result = true);

private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    bool start_result_ = true;
};

// Binding id to its action: "transcribe" and "test". Built once, on first use.
const std::map<std::string, std::shared_ptr<ShortcutAction>>& ACTION_MAP();

// Ends the active recording: calls the transcribe action's stop with the recording's binding and
// "finished_from_controls", then sets every shortcut toggle off. Does nothing without a recording.
void finish_recording(const AppHandle& app);

}  // namespace qh::actions
