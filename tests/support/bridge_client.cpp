/*
 * Lets test threads talk to the bridge while one I/O thread does the socket work. The constructor
 * connects and shakes hands synchronously, then starts that thread with a read already queued.
 * Sending posts a message to the I/O thread; the read loop files replies by id and events in
 * arrival order, then wakes the waiting callers. The outbox belongs to the I/O thread and has no
 * lock, while answers, events, the id counter and the closed flag are guarded by the mutex.
 */
#include "support/bridge_client.hpp"

#include <deque>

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

// The stream is used from one thread only, the client's I/O thread: its reads and writes are
// asynchronous operations on its context, and a write asked from any other thread is posted there.
struct BridgeClient::Impl {
  asio::io_context ioc;
  // Keeps run() going when no operation is pending, as after the read loop has stopped; the
  // destructor must reset it or the join would never return.
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  websocket::stream<tcp::socket> ws{ioc};
  beast::flat_buffer buffer;
  // Messages waiting to be written, the first one being written.
  std::deque<std::string> outbox;
  // The connection ends once the messages asked before the end have been written.
  bool ending = false;

  // Closing the socket makes a pending read fail, which ends the read loop. Errors are dropped
  // because the peer may already be gone.
  void end_connection() {
    beast::error_code ec;
    ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws.next_layer().close(ec);
  }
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
  read_next();
  reader_ = std::thread([this] { impl_->ioc.run(); });
}

BridgeClient::~BridgeClient() {
  if (connected_) {
    // Runs after the sends posted before it, so their messages are already in the outbox unless
    // written. If some remain, write_next closes the connection after the last one.
    asio::post(impl_->ioc, [impl = impl_.get()] {
      impl->ending = true;
      if (impl->outbox.empty()) impl->end_connection();
    });
    impl_->work.reset();
  }
  if (reader_.joinable()) reader_.join();
}

void BridgeClient::read_next() {
  impl_->ws.async_read(impl_->buffer, [this](beast::error_code ec, std::size_t) {
    if (ec) {
      std::lock_guard lock(mutex_);
      closed_ = true;
      cv_.notify_all();
      return;
    }
    json message = json::parse(beast::buffers_to_string(impl_->buffer.data()), nullptr, false);
    // async_read appends to the buffer, so an unconsumed message would run together with the next.
    impl_->buffer.consume(impl_->buffer.size());
    if (!message.is_discarded()) {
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
    read_next();
  });
}

void BridgeClient::write_next() {
  // The asio buffer only points at the string, so the message must stay at the front of the outbox
  // until the write completes.
  impl_->ws.async_write(asio::buffer(impl_->outbox.front()), [this](beast::error_code ec, std::size_t) {
    impl_->outbox.pop_front();
    if (ec) impl_->outbox.clear();
    if (!impl_->outbox.empty()) {
      write_next();
    } else if (impl_->ending) {
      impl_->end_connection();
    }
  });
}

void BridgeClient::send_raw(const std::string& text) {
  if (!connected_) return;
  asio::post(impl_->ioc, [this, text] {
    impl_->outbox.push_back(text);
    // A stream allows one async_write at a time. Size 1 means none was running, so one starts
    // here; at 2 or more the running write's handler carries on.
    if (impl_->outbox.size() == 1) write_next();
  });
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
  // A closed connection ends the wait early, but a reply filed before the close still counts,
  // hence the second look.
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
  // Counts from the last clear_events, so events that arrived before this call count too.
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
