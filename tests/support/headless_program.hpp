#pragma once
// The shipped program started headless in a test: its own home (and so its own data directory),
// no display, the page bridge's address read from its banner, and a page connected over the
// bridge's websocket that calls commands the way the web UI does.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/fake_page.hpp"
#include "support/temp_dir.hpp"

namespace qh::test {

class HeadlessProgram {
 public:
  // The program named by the environment variable QH_PROGRAM; `home` becomes its HOME.
  explicit HeadlessProgram(std::filesystem::path home, std::map<std::string, std::string> env = {});
  ~HeadlessProgram();
  HeadlessProgram(const HeadlessProgram&) = delete;
  HeadlessProgram& operator=(const HeadlessProgram&) = delete;

  // Starts the program and connects a page of window "main"; an error text when it did not come up.
  std::string start(std::chrono::seconds timeout = std::chrono::seconds(60));
  // The application data directory under the given home.
  std::filesystem::path data_dir() const;
  // The page bridge's port, once started.
  std::uint16_t port() const { return port_; }

  PageAnswer invoke(const std::string& command, json args = json::object(),
                    std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Events received so far, in order (name and payload).
  std::vector<std::pair<std::string, json>> events() const;

  // Asks the program to quit (SIGINT) and waits for it; answers its exit status.
  int stop();

 private:
  struct Connection;
  std::filesystem::path home_;
  std::map<std::string, std::string> env_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  int stderr_fd_ = -1;
  std::unique_ptr<Connection> connection_;
  std::uint64_t next_id_ = 1;
};

}  // namespace qh::test
