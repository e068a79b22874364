#pragma once
// A local HTTPS file store on 127.0.0.1 (ephemeral port, certificate from the test CA) standing in
// for the model store: it serves files by name and honours "Range" the way a file server does. It
// can be told to misbehave: ignore Range and send the whole file, omit the length, cut the
// connection in the middle, stall, or answer with a fixed status.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_pki.hpp"

struct ssl_st;

namespace qh::doubles {

enum class StoreMode {
  Honest,       // 200 or, for "Range: bytes=N-", 206 with the rest; 416 past the end
  IgnoreRange,  // always 200 with the whole file
  NoLength,     // like Honest, but without Content-Length (the body ends with the connection)
  Cut,          // announces the full length, sends `cut_after` bytes and closes the connection
  Stall,        // sends `cut_after` bytes, then nothing until released or stopped
  Status,       // answers `status` with an empty body (416 carries "Content-Range: bytes */size")
};

struct StoreBehaviour {
  StoreMode mode = StoreMode::Honest;
  std::uint64_t cut_after = 0;
  int status = 404;
};

class FileStoreDouble {
 public:
  explicit FileStoreDouble(const TestCa& ca);
  ~FileStoreDouble();
  FileStoreDouble(const FileStoreDouble&) = delete;
  FileStoreDouble& operator=(const FileStoreDouble&) = delete;

  int port() const { return port_; }
  std::string origin() const;  // "https://127.0.0.1:<port>"

  // Serves `content` at "/<name>".
  void put(const std::string& name, std::string content);
  void set_behaviour(StoreBehaviour behaviour);
  // Lets stalled answers go on (they then end as cut connections).
  void release_stalled();

  // The "Range" header of each request so far ("" when it had none), in order.
  std::vector<std::string> ranges() const;
  int requests() const;

 private:
  void serve(std::intptr_t socket);
  // Writes the answer; false when the connection must end without an orderly close.
  bool respond(ssl_st* ssl, const std::string& head);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool stalled_released_ = false;
  std::atomic<bool> stopping_{false};
  std::map<std::string, std::string> files_;
  StoreBehaviour behaviour_;
  std::vector<std::string> ranges_;
  std::vector<std::thread> workers_;
};

}  // namespace qh::doubles
