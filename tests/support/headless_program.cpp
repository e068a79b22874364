/*
 * Starts the real program as a child process with a home directory of its own and acts as its main
 * page. The start method forks, polls the log for the line giving port and secret, then opens the
 * websocket. After that, invoke writes a request and reads on the calling thread until the
 * matching reply comes. No thread reads in the background, so events are collected only while an
 * invoke is reading. The process id is positive while there is a child to stop.
 */
#include "support/headless_program.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace qh::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct HeadlessProgram::Connection {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  // Guards only the event list; the stream itself has no lock, so invokes must not overlap.
  mutable std::mutex mutex;
  std::vector<std::pair<std::string, json>> events;
};

HeadlessProgram::HeadlessProgram(std::filesystem::path home, std::map<std::string, std::string> env)
    : home_(std::move(home)), env_(std::move(env)) {}

HeadlessProgram::~HeadlessProgram() {
  if (pid_ > 0) stop();
}

std::filesystem::path HeadlessProgram::data_dir() const {
  return home_ / ".local" / "share" / "com.quillharbor.desktop";
}

std::string HeadlessProgram::start(std::chrono::seconds timeout) {
  const char* program = std::getenv("QH_PROGRAM");
  if (!program) return "QH_PROGRAM is not set";
  const auto log = home_ / "program.log";
  pid_ = fork();
  if (pid_ < 0) return "fork failed";
  if (pid_ == 0) {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XDG_DATA_HOME");
    unsetenv("QUILLHARBOR_BRIDGE_PORT");
    setenv("HOME", home_.c_str(), 1);
    setenv("QUILLHARBOR_AUDIO", "sim", 1);
    // Applied last, so a test's own values win over the settings above, even for the variables
    // just removed.
    for (const auto& [k, v] : env_) setenv(k.c_str(), v.c_str(), 1);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The copies made by dup2 do not inherit O_CLOEXEC, so descriptors 1 and 2 stay open in the
    // program while the original closes on exec.
    dup2(out, 1);
    dup2(out, 2);
    execl(program, program, "--headless", static_cast<char*>(nullptr));
    _exit(127);
  }
  const std::regex banner(R"(pages served at http://127\.0\.0\.1:(\d+)/#secret=([0-9a-zA-Z]+))");
  std::smatch match;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string text;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(log);
    text.assign(std::istreambuf_iterator<char>(in), {});
    // The match holds iterators into the text, so the loop must leave before the text is assigned
    // again.
    if (std::regex_search(text, match, banner)) break;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid has just reaped the child, and its number may be reused; clearing it keeps stop
      // from signalling another process. A failed exec also ends up here, through exit status 127.
      pid_ = -1;
      return "the program ended before serving its pages: " + text;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // On this and the later failures the child keeps running with its id still set, so stop or the
  // destructor ends it.
  if (match.empty()) return "no banner from the program: " + text;
  const std::string port = match[1];
  const std::string secret = match[2];
  port_ = static_cast<std::uint16_t>(std::stoi(port));

  connection_ = std::make_unique<Connection>();
  auto& ws = connection_->ws;
  beast::error_code ec;
  ws.next_layer().connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port))), ec);
  if (ec) return "cannot connect to the bridge: " + ec.message();
  const std::string origin = "http://127.0.0.1:" + port;
  // The decorator refers to the local origin string, so the handshake has to happen before this
  // function returns.
  ws.set_option(websocket::stream_base::decorator(
      [&](websocket::request_type& req) { req.set(beast::http::field::origin, origin); }));
  ws.handshake("127.0.0.1:" + port, "/bridge?window=main&secret=" + secret, ec);
  if (ec) return "the bridge refused the page: " + ec.message();
  return {};
}

PageAnswer HeadlessProgram::invoke(const std::string& command, json args, std::chrono::milliseconds timeout) {
  if (!connection_) return PageAnswer{false, json("not connected"), false};
  auto& ws = connection_->ws;
  const std::uint64_t id = next_id_++;
  json message = {{"type", "invoke"}, {"id", id}, {"cmd", command}, {"args", std::move(args)}};
  beast::error_code ec;
  ws.text(true);
  ws.write(asio::buffer(message.dump()), ec);
  if (ec) return PageAnswer{false, json("write failed: " + ec.message()), false};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    timeval tv{static_cast<time_t>(left.count() / 1000), static_cast<suseconds_t>((left.count() % 1000) * 1000)};
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1000;
    ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    beast::flat_buffer buffer;
    ws.read(buffer, ec);
    if (ec) break;
    const json reply = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
    // A message that is not valid JSON is skipped and reading goes on.
    if (reply.is_discarded()) continue;
    if (reply.value("type", "") == "event") {
      std::lock_guard lock(connection_->mutex);
      connection_->events.emplace_back(reply.value("event", ""), reply.value("payload", json()));
      continue;
    }
    // Replies with another id, such as a late one to an earlier invoke that gave up, are dropped.
    if (reply.value("type", "") == "reply" && reply.value("id", std::uint64_t{0}) == id) {
      const bool ok = reply.value("ok", false);
      return PageAnswer{ok, ok ? reply.value("value", json()) : reply.value("error", json()), false};
    }
  }
  return PageAnswer{false, json("no answer"), true};
}

std::vector<std::pair<std::string, json>> HeadlessProgram::events() const {
  if (!connection_) return {};
  // Returns a copy. Once stop has dropped the connection the collected events are gone, so read
  // them before stopping.
  std::lock_guard lock(connection_->mutex);
  return connection_->events;
}

int HeadlessProgram::stop() {
  if (pid_ <= 0) return -1;
  if (connection_) {
    beast::error_code ec;
    connection_->ws.next_layer().close(ec);
    connection_.reset();
  }
  // The page's socket is closed before the signal is sent.
  kill(pid_, SIGINT);
  int status = 0;
  // Waits without a time limit until the program has ended. The result is its exit code, or -1 if
  // a signal killed it, the same value as when there was nothing to stop.
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace qh::test
