#include "support/bridge_client.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "support/wait_until.hpp"

namespace qh::test {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct BridgeClient::Impl {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  std::mutex write_mutex;
};

BridgeClient::BridgeClient(std::uint16_t port, const std::string& secret, const std::string& label)
    : impl_(std::make_unique<Impl>()) {
  beast::error_code ec;
  impl_->ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (!ec) {
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    impl_->ws.set_option(websocket::stream_base::decorator(
        [&](websocket::request_type& req) { req.set(beast::http::field::origin, origin); }));
    impl_->ws.handshake("127.0.0.1:" + std::to_string(port), "/bridge?window=" + label + "&secret=" + secret, ec);
  }
  if (ec) {
    connect_error_ = ec.message();
    return;
  }
  connected_ = true;
  reader_ = std::thread([this] { read_loop(); });
}

BridgeClient::~BridgeClient() {
  if (connected_) {
    // The shutdown wakes the reader; the socket is closed only once the reader is gone.
    std::lock_guard lock(impl_->write_mutex);
    beast::error_code ec;
    impl_->ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  }
  if (reader_.joinable()) reader_.join();
  if (connected_) {
    beast::error_code ec;
    impl_->ws.next_layer().close(ec);
  }
}

void BridgeClient::read_loop() {
  while (true) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    impl_->ws.read(buffer, ec);
    if (ec) break;
    json message = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
    if (message.is_discarded()) continue;
    std::lock_guard lock(mutex_);
    if (message.value("type", "") == "reply") {
      const bool ok = message.value("ok", false);
      answers_[message.value("id", std::uint64_t{0})] =
          PageAnswer{ok, ok ? message.value("value", json(nullptr)) : message.value("error", json(nullptr)), false};
    } else if (message.value("type", "") == "event") {
      events_.emplace_back(message.value("event", ""), message.value("payload", json(nullptr)));
    }
    cv_.notify_all();
  }
  std::lock_guard lock(mutex_);
  closed_ = true;
  cv_.notify_all();
}

void BridgeClient::send_raw(const std::string& text) {
  std::lock_guard lock(impl_->write_mutex);
  beast::error_code ec;
  impl_->ws.write(asio::buffer(text), ec);
}

std::uint64_t BridgeClient::send_invoke(const std::string& command, const json& args) {
  std::uint64_t id;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
  }
  send_raw(json{{"type", "invoke"}, {"id", id}, {"cmd", command}, {"args", args}}.dump());
  return id;
}

PageAnswer BridgeClient::await_answer(std::uint64_t id, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, patience(timeout), [&] { return answers_.count(id) || closed_; }) || !answers_.count(id)) {
    return PageAnswer{false, json("no answer"), true};
  }
  return answers_[id];
}

PageAnswer BridgeClient::invoke(const std::string& command, const json& args, std::chrono::milliseconds timeout) {
  return await_answer(send_invoke(command, args), timeout);
}

std::vector<json> BridgeClient::events(const std::string& name) const {
  std::lock_guard lock(mutex_);
  std::vector<json> out;
  for (const auto& [event, payload] : events_) {
    if (event == name) out.push_back(payload);
  }
  return out;
}

bool BridgeClient::wait_for_event(const std::string& name, std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, patience(timeout), [&] {
    std::size_t n = 0;
    for (const auto& e : events_) n += e.first == name;
    return n >= count;
  });
}

void BridgeClient::clear_events() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

}  // namespace qh::test
