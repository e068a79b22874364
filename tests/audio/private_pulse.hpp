#pragma once
// A private PulseAudio daemon with one null sink ("QhNull"), whose monitor is the default input:
// started by a test and stopped after it, reached through PULSE_SERVER and the real backend.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "audio_feedback.hpp"
#include "audio_test_support.hpp"
#include "platform/linux/pulse_audio.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace qh::test::audio {

class PrivatePulseDaemon {
 public:
  // Starts the daemon and installs the PulseAudio backend as the audio host (fatal on failure).
  void start() {
    using namespace std::chrono_literals;
    const auto dir = runtime.path();
    socket = dir / "native";
    const std::string log = (dir / "daemon.log").string();
    std::vector<std::string> args = {
        "pulseaudio",
        "--daemonize=no",
        "--system=false",
        "--exit-idle-time=-1",
        "-n",
        "--use-pid-file=no",
        "--disable-shm=yes",
        "--log-target=stderr",
        "--load=module-null-sink sink_name=qh_null rate=44100 channels=2 sink_properties=device.description=QhNull",
        "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket.string()};
    std::vector<std::string> env = {"HOME=" + dir.string(), "XDG_RUNTIME_DIR=" + dir.string(),
                                    "XDG_CONFIG_HOME=" + (dir / "config").string(), "PATH=/usr/bin:/bin"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int rc = posix_spawnp(&pid, "pulseaudio", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0) << "pulseaudio could not be started";

    ::setenv("PULSE_SERVER", ("unix:" + socket.string()).c_str(), 1);
    host = std::make_shared<pa::pulse::PulseHost>();
    pa::set_host(host);
    ASSERT_TRUE(wait_until([&] { return host->devices().has_value(); }, 15s)) << "the private daemon did not come up";
  }

  void stop() {
    using namespace std::chrono_literals;
    pa::set_host(nullptr);
    host.reset();
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      if (!wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 5s)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
      }
      pid = -1;
    }
    ::unsetenv("PULSE_SERVER");
  }

  // Speaks `text` with espeak-ng into the null sink through the program's own playback path.
  void play_speech(const std::string& text) {
    using namespace std::chrono_literals;
    const auto wav = runtime.path() / "speech.wav";
    const std::string cmd = "espeak-ng -s 140 -w '" + wav.string() + "' '" + text + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ASSERT_TRUE(qh::audio_feedback::play_wav_file(wav, std::string("QhNull")));
    std::this_thread::sleep_for(300ms);  // let the tail reach the monitor
  }

  TempDir runtime{"qh-pulse-"};
  std::filesystem::path socket;
  pid_t pid = -1;
  std::shared_ptr<pa::pulse::PulseHost> host;
};

}  // namespace qh::test::audio
