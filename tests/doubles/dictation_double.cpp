/*
 * Answers the dictation web calls and runs a TLS websocket server on a loopback port, with
 * outcomes the tests choose. HTTP calls arrive through routes on the HTTPS double, are recorded,
 * and get a queued reply if there is one, else one worked out from the settings. Sockets are
 * accepted on one thread and served on a thread each, by the live or the fallback protocol
 * according to the request path. Both sides share the owner's settings and records under its
 * mutex, while the audio byte counts are atomic.
 */
#include "dictation_double.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/json.hpp"
#include "platform/loopback_sockets.hpp"

namespace qh::doubles {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Ws = websocket::stream<beast::ssl_stream<tcp::socket>>;

// Without a space find gives npos, so the whole text counts as the first word.
std::string first_word(const std::string& text) { return text.substr(0, text.find(' ')); }

}  // namespace

// Blocking websocket server. Its destructor must end and join each thread it started, since those
// threads use both this object and its owner.
struct DictationDouble::Server {
  explicit Server(DictationDouble& owner, const TestCa& ca) : owner(owner), acceptor(ioc) {
    tls.use_certificate_chain_file(ca.cert_file());
    tls.use_private_key_file(ca.key_file(), ssl::context::pem);
    // Port 0 lets the system pick a free port, which is read back after the bind for ws_origin().
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    // Started last, when the acceptor is listening and the port is known.
    accept_thread = std::thread([this] { accept_loop(); });
  }

  ~Server() {
    // Set before the wake connection below, so that the accept it releases finds the flag and
    // returns.
    stopping = true;
    {
      // A connection of the server's own wakes the accept, which then sees that the server stops
      // (shutting a listening socket down wakes it on Linux only); closed once its thread is gone.
      beast::error_code ignored;
      tcp::socket wake(ioc);
      wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ignored);
      accept_thread.join();
    }
    beast::error_code ignored;
    acceptor.close(ignored);
    // The accept thread has ended, so no connection can be added any more. Shutting the sockets
    // down releases handlers blocked in a read, and the joins then wait for them outside the lock.
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex);
      for (auto fd : fds) platform::loopback::sockets::shutdown(static_cast<std::intptr_t>(fd));
      threads.swap(connections);
    }
    for (auto& t : threads) t.join();
  }

  void accept_loop() {
    while (!stopping) {
      beast::error_code ec;
      tcp::socket socket(ioc);
      acceptor.accept(socket, ec);
      if (stopping) return;
      if (ec) continue;
      std::lock_guard lock(mutex);
      // The handle is noted before the socket moves into its thread, as the destructor has no
      // other way to reach it.
      fds.push_back(socket.native_handle());
      connections.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  // Runs on the connection's own thread. A failed handshake, read or upgrade just ends it, and the
  // socket closes with the stream.
  void serve(tcp::socket socket) {
    beast::error_code ec;
    Ws ws(std::move(socket), tls);
    ws.next_layer().handshake(ssl::stream_base::server, ec);
    if (ec) return;
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> request;
    // The upgrade request is read by hand because its path selects the protocol and its headers
    // are recorded before the websocket is accepted.
    beast::http::read(ws.next_layer(), buffer, request, ec);
    if (ec) return;
    const std::string path(request.target());
    const bool live = path.starts_with("/live");
    if (live) {
      std::lock_guard lock(owner.mutex_);
      owner.live_protocols_.emplace_back(request[beast::http::field::sec_websocket_protocol]);
    }
    // Must be set before the accept that sends the response. The live path gets this subprotocol
    // whatever the client offered; other paths get none.
    ws.set_option(websocket::stream_base::decorator([live](websocket::response_type& res) {
      if (live) res.set(beast::http::field::sec_websocket_protocol, "quillharbor-live.v1");
    }));
    // Takes the request already read, as there is nothing left on the stream for it to parse.
    ws.accept(request, ec);
    if (ec) return;
    if (live) {
      serve_live(ws);
    } else {
      serve_soniox(ws);
    }
  }

  static void send_text(Ws& ws, const std::string& text, beast::error_code& ec) {
    ws.text(true);
    ws.write(asio::buffer(text), ec);
  }

  // Shuts down the TCP socket beneath TLS and websocket, so the client sees the connection end
  // with no close frame.
  void cut(Ws& ws) {
    beast::error_code ignored;
    beast::get_lowest_layer(ws).shutdown(tcp::socket::shutdown_both, ignored);
  }

  void serve_live(Ws& ws) {
    LiveBehaviour behaviour;
    std::string text;
    {
      // Copied once for each connection, so a later setter affects only sockets opened after it.
      std::lock_guard lock(owner.mutex_);
      behaviour = owner.live_behaviour_;
      text = owner.live_text_;
    }
    beast::error_code ec;
    // NeverReady leaves out only this message; audio and "stop" are still answered as usual.
    if (behaviour != LiveBehaviour::NeverReady) send_text(ws, json{{"type", "ready"}}.dump(), ec);
    bool first_audio = true;
    while (!ec) {
      beast::flat_buffer buffer;
      ws.read(buffer, ec);
      if (ec) return;
      // Binary messages are audio. Each one is counted, but only the first gets a reaction: two of
      // 3200 bytes add 6400 to the count and give one partial.
      if (!ws.got_text()) {
        owner.live_audio_bytes_ += buffer.size();
        if (!first_audio) continue;
        first_audio = false;
        if (behaviour == LiveBehaviour::CloseAfterFirstAudio) {
          // Codes from 4000 to 4999 are left to applications by the websocket standard, hence the
          // cast from a plain number.
          ws.close(websocket::close_reason(static_cast<websocket::close_code>(4001), "expired"), ec);
          return;
        }
        if (behaviour == LiveBehaviour::CutAfterFirstAudio) {
          // The client is left with part of the text: for "hello live world" it gets the final
          // "hello" and no "end".
          send_text(ws, json{{"type", "final"}, {"text", first_word(text)}}.dump(), ec);
          return cut(ws);
        }
        send_text(ws, json{{"type", "partial"}, {"text", first_word(text)}}.dump(), ec);
        continue;
      }
      const std::string message = beast::buffers_to_string(buffer.data());
      {
        std::lock_guard lock(owner.mutex_);
        owner.live_controls_.push_back(message);
      }
      // Parsed without exceptions: malformed text gives a value that is no object, so it is
      // recorded above but gets no answer.
      const json j = json::parse(message, nullptr, false);
      if (j.is_object() && j.value("type", "") == "stop") {
        // The loop goes on after "end" and leaves it to the client to close the socket.
        send_text(ws, json{{"type", "final"}, {"text", text}}.dump(), ec);
        send_text(ws, json{{"type", "end"}}.dump(), ec);
      }
    }
  }

  void serve_soniox(Ws& ws) {
    SonioxBehaviour behaviour;
    std::string text;
    {
      std::lock_guard lock(owner.mutex_);
      behaviour = owner.soniox_behaviour_;
      text = owner.soniox_text_;
    }
    beast::error_code ec;
    bool started = false;
    while (!ec) {
      beast::flat_buffer buffer;
      ws.read(buffer, ec);
      if (ec) return;
      if (!ws.got_text()) {
        owner.soniox_audio_bytes_ += buffer.size();
        continue;
      }
      const std::string message = beast::buffers_to_string(buffer.data());
      // The first text message is taken as the start message whatever it holds, even if empty.
      // After it, only an empty text message has a meaning.
      if (!started) {
        started = true;
        std::lock_guard lock(owner.mutex_);
        owner.soniox_starts_.push_back(message);
        continue;
      }
      if (!message.empty()) continue;
      // End of audio.
      if (behaviour == SonioxBehaviour::Error) {
        // The socket stays open after the error, so the client has to close it.
        send_text(ws, json{{"error_code", 503}, {"error_message", "overloaded"}}.dump(), ec);
        continue;
      }
      json tokens = json::array();
      tokens.push_back({{"text", first_word(text)}, {"is_final", true}});
      // Sends the first word without "finished" and then drops the connection, so the client can
      // tell that the text is incomplete.
      if (behaviour == SonioxBehaviour::CutShort) {
        send_text(ws, json{{"tokens", tokens}}.dump(), ec);
        return cut(ws);
      }
      // The rest keeps its leading space, so the tokens join up to the exact text: "hello" and "
      // fallback world". A single word gives an empty second token.
      tokens.push_back({{"text", text.substr(first_word(text).size())}, {"is_final", true}});
      send_text(ws, json{{"tokens", tokens}, {"finished", true}}.dump(), ec);
    }
  }

  DictationDouble& owner;
  asio::io_context ioc;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::thread accept_thread;
  // Guards connections and fds, which the accept thread fills and the destructor empties. The
  // settings and records have the owner's mutex instead.
  std::mutex mutex;
  std::vector<std::thread> connections;
  std::vector<tcp::socket::native_handle_type> fds;
};

DictationDouble::DictationDouble(HttpsDouble& server, const TestCa& ca)
    : http_(server), server_(std::make_unique<Server>(*this, ca)) {
  for (const char* path :
       {"/api/desktop/live-ticket", "/api/desktop/soniox-token", "/api/desktop/dictation-polish", "/v1/dictate"}) {
    server.add_route("POST", path, [this, p = std::string(path)](const HttpCall& call) { return answer(p, call); });
  }
}

// Stops the server first. Left to member order, server_ would be destroyed after the mutex and
// records declared below it, while socket threads could still be using them.
DictationDouble::~DictationDouble() { server_.reset(); }

std::string DictationDouble::ws_origin() const { return "wss://127.0.0.1:" + std::to_string(server_->port); }
std::string DictationDouble::dictate_url() const { return http_.origin() + "/v1/dictate"; }

// Records the call before choosing the reply, so calls() also lists those answered from the queue.
// A queued reply skips the token and body checks.
CannedReply DictationDouble::answer(const std::string& path, const HttpCall& call) {
  {
    std::lock_guard lock(mutex_);
    calls_[path].push_back(call);
    auto& queue = queued_[path];
    if (!queue.empty()) {
      CannedReply reply = queue.front();
      queue.erase(queue.begin());
      return reply;
    }
  }
  // Called after the lock is released, because normal_answer takes the same mutex, which is not
  // recursive.
  return normal_answer(path, call);
}

CannedReply DictationDouble::normal_answer(const std::string& path, const HttpCall& call) {
  std::lock_guard lock(mutex_);
  auto auth = call.headers.find("authorization");
  // "Bearer tk-1" gives "tk-1"; a missing header or another scheme gives an empty string, which
  // the web API paths below refuse.
  const std::string bearer =
      auth != call.headers.end() && auth->second.starts_with("Bearer ") ? auth->second.substr(7) : std::string();
  if (path == "/v1/dictate") {
    // Only tickets handed out by the live-ticket path are accepted here. They are not used up, so
    // one ticket serves several uploads.
    if (std::find(tickets_.begin(), tickets_.end(), bearer) == tickets_.end()) {
      return json_reply(401, {{"error", "bad ticket"}});
    }
    // Comes after the ticket check, so an unknown ticket gets 401 even while the endpoint is down.
    if (dictate_down_) return CannedReply{503, "service down for maintenance", "text/plain"};
    auto type = call.headers.find("content-type");
    // The content type must match exactly, without parameters. 44 bytes is the length of the usual
    // PCM WAV header, so a clip with no samples passes.
    if (type == call.headers.end() || type->second != "audio/wav" || call.body.size() < 44 ||
        call.body.compare(0, 4, "RIFF") != 0) {
      return json_reply(400, {{"error", "a WAV body is required"}});
    }
    json body = {{"text", dictate_text_}, {"cleaned", dictate_cleaned_}};
    // The key is present even without a raw text, with null as its value.
    body["rawText"] = dictate_raw_ ? json(*dictate_raw_) : json(nullptr);
    return json_reply(200, body);
  }
  if (bearer.empty()) return json_reply(401, {{"error", "Unauthorized"}});
  const json body = json::parse(call.body, nullptr, false);
  if (!body.is_object()) return json_reply(400, {{"error", "a JSON object is required"}});
  if (path == "/api/desktop/live-ticket") {
    const std::string ticket = "tk-" + std::to_string(next_ticket_++);
    tickets_.push_back(ticket);
    // With issuedAt at 0, leaseExpiresAt minus issuedAt is the lease length itself: 3600000 ms,
    // one hour, by default.
    return json_reply(200, {{"ticket", ticket},
                            {"site", "local"},
                            {"url", ws_origin() + "/live"},
                            {"dictateUrl", http_.origin() + "/v1/dictate"},
                            {"leaseExpiresAt", lease_ms_},
                            {"issuedAt", 0}});
  }
  if (path == "/api/desktop/soniox-token") {
    return json_reply(200, {{"apiKey", "temporary-key"},
                            {"wsUrl", ws_origin() + "/soniox"},
                            {"medicalDictionary", json::array({"Metoprolol"})}});
  }
  // Polish.
  if (!body.contains("text") || !body["text"].is_string()) return json_reply(400, {{"error", "text is required"}});
  const std::string text = body["text"].get<std::string>();
  // With the prefix "Note: " the text "hello" comes back as "Note: hello" and changed is true.
  if (polish_prefix_.empty()) return json_reply(200, {{"text", text}, {"changed", false}});
  return json_reply(200, {{"text", polish_prefix_ + text}, {"changed", true}});
}

void DictationDouble::set_dictate_answer(std::string text, std::optional<std::string> raw_text, bool cleaned) {
  std::lock_guard lock(mutex_);
  dictate_text_ = std::move(text);
  dictate_raw_ = std::move(raw_text);
  dictate_cleaned_ = cleaned;
}
void DictationDouble::set_dictate_down(bool down) {
  std::lock_guard lock(mutex_);
  dictate_down_ = down;
}
void DictationDouble::queue_replies(const std::string& path, std::vector<CannedReply> replies) {
  std::lock_guard lock(mutex_);
  // Appends, so replies from an earlier call that are still waiting go out first.
  auto& queue = queued_[path];
  queue.insert(queue.end(), replies.begin(), replies.end());
}
void DictationDouble::set_lease_ms(std::int64_t lease_ms) {
  std::lock_guard lock(mutex_);
  lease_ms_ = lease_ms;
}
void DictationDouble::set_polish_prefix(std::string prefix) {
  std::lock_guard lock(mutex_);
  polish_prefix_ = std::move(prefix);
}
void DictationDouble::set_live_text(std::string text) {
  std::lock_guard lock(mutex_);
  live_text_ = std::move(text);
}
void DictationDouble::set_live_behaviour(LiveBehaviour behaviour) {
  std::lock_guard lock(mutex_);
  live_behaviour_ = behaviour;
}
void DictationDouble::set_soniox_text(std::string text) {
  std::lock_guard lock(mutex_);
  soniox_text_ = std::move(text);
}
void DictationDouble::set_soniox_behaviour(SonioxBehaviour behaviour) {
  std::lock_guard lock(mutex_);
  soniox_behaviour_ = behaviour;
}
// Returns a copy made under the lock, so a test can go through it while further calls arrive. A
// path never called gives an empty list.
std::vector<HttpCall> DictationDouble::calls(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = calls_.find(path);
  return it == calls_.end() ? std::vector<HttpCall>{} : it->second;
}
std::vector<std::string> DictationDouble::live_protocols() const {
  std::lock_guard lock(mutex_);
  return live_protocols_;
}
std::vector<std::string> DictationDouble::live_control_messages() const {
  std::lock_guard lock(mutex_);
  return live_controls_;
}
std::vector<std::string> DictationDouble::soniox_start_messages() const {
  std::lock_guard lock(mutex_);
  return soniox_starts_;
}

}  // namespace qh::doubles
