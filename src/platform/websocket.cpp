/*
 * Opens a WebSocket connection on the calling thread, then hands it to an I/O thread of its own.
 * connect() splits the URL and prepares TLS if needed; open() runs the resolve, TCP connect, TLS
 * handshake and upgrade as a chain of handlers under one deadline. The finished stream moves into
 * a Connection, whose thread reads messages one after another into inbox_, from which next() takes
 * them. Sends and the close are posted to that thread while the caller blocks on a future for the
 * result. From start() until the destructor has joined the thread, the stream is touched only
 * there, so it needs no lock.
 */
#include "platform/websocket.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <future>
#include <thread>

#include "core/channel.hpp"

namespace qh::platform {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

struct ParsedUrl {
  bool secure = false;
  std::string host;  // without brackets
  std::string port;
  std::string target;
};

Result<ParsedUrl> parse_url(const std::string& url) {
  ParsedUrl out;
  std::string_view rest = url;
  // Compares without regard to case, so `prefix` itself must be lower case. `rest` is shortened
  // only on a match, which lets the second scheme be tried on the untouched text.
  auto lower_prefix = [&](std::string_view prefix) {
    if (rest.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(rest[i])) != prefix[i]) return false;
    }
    rest.remove_prefix(prefix.size());
    return true;
  };
  if (lower_prefix("wss://")) {
    out.secure = true;
  } else if (!lower_prefix("ws://")) {
    return Err("URL error: unsupported URL scheme");
  }
  const auto path_at = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, path_at);
  out.target = path_at == std::string_view::npos ? "/" : std::string(rest.substr(path_at));
  // A request target has to start with a slash, so a query directly after the host gets one.
  if (out.target.front() == '?') out.target.insert(out.target.begin(), '/');
  // Only the authority is searched; an "@" in the path or query is allowed.
  if (authority.find('@') != std::string_view::npos) return Err("URL error: credentials in the address");
  // An IPv6 address contains colons itself, so its port is looked for only after the closing
  // bracket.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return Err("URL error: invalid host");
    out.host = std::string(authority.substr(1, close - 1));
    authority.remove_prefix(close + 1);
    if (!authority.empty() && authority.front() == ':') out.port = std::string(authority.substr(1));
  } else {
    const auto colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) out.port = std::string(authority.substr(colon + 1));
  }
  if (out.host.empty()) return Err("URL error: empty host");
  if (out.port.empty()) out.port = out.secure ? "443" : "80";
  // The resolver would also accept service names such as "http" as a port, so anything but digits
  // is refused here.
  for (char c : out.port) {
    if (c < '0' || c > '9') return Err("URL error: invalid port");
  }
  return out;
}

std::string describe(const beast::error_code& ec) {
  if (ec == websocket::error::closed) return "socket closed";
  if (ec.category() == asio::error::get_ssl_category()) return "TLS error: " + ec.message();
  return "IO error: " + ec.message();
}

// Ways a connection can stop without a close frame: TCP end or reset, or TLS cut off without its
// own closing message. read_next() reports these as End instead of Error.
bool is_end(const beast::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::ssl::error::stream_truncated ||
         ec == beast::http::error::end_of_stream;
}

// `Stream` is the plain TCP stream or TLS on top of it; get_lowest_layer() reaches the TCP socket
// in both cases.
template <class Stream>
class Connection final : public WebSocket {
 public:
  Connection(std::unique_ptr<asio::io_context> ioc, std::unique_ptr<ssl::context> tls,
             std::unique_ptr<websocket::stream<Stream>> ws)
      : ioc_(std::move(ioc)), tls_(std::move(tls)), ws_(std::move(ws)) {}

  ~Connection() override {
    // Closing the socket makes the pending read complete with an error, and that handler starts no
    // new read. With the work guard gone as well, run() has nothing left to wait for and the join
    // can finish.
    asio::post(*ioc_, [this] {
      beast::error_code ignored;
      beast::get_lowest_layer(*ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(*ws_).socket().close(ignored);
    });
    work_.reset();
    if (thread_.joinable()) thread_.join();
    ws_.reset();
  }

  void start() {
    ws_->control_callback([](websocket::frame_type, beast::string_view) {});
    // The first read is queued before the thread exists, so this thread and the I/O thread never
    // use the stream at the same time.
    read_next();
    // After the last read has failed, no operation is pending and run() would return. The guard
    // keeps the thread alive, because a later send would otherwise wait forever on a handler that
    // nobody runs.
    work_.emplace(asio::make_work_guard(*ioc_));
    thread_ = std::thread([this] { ioc_->run(); });
  }

  Status send_text(std::string_view text) override { return write(std::string(text), true); }
  Status send_binary(std::span<const std::uint8_t> bytes) override {
    return write(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), false);
  }

  Status close() override {
    std::promise<beast::error_code> done;
    auto answer = done.get_future();
    asio::post(*ioc_, [this, &done] {
      ws_->async_close(websocket::close_reason{}, [&done](beast::error_code ec) { done.set_value(ec); });
    });
    const auto ec = answer.get();
    if (ec) return Err(describe(ec));
    return {};
  }

  std::optional<WebSocketMessage> next(std::chrono::milliseconds timeout) override {
    // The final message is kept and answered again at once, without waiting for `timeout`, since
    // no further message can follow it.
    if (last_) return last_;
    auto got = inbox_.recv_for(timeout);
    if (!got) return std::nullopt;
    if (got->kind != WebSocketMessage::Kind::Text && got->kind != WebSocketMessage::Kind::Binary) last_ = *got;
    return std::move(*got);
  }

 private:
  // The handlers refer to `done` and `data` in this frame, which is valid because the function
  // does not return before the write has completed. It must not be called on the I/O thread: that
  // thread would wait for itself.
  Status write(std::string data, bool text) {
    std::promise<beast::error_code> done;
    auto answer = done.get_future();
    asio::post(*ioc_, [this, &done, &data, text] {
      // The text or binary choice is a setting of the stream, so it is made on the I/O thread
      // directly before the write it applies to.
      ws_->text(text);
      ws_->async_write(asio::buffer(data), [&done](beast::error_code ec, std::size_t) { done.set_value(ec); });
    });
    const auto ec = answer.get();
    if (ec) return Err(describe(ec));
    return {};
  }

  // Keeps one read pending at a time: each successful read queues its message and starts the next.
  // An error queues one Close, End or Error message and ends the chain.
  void read_next() {
    ws_->async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        WebSocketMessage m;
        if (ec == websocket::error::closed) {
          m.kind = WebSocketMessage::Kind::Close;
          m.close_code = static_cast<std::uint16_t>(ws_->reason().code);
          m.data = std::string(ws_->reason().reason.c_str());
        } else if (is_end(ec)) {
          m.kind = WebSocketMessage::Kind::End;
        } else {
          m.kind = WebSocketMessage::Kind::Error;
          m.data = describe(ec);
        }
        (void)inbox_.try_send(std::move(m));
        return;
      }
      WebSocketMessage m;
      m.kind = ws_->got_text() ? WebSocketMessage::Kind::Text : WebSocketMessage::Kind::Binary;
      m.data = beast::buffers_to_string(buffer_.data());
      // Beast appends to the buffer, so without this the next message would begin with the bytes
      // of this one.
      buffer_.consume(buffer_.size());
      (void)inbox_.try_send(std::move(m));
      read_next();
    });
  }

  // The stream works on *ioc_, so it is declared after it: members are destroyed in reverse order.
  std::unique_ptr<asio::io_context> ioc_;
  std::unique_ptr<ssl::context> tls_;
  std::unique_ptr<websocket::stream<Stream>> ws_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  beast::flat_buffer buffer_;
  Channel<WebSocketMessage> inbox_;
  std::optional<WebSocketMessage> last_;
};

// All handlers run inside this call, on the calling thread, which is why they may capture locals
// by reference. `outcome` stays empty until a step fails or the upgrade completes.
template <class Stream>
std::expected<std::unique_ptr<WebSocket>, WebSocketConnectError> open(const ParsedUrl& url,
                                                                      const WebSocketOptions& options,
                                                                      std::chrono::steady_clock::time_point deadline,
                                                                      std::unique_ptr<asio::io_context> ioc,
                                                                      std::unique_ptr<ssl::context> tls) {
  std::unique_ptr<websocket::stream<Stream>> ws;
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    ws = std::make_unique<websocket::stream<Stream>>(*ioc);
  } else {
    ws = std::make_unique<websocket::stream<Stream>>(*ioc, *tls);
  }
  std::optional<beast::error_code> outcome;
  std::string failure;
  tcp::resolver resolver(*ioc);
  // The brackets that parse_url() removed are put back for an IPv6 host: "::1" and "8080" become
  // "[::1]:8080".
  const std::string host_header =
      (url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host) + ":" + url.port;

  auto finish = [&](beast::error_code ec) { outcome = ec; };
  auto upgrade = [&] {
    // The headers are copied into the decorator. set() replaces a field of the same name, so for a
    // repeated name the last value counts.
    ws->set_option(websocket::stream_base::decorator([headers = options.headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    ws->async_handshake(host_header, url.target, finish);
  };
  resolver.async_resolve(url.host, url.port, [&](beast::error_code ec, tcp::resolver::results_type results) {
    if (ec) return finish(ec);
    beast::get_lowest_layer(*ws).async_connect(results, [&](beast::error_code ec2, const tcp::endpoint&) {
      if (ec2) return finish(ec2);
      if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
        upgrade();
      } else {
        if (!SSL_set_tlsext_host_name(ws->next_layer().native_handle(), url.host.c_str())) {
          // An address has no server name to send; verification below still checks it.
        }
        // Verifying the chain alone would accept a valid certificate of some other host; this
        // callback ties it to the host of the URL. It has to be in place before the handshake
        // starts.
        ws->next_layer().set_verify_callback(ssl::host_name_verification(url.host));
        ws->next_layer().async_handshake(ssl::stream_base::client, [&](beast::error_code ec3) {
          if (ec3) return finish(ec3);
          upgrade();
        });
      }
    });
  });
  const auto now = std::chrono::steady_clock::now();
  // Returns as soon as the chain has finished. A deadline already past becomes a zero wait and
  // ends as a timeout.
  ioc->run_for(deadline > now ? deadline - now : std::chrono::steady_clock::duration::zero());
  if (!outcome) {
    beast::error_code ignored;
    // Handlers still pending refer to locals of this function. They are cancelled and then run to
    // their end here, before those locals go away.
    resolver.cancel();
    beast::get_lowest_layer(*ws).socket().close(ignored);
    ioc->restart();
    ioc->run();
    return std::unexpected(WebSocketConnectError{"connection timed out", true});
  }
  if (*outcome) return std::unexpected(WebSocketConnectError{describe(*outcome), false});
  // run_for() ran out of work and left the context stopped; without a restart the run() on the
  // connection's thread would return at once.
  ioc->restart();
  auto connection = std::make_unique<Connection<Stream>>(std::move(ioc), std::move(tls), std::move(ws));
  connection->start();
  return connection;
}

}  // namespace

std::expected<std::unique_ptr<WebSocket>, WebSocketConnectError> WebSocket::connect(
    const std::string& url, const WebSocketOptions& options, std::chrono::steady_clock::time_point deadline) {
  auto parsed = parse_url(url);
  if (!parsed) return std::unexpected(WebSocketConnectError{parsed.error(), false});
  auto ioc = std::make_unique<asio::io_context>(1);
  if (!parsed->secure) return open<beast::tcp_stream>(*parsed, options, deadline, std::move(ioc), nullptr);
  auto tls = std::make_unique<ssl::context>(ssl::context::tls_client);
  beast::error_code ec;
  // A given CA file takes the place of the system's authorities; it is not added to them.
  if (options.ca_file.empty()) {
    tls->set_default_verify_paths(ec);
  } else {
    tls->load_verify_file(options.ca_file, ec);
  }
  if (ec) return std::unexpected(WebSocketConnectError{"TLS error: " + ec.message(), false});
  // OpenSSL does not verify the server's certificate in a client by default, so the handshake
  // would succeed even when the checks fail.
  tls->set_verify_mode(ssl::verify_peer);
  return open<beast::ssl_stream<beast::tcp_stream>>(*parsed, options, deadline, std::move(ioc), std::move(tls));
}

}  // namespace qh::platform
