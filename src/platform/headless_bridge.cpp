/*
 * Runs a small HTTP and websocket server for the pages on one thread of its own. An accepted
 * socket starts as an HttpSession, which answers page requests one after another, trades launch
 * codes for the secret and, on an accepted upgrade, hands its socket to a WsSession. There a
 * page's message is parsed and passed to on_invoke, and replies and events return through the
 * session's write queue. Buffers and queues have no lock, because other threads post their work to
 * the io_context; the session list and the launch codes are shared between threads and have a
 * mutex each.
 */
#include "platform/headless_bridge.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "core/log.hpp"
#include "platform/loopback_sockets.hpp"
#include "platform/page_bridge.hpp"

namespace qh::platform {

namespace {
constexpr std::string_view kLogTarget = "platform::headless_bridge";
}  // namespace

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

struct WsSession;
struct HttpSession;

// CRYPTO_memcmp takes the same time wherever the bytes differ, so the timing of an answer does not
// tell how much of a guess was right. It needs equal lengths, hence the size test first.
bool equal_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Value of one query parameter; empty when absent.
std::string query_param(std::string_view query, std::string_view key) {
  // Walks the pairs from the left and the first match wins. For key "secret" in "a=1&secret=x",
  // the pair "a=1" does not match, four characters are dropped, and "secret=x" yields "x". Values
  // are returned as sent, without percent-decoding.
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == key) return eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

// Tells a parameter that is present without a value ("?secret" or "?secret=") from an absent one;
// query_param gives an empty string for both.
bool has_param(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (pair.substr(0, pair.find('=')) == key) return true;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return false;
}

// A window label as a page may name it: letters, digits, "_" and "-".
std::string window_label(std::string value) { return page_bridge::is_window_label(value) ? value : "main"; }

// Returns 32 random bytes as 64 lowercase hex digits, high half first (0x3f becomes "3f"), so the
// text needs no escaping in a URL or in JSON. Throws when OpenSSL cannot supply the bytes.
std::string random_secret() {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no secure random source");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace

// State shared by the bridge object, its thread and the sessions. Sessions and pending handlers
// hold it by raw pointer, which works because stop() joins the thread before the bridge object
// lets go of it. Reply callbacks can outlive the bridge, so they take a weak pointer instead.
struct HeadlessBridge::Impl : std::enable_shared_from_this<HeadlessBridge::Impl> {
  Options options;
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  // Set in start() before the thread runs and constant afterwards, as are the secret and the
  // options, so all of them are read without a lock.
  std::uint16_t port = 0;
  std::string secret;
  std::once_flag stop_once;

  // Launch codes not yet exchanged, oldest first, with the instant each stops being valid.
  std::mutex launch_mutex;
  std::deque<std::pair<std::string, std::chrono::steady_clock::time_point>> launch_codes;

  mutable std::mutex sessions_mutex;
  // Weak, so the list keeps no connection alive; a session lives through the shared pointer held
  // by its pending read or write.
  std::vector<std::weak_ptr<WsSession>> sessions;

  // Connections that have not opened the command bridge, oldest first (bridge thread only).
  std::deque<std::weak_ptr<HttpSession>> plain;
  asio::steady_timer accept_retry{ioc};
  bool accept_failing = false;

  bool host_allowed(std::string_view host) const { return host == "127.0.0.1:" + std::to_string(port); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

  std::string issue_launch_code();
  // Whether `code` is a launch code still valid; a valid one is used up by this call.
  bool redeem_launch_code(std::string_view code);

  void do_accept();
  void admit(tcp::socket socket);
  void add(const std::shared_ptr<WsSession>& s);
  void prune();
};

namespace {

// One open command bridge of one page. Apart from the atomic flag and the unchanging label, its
// members are touched on the bridge thread only.
struct WsSession : std::enable_shared_from_this<WsSession> {
  WsSession(tcp::socket socket, HeadlessBridge::Impl* impl, std::string window)
      : ws(std::move(socket)), impl(impl), window(std::move(window)) {}

  websocket::stream<beast::tcp_stream> ws;
  HeadlessBridge::Impl* impl;
  std::string window;
  beast::flat_buffer buffer;
  std::deque<std::string> queue;
  // Total size of the queue, including the message at the front that is being written.
  std::size_t queued_bytes = 0;
  // Atomic because connected_windows() reads it from other threads. It is true from the finished
  // handshake until the first failed read or write, or until send() gives up on the page.
  std::atomic<bool> open{false};

  void run(http::request<http::string_body> req) {
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws.read_message_max(16 * 1024 * 1024);
    // HttpSession has already read the upgrade request from the socket, so the handshake is
    // answered from that object. The session joins the list only once it is open, so no event is
    // aimed at a half-open connection.
    ws.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->open = true;
      self->impl->add(self);
      self->do_read();
    });
  }

  void do_read() {
    ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->open = false;
        return;
      }
      std::string text = beast::buffers_to_string(self->buffer.data());
      // async_read appends to the buffer; without this the next message would arrive glued to the
      // previous one.
      self->buffer.consume(self->buffer.size());
      self->on_message(text);
      // The next read starts only after on_message returns, so the calls of one page reach the
      // handler in the order they were sent, and a slow handler holds up the whole bridge thread.
      self->do_read();
    });
  }

  void on_message(const std::string& text) {
    auto message = page_bridge::parse_invoke(text);
    if (!message) {
      QH_WARN(kLogTarget, "SECURITY: ignored a malformed bridge message from window {}", window);
      if (auto answer = page_bridge::refusal_message(text, message.error())) send(std::move(*answer));
      return;
    }
    // The handler may keep the reply for a long time. Weak pointers let the connection and the
    // bridge end meanwhile, and a late reply is then dropped.
    std::weak_ptr<WsSession> weak = shared_from_this();
    std::weak_ptr<HeadlessBridge::Impl> owner = impl->shared_from_this();
    const std::uint64_t id = message->id;
    auto reply = [weak, owner, id](bool ok, std::string json_text) {
      std::string out = page_bridge::reply_message(id, ok, json_text);
      if (auto bridge = owner.lock()) {
        // The reply may come from another thread, while the write queue belongs to the bridge
        // thread, so the finished text is posted there.
        asio::post(bridge->ioc, [weak, out = std::move(out)]() mutable {
          if (auto s = weak.lock()) s->send(std::move(out));
        });
      }
    };
    if (!impl->options.on_invoke) {
      // The reply takes JSON text, not plain text: dump() turns the message into a quoted JSON
      // string.
      reply(false, json("Command " + message->command + " not found").dump());
      return;
    }
    impl->options.on_invoke(window, std::move(message->command), std::move(message->args), std::move(reply));
  }

  // Bridge thread only. Queues the text and starts a write when none is running; otherwise
  // do_write picks it up when its turn comes. Text for a connection that is not open is dropped.
  void send(std::string text) {
    if (!open) return;
    queued_bytes += text.size();
    queue.push_back(std::move(text));
    // A websocket stream allows one write at a time, and a queue of one means that none was
    // running. The text being written stays in place meanwhile, since push_back on a deque does
    // not move its elements.
    if (queue.size() == 1) return do_write();
    // The front message does not count, so a single reply larger than the limit still goes out.
    // With a limit of 64 MiB, a 70 MiB reply in progress and 1 KiB behind it, only 1 KiB counts
    // and the connection stays.
    if (queued_bytes - queue.front().size() > impl->options.max_queued_bytes) {
      // A page that does not read its replies would hold them all in our memory.
      QH_WARN(kLogTarget, "Closed the bridge connection of window {}: it does not read its replies ({} bytes waiting)",
              window, queued_bytes);
      open = false;
      beast::error_code ignored;
      beast::get_lowest_layer(ws).socket().close(ignored);  // the pending write fails and drops the queue
    }
  }

  void do_write() {
    ws.text(true);
    ws.async_write(asio::buffer(queue.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->open = false;
        self->queue.clear();
        self->queued_bytes = 0;
        return;
      }
      // The size has to be taken off before the pop, while the front is still the message just
      // written.
      self->queued_bytes -= self->queue.front().size();
      self->queue.pop_front();
      if (!self->queue.empty()) self->do_write();
    });
  }
};

// One connection before any upgrade. It alternates between one read and one write, and the pending
// operation's shared pointer is what keeps it alive.
struct HttpSession : std::enable_shared_from_this<HttpSession> {
  HttpSession(tcp::socket socket, HeadlessBridge::Impl* impl) : stream(std::move(socket)), impl(impl) {}

  beast::tcp_stream stream;
  HeadlessBridge::Impl* impl;
  beast::flat_buffer buffer;
  http::request<http::string_body> req;

  void close() {
    beast::error_code ignored;
    stream.socket().close(ignored);
  }

  void do_read() {
    // Each request is parsed into an empty message, so no header or body of the previous one on a
    // kept-alive connection carries over.
    req = {};
    // The limit runs from here until the request is complete, so it also ends a kept-alive
    // connection that stays idle for that long.
    stream.expires_after(impl->options.plain_request_timeout);
    http::async_read(stream, buffer, req, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        beast::error_code ignored;
        self->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      self->handle();
    });
  }

  http::response<http::string_body> plain(http::status status, std::string text) {
    http::response<http::string_body> res{status, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(req.keep_alive());
    res.body() = std::move(text);
    res.prepare_payload();
    return res;
  }

  // The reason goes to the log only; the client sees a bare 403. A refused "/bridge?secret=x" is
  // logged with the path "/bridge".
  void refuse(std::string_view why) {
    // The path only: the query may hold a secret, which never goes to the log.
    std::string path(req.target());
    path = path.substr(0, path.find('?'));
    QH_WARN(kLogTarget, "SECURITY: refused {} {}: {}", std::string(req.method_string()), path, why);
    send(plain(http::status::forbidden, "Forbidden"));
  }

  void handle() {
    const std::string host(req[http::field::host]);
    if (!impl->host_allowed(host)) return refuse("unexpected host");
    const std::string target_text(req.target());
    std::string_view target = target_text;
    auto qpos = target.find('?');
    const std::string path(target.substr(0, qpos));
    const std::string query(qpos == std::string_view::npos ? "" : target.substr(qpos + 1));

    // The secret opens only the command bridge. It never travels in a cookie (a browser would send
    // that to every port of this address) and never in a page's address (the page gets it in the
    // fragment, which stays in the browser).
    if (websocket::is_upgrade(req)) {
      if (path != "/bridge") return refuse("no such endpoint");
      // Browsers let a page of any site open a websocket to this address, but they state that
      // page's origin in the handshake, so the comparison has to be made here.
      if (std::string(req[http::field::origin]) != impl->origin()) return refuse("foreign origin");
      if (!equal_secret(query_param(query, "secret"), impl->secret)) return refuse("missing or wrong secret");
      stream.expires_never();
      // The new session takes over the socket, and this one starts no further operation and ends.
      // Its entry in the plain list then expires, so an open bridge does not count towards
      // max_plain_connections.
      std::make_shared<WsSession>(stream.release_socket(), impl, window_label(query_param(query, "window")))
          ->run(std::move(req));
      return;
    }
    // Comes before the method test below, which would turn away the POST that the exchange needs.
    if (path == "/launch") return exchange_launch_code();
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      return send(plain(http::status::method_not_allowed, "Method not allowed"));
    }
    if (has_param(query, "secret")) {
      // An address that carries a secret to the server: lead away from it, always to the same page
      // of our own, without echoing anything of the request.
      http::response<http::string_body> res = plain(http::status::see_other, "");
      res.set(http::field::location, "/");
      return send(std::move(res));
    }

    // The pages themselves are public: the same files every installation ships.
    auto served =
        embedded_assets::serve(*impl->options.assets, path, impl->options.policy,
                               embedded_assets::ShellScripts{page_bridge::scripts(impl->options.page_scripts), {}});
    // Any status other than 200 from the asset lookup is sent as 404, together with the body and
    // headers it supplied.
    http::response<http::string_body> res{served.status == 200 ? http::status::ok : http::status::not_found,
                                          req.version()};
    res.set(http::field::content_type, served.content_type);
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    if (served.content_security_policy) res.set("Content-Security-Policy", *served.content_security_policy);
    res.keep_alive(req.keep_alive());
    if (req.method() == http::verb::head) {
      // HEAD announces the length that GET would send but carries no body; prepare_payload() would
      // compute the length from the empty body.
      res.content_length(served.body.size());
    } else {
      res.body() = std::move(served.body);
      res.prepare_payload();
    }
    send(std::move(res));
  }

  // The page of a browser started by the program trades its launch code for the secret, once.
  void exchange_launch_code() {
    if (req.method() != http::verb::post) return send(plain(http::status::method_not_allowed, "Method not allowed"));
    if (std::string(req[http::field::origin]) != impl->origin()) return refuse("foreign origin");
    // Tested last because it uses the code up: a request with the wrong method or origin leaves
    // the code usable. The body must be exactly the code, without a trailing newline.
    if (!impl->redeem_launch_code(req.body())) return refuse("unknown, used or expired launch code");
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json");
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(req.keep_alive());
    res.body() = json{{"secret", impl->secret}}.dump();
    res.prepare_payload();
    send(std::move(res));
  }

  void send(http::response<http::string_body> res) {
    // The write continues after this function returns, so the response lives in a shared pointer
    // that the completion handler holds.
    auto sp = std::make_shared<http::response<http::string_body>>(std::move(res));
    stream.expires_after(impl->options.plain_request_timeout);
    http::async_write(stream, *sp, [self = shared_from_this(), sp](beast::error_code ec, std::size_t) {
      // need_eof() is true when the end of the connection marks the end of the response, as when
      // keep-alive is off; otherwise the same connection waits for its next request.
      if (ec || sp->need_eof()) {
        beast::error_code ignored;
        self->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      self->do_read();
    });
  }
};

}  // namespace

std::string HeadlessBridge::Impl::issue_launch_code() {
  std::string code = random_secret();
  std::lock_guard lock(launch_mutex);
  // Makes room before adding: with a limit of 16 and 16 codes waiting, the oldest goes and 16
  // remain afterwards. A limit of 0 acts as 1, so the code just issued can still be used.
  while (!launch_codes.empty() && launch_codes.size() >= std::max<std::size_t>(options.max_launch_codes, 1)) {
    launch_codes.pop_front();
  }
  launch_codes.emplace_back(code, std::chrono::steady_clock::now() + options.launch_code_lifetime);
  return code;
}

bool HeadlessBridge::Impl::redeem_launch_code(std::string_view code) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(launch_mutex);
  // Expired codes go first, so the search below can match only valid ones. A code whose end is
  // exactly now counts as expired.
  std::erase_if(launch_codes, [now](const auto& entry) { return entry.second <= now; });
  const auto it =
      std::ranges::find_if(launch_codes, [code](const auto& entry) { return equal_secret(entry.first, code); });
  if (it == launch_codes.end()) return false;
  // Erased under the same lock as the search, so of two requests with the same code only one
  // succeeds.
  launch_codes.erase(it);
  return true;
}

// Keeps one accept pending at a time and starts the next after each connection, or after a short
// wait when accepting failed.
void HeadlessBridge::Impl::do_accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (!acceptor.is_open() || ec == asio::error::operation_aborted) return;  // stopped
    if (ec) {
      // Out of files (EMFILE, ENFILE) or another passing failure: the connection waits in the
      // listen queue, and accepting starts again shortly.
      if (!accept_failing) {
        // Logged for the first failure of a run only; the flag is cleared by the next accepted
        // connection.
        QH_WARN(kLogTarget, "Could not accept a connection to the page bridge: {}; trying again", ec.message());
      }
      accept_failing = true;
      // Without the pause, a waiting connection would make the accept fail again at once and keep
      // the thread busy.
      accept_retry.expires_after(std::chrono::milliseconds(100));
      accept_retry.async_wait([this](beast::error_code wait) {
        if (!wait) do_accept();
      });
      return;
    }
    if (accept_failing) QH_INFO(kLogTarget, "The page bridge accepts connections again");
    accept_failing = false;
    admit(std::move(socket));
    do_accept();
  });
}

void HeadlessBridge::Impl::admit(tcp::socket socket) {
  // Drops the entries of connections that have ended or become websockets, so that only live plain
  // ones are counted.
  std::erase_if(plain, [](const auto& w) { return w.expired(); });
  while (!plain.empty() && plain.size() >= options.max_plain_connections) {
    // Closing the socket makes the oldest session's pending operation fail, which releases it.
    // With a limit of 128 and 128 live connections, 127 remain before the new one is added.
    if (auto oldest = plain.front().lock()) oldest->close();
    plain.pop_front();
  }
  auto session = std::make_shared<HttpSession>(std::move(socket), this);
  plain.push_back(session);
  session->do_read();
}

void HeadlessBridge::Impl::add(const std::shared_ptr<WsSession>& s) {
  std::lock_guard lock(sessions_mutex);
  // Closed sessions are cleared out whenever a new one joins, so reconnecting pages do not make
  // the list grow without end.
  std::erase_if(sessions, [](const auto& w) {
    auto p = w.lock();
    return !p || !p->open;
  });
  sessions.push_back(s);
}

Result<std::unique_ptr<HeadlessBridge>> HeadlessBridge::start(Options options) {
  if (!options.assets) return std::unexpected("The page bridge needs the embedded pages");
  beast::error_code ec;
  auto address = asio::ip::make_address(options.address, ec);
  // The address must be a numeric IPv4 loopback address. "localhost" does not parse, and the IPv6
  // loopback is refused because origin() and the Host check are spelled with 127.0.0.1.
  if (ec || !address.is_loopback() || !address.is_v4()) {
    return std::unexpected("The page bridge listens only on 127.0.0.1, not on " + options.address);
  }
  auto impl = std::make_shared<Impl>();
  impl->secret = options.secret.empty() ? random_secret() : options.secret;
  impl->options = std::move(options);
  tcp::endpoint endpoint(address, impl->options.port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (ec) return std::unexpected("Could not open the page bridge: " + ec.message());
  // The port stays ours alone; a fixed port (QUILLHARBOR_BRIDGE_PORT) is taken again at the next
  // start even while connections of the last run linger.
  if (auto claimed =
          loopback::sockets::claim_listening_port(static_cast<std::intptr_t>(impl->acceptor.native_handle()));
      !claimed) {
    return std::unexpected("Could not open the page bridge: " + claimed.error());
  }
  impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("Could not open the page bridge: " + ec.message());
  // With port 0 the system chooses the port during bind. It must be known before the first
  // request, since the Host and origin checks compare against it.
  impl->port = impl->acceptor.local_endpoint().port();
  // Must precede run(), which returns at once when the io_context has no work; the pending accept
  // is that work.
  impl->do_accept();
  impl->thread = std::thread([raw = impl.get()] {
    // Linux limits a thread name to 15 characters, which this one fills exactly.
    pthread_setname_np(pthread_self(), "quillharbor-web");
    raw->ioc.run();
  });
  return std::unique_ptr<HeadlessBridge>(new HeadlessBridge(std::move(impl)));
}

HeadlessBridge::HeadlessBridge(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HeadlessBridge::~HeadlessBridge() { stop(); }

void HeadlessBridge::stop() {
  // HeadlessShell stops the bridge after its main loop and again in its destructor, and this
  // destructor does so too; the work is done once. It must not be called from the bridge thread,
  // for example inside on_invoke, as a thread cannot join itself.
  std::call_once(impl_->stop_once, [this] {
    asio::post(impl_->ioc, [impl = impl_.get()] {
      beast::error_code ignored;
      impl->acceptor.close(ignored);
      impl->accept_retry.cancel();
    });
    impl_->ioc.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
  });
}

std::uint16_t HeadlessBridge::port() const { return impl_->port; }
std::string HeadlessBridge::origin() const { return impl_->origin(); }
const std::string& HeadlessBridge::secret() const { return impl_->secret; }

std::string HeadlessBridge::url(std::string_view page, std::string_view window) const {
  return origin() + page_bridge::page_for_window(page, window) + "#secret=" + impl_->secret;
}

// Stores a new code on each call, so every address works for one exchange, and enough further
// calls push out a code not yet used.
std::string HeadlessBridge::launch_url(std::string_view page, std::string_view window) {
  return origin() + page_bridge::page_for_window(page, window) + "#launch=" + impl_->issue_launch_code();
}

void HeadlessBridge::emit(std::optional<std::string> window, std::string event, ojson payload) {
  std::string text = page_bridge::event_message(event, payload);
  std::vector<std::shared_ptr<WsSession>> targets;
  {
    // The lock covers only the choice of targets. The shared pointers keep those sessions alive
    // until their posted send runs, and send() drops the text if the page has gone by then.
    std::lock_guard lock(impl_->sessions_mutex);
    for (const auto& w : impl_->sessions) {
      auto s = w.lock();
      if (s && (!window || s->window == *window)) targets.push_back(std::move(s));
    }
  }
  for (auto& s : targets) {
    asio::post(impl_->ioc, [s, text] { s->send(text); });
  }
}

std::vector<std::string> HeadlessBridge::connected_windows() const {
  std::vector<std::string> out;
  std::lock_guard lock(impl_->sessions_mutex);
  for (const auto& w : impl_->sessions) {
    // A closed session can stay in the list until the next one joins, so the flag is tested too.
    // Two pages of one window give its label twice.
    if (auto s = w.lock(); s && s->open) out.push_back(s->window);
  }
  return out;
}

}  // namespace qh::platform
