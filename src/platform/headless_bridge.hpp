#pragma once
// The headless page bridge: serves the embedded pages on a loopback address and carries the command
// bridge over a websocket, for machines without a display and for browser tests of the pages.
//
// Guarding: it listens only on a loopback address; every request must name that address in its Host
// header; the pages themselves are public, and the command websocket needs the bridge's own origin
// and the per-launch secret. The secret reaches a page in the fragment of the printed address
// ("#secret=..."), which the browser never sends to any server; the page keeps it in its session
// storage (private to this origin) and names it on the websocket handshake. No cookie is used: a
// browser sends the cookies of 127.0.0.1 to every port of it.
//
// A browser the program starts itself gets no lasting secret on its command line (which other
// processes can read) nor in its history: its address carries a one-time launch code
// ("#launch=..."), which the page exchanges once, within a short time, for the secret
// (POST "/launch" from the bridge's own origin, the code as the body; the answer is
// {"secret": "..."}). A code that is unknown, used already or expired is refused.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "embedded_assets.hpp"
#include "platform/invocation.hpp"

namespace qh::platform {

class HeadlessBridge {
 public:
  // One command call from a page: the calling window's label, the command and its arguments.
  // `reply` (ok, JSON text of the value or of the rejection) may be called from any thread, once.
  using InvokeHandler =
      std::function<void(std::string window, std::string command, json args, ReplyChannel::Responder reply)>;

  struct Options {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;  // 0: an ephemeral port
    std::string secret;      // empty: a fresh random secret
    const embedded_assets::EmbeddedAssetTable* assets = nullptr;
    std::string policy;                     // content security policy of the pages
    std::vector<std::string> page_scripts;  // placed in every page after the bridge's script
    InvokeHandler on_invoke;
    // Connections that have not opened the command bridge (page loads, and anything without the
    // secret) take none of the program's files beyond this many at once: a new one closes the
    // oldest. Each of their requests must arrive whole within the timeout.
    std::size_t max_plain_connections = 128;
    std::chrono::milliseconds plain_request_timeout = std::chrono::seconds(10);
    // Replies and events waiting for a page that does not read them: a connection with more than
    // this many bytes waiting behind the one being written is closed.
    std::size_t max_queued_bytes = 64 * 1024 * 1024;
    // How long a launch code can be exchanged after it was issued; at most this many codes wait
    // at once (a new one drops the oldest).
    std::chrono::milliseconds launch_code_lifetime = std::chrono::minutes(2);
    std::size_t max_launch_codes = 16;
  };

  static Result<std::unique_ptr<HeadlessBridge>> start(Options options);
  ~HeadlessBridge();
  HeadlessBridge(const HeadlessBridge&) = delete;
  HeadlessBridge& operator=(const HeadlessBridge&) = delete;

  std::uint16_t port() const;
  std::string origin() const;  // "http://127.0.0.1:<port>"
  const std::string& secret() const;
  // The address that opens a page, with the secret in its fragment, e.g. url("/", "main").
  std::string url(std::string_view page = "/", std::string_view window = "main") const;
  // The address that opens a page with a fresh one-time launch code in its fragment instead of the
  // secret, for a browser started by the program.
  std::string launch_url(std::string_view page = "/", std::string_view window = "main");

  // Sends an event to the pages of every window, or of one window. Any thread.
  void emit(std::optional<std::string> window, std::string event, ojson payload);

  // Labels of the windows whose pages are connected now (one entry per connection).
  std::vector<std::string> connected_windows() const;

  void stop();

  struct Impl;

 private:
  explicit HeadlessBridge(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace qh::platform
