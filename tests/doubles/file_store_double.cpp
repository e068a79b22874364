/*
 * Serves named byte strings over TLS on a loopback port, with one thread and one request per
 * connection. The acceptor thread hands each socket to a worker, which does the handshake, reads
 * the request head and lets respond() build the answer from the stored files, the Range header and
 * the current behaviour. Files, behaviour, recorded ranges and the worker list are shared with the
 * test thread under mutex_, while answers are sent from copies, outside the lock. Cut and stalled
 * answers also end without a TLS close notice.
 */
#include "file_store_double.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <stdexcept>

#include <boost/asio.hpp>

#include "platform/loopback_sockets.hpp"

namespace qh::doubles {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct FileStoreDouble::Impl {
  SSL_CTX* ctx = nullptr;
  asio::io_context ioc;
  tcp::acceptor listener{ioc};
  ~Impl() {
    if (ctx) SSL_CTX_free(ctx);
  }
};

namespace {

bool send_all(SSL* ssl, std::string_view data) {
  // The data goes out in chunks of at most 16384 bytes, which also keeps the length within an int:
  // 40000 bytes are offered as 16384, 16384 and 7232.
  while (!data.empty()) {
    const int n = SSL_write(ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 16 * 1024)));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The request head (up to the blank line), or "" when the peer sent none.
std::string read_head(SSL* ssl) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 64 * 1024) {
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) return {};
    head.append(buffer, static_cast<std::size_t>(n));
  }
  return head;
}

std::string header_value(const std::string& head, std::string_view name) {
  // The search starts at the end of the request line. Only the key is lowered, so callers pass
  // `name` in lower case: "range" finds "Range: bytes=5-" and yields "bytes=5-". A missing header
  // and a blank one both give "".
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    const std::size_t start = pos + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string line = head.substr(start, end - start);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string key = line.substr(0, colon);
      std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
      if (key == name) {
        const auto first = line.find_first_not_of(' ', colon + 1);
        return first == std::string::npos ? std::string() : line.substr(first);
      }
    }
    pos = end;
  }
  return {};
}

std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 404:
      return "Not Found";
    case 416:
      return "Range Not Satisfiable";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

FileStoreDouble::FileStoreDouble(const TestCa& ca) : impl_(std::make_unique<Impl>()) {
  impl_->ctx = SSL_CTX_new(TLS_server_method());
  if (!impl_->ctx || SSL_CTX_use_certificate_file(impl_->ctx, ca.cert_file().c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(impl_->ctx, ca.key_file().c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("file store double: the TLS set-up failed");
  }
  boost::system::error_code ec;
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  impl_->listener.open(loopback.protocol(), ec);
  if (!ec) impl_->listener.bind(loopback, ec);
  if (!ec) impl_->listener.listen(16, ec);
  if (ec) {
    throw std::runtime_error("file store double: cannot listen");
  }
  port_ = impl_->listener.local_endpoint().port();
  acceptor_ = std::thread([this] {
    while (true) {
      tcp::socket connection(impl_->ioc);
      boost::system::error_code accepted;
      impl_->listener.accept(connection, accepted);
      // The flag is tested before the accept result because the destructor's wake-up connection
      // arrives as a successful accept.
      if (stopping_) return;
      if (accepted) continue;
      std::lock_guard lock(mutex_);
      // The connection is closed when its worker is done with it.
      workers_.emplace_back(
          [this, connection = std::move(connection)]() mutable { serve(connection.native_handle()); });
    }
  });
}

FileStoreDouble::~FileStoreDouble() {
  stopping_ = true;
  released_.notify_all();
  {
    // A connection of the double's own wakes the accept, which then sees that the double stops.
    boost::system::error_code ignored;
    tcp::socket wake(impl_->ioc);
    wake.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port_)), ignored);
    acceptor_.join();
  }
  // No worker can be added once the acceptor is joined. The threads are joined outside the lock,
  // since workers need mutex_ to read the behaviour and to leave a stall.
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
}

std::string FileStoreDouble::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

void FileStoreDouble::put(const std::string& name, std::string content) {
  std::lock_guard lock(mutex_);
  files_[name] = std::move(content);
}

void FileStoreDouble::set_behaviour(StoreBehaviour behaviour) {
  std::lock_guard lock(mutex_);
  behaviour_ = behaviour;
  // A release given for an earlier stall must not let the next one through.
  stalled_released_ = false;
}

void FileStoreDouble::release_stalled() {
  std::lock_guard lock(mutex_);
  stalled_released_ = true;
  released_.notify_all();
}

std::vector<std::string> FileStoreDouble::ranges() const {
  std::lock_guard lock(mutex_);
  return ranges_;
}

int FileStoreDouble::requests() const {
  std::lock_guard lock(mutex_);
  // respond() records one entry per request, with "" for no Range header, so the length is the
  // request count.
  return static_cast<int>(ranges_.size());
}

void FileStoreDouble::serve(std::intptr_t socket) {
  (void)platform::loopback::sockets::set_read_timeout(socket, std::chrono::seconds(5));
  SSL* ssl = SSL_new(impl_->ctx);
  // OpenSSL takes a Winsock SOCKET as an int as well.
  SSL_set_fd(ssl, static_cast<int>(socket));
  bool orderly = false;
  if (SSL_accept(ssl) == 1) {
    const std::string head = read_head(ssl);
    if (!head.empty()) orderly = respond(ssl, head);
  }
  // The close notice tells the client that the body is complete, which matters when no length was
  // announced. SSL_free leaves the socket open; the worker's lambda owns and closes it.
  if (orderly) SSL_shutdown(ssl);
  SSL_free(ssl);
}

bool FileStoreDouble::respond(SSL* ssl, const std::string& head) {
  const auto first_space = head.find(' ');
  const auto second_space = head.find(' ', first_space + 1);
  std::string path = head.substr(first_space + 1, second_space - first_space - 1);
  const std::string range = header_value(head, "range");
  std::optional<std::string> file;
  StoreBehaviour behaviour;
  {
    // The file is copied under the lock, so a slow or stalled answer neither blocks put() nor
    // changes with it.
    std::lock_guard lock(mutex_);
    ranges_.push_back(range);
    behaviour = behaviour_;
    if (auto it = files_.find(path.substr(1)); it != files_.end()) file = it->second;
  }
  auto reply_status = [&](int status, const std::string& extra) {
    return send_all(ssl, "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n" + extra +
                             "Content-Length: 0\r\nConnection: close\r\n\r\n");
  };
  // An unknown name gives 404 in each mode, including Status.
  if (!file) return reply_status(404, "");
  const std::string size = std::to_string(file->size());
  if (behaviour.mode == StoreMode::Status) {
    return reply_status(behaviour.status, behaviour.status == 416 ? "Content-Range: bytes */" + size + "\r\n" : "");
  }

  std::uint64_t offset = 0;
  if (!range.empty() && behaviour.mode != StoreMode::IgnoreRange) {
    // Only the open form "bytes=N-" is understood; "bytes=0-5" and "bytes=-5" get 400. For a
    // 10-byte file "bytes=4-" yields offset 4, "Content-Range: bytes 4-9/10" and a length of 6,
    // while "bytes=10-" is past the end and gets 416.
    if (!range.starts_with("bytes=") || !range.ends_with("-")) return reply_status(400, "");
    std::from_chars(range.data() + 6, range.data() + range.size() - 1, offset);
    if (offset >= file->size()) return reply_status(416, "Content-Range: bytes */" + size + "\r\n");
  }
  const std::string body = file->substr(offset);
  std::string response = offset > 0 ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(offset) +
                                          "-" + std::to_string(file->size() - 1) + "/" + size + "\r\n"
                                    : "HTTP/1.1 200 OK\r\n";
  if (behaviour.mode != StoreMode::NoLength) response += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  response += "Content-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
  if (!send_all(ssl, response)) return false;

  if (behaviour.mode == StoreMode::Cut || behaviour.mode == StoreMode::Stall) {
    // Counted from the offset, not from the start of the file, and capped at the body: with offset
    // 4 and cut_after 3, bytes 4 to 6 are sent.
    const auto sent = std::min<std::uint64_t>(behaviour.cut_after, body.size());
    if (!send_all(ssl, std::string_view(body).substr(0, sent))) return false;
    if (behaviour.mode == StoreMode::Stall) {
      std::unique_lock lock(mutex_);
      // The predicate keeps a release that came before the wait from being missed. Waiting gives
      // mutex_ up, so other requests go on.
      released_.wait(lock, [&] { return stalled_released_ || stopping_.load(); });
    }
    return false;  // the connection ends without the rest
  }
  // In pieces, so that the client reports progress more than once.
  std::string_view rest(body);
  while (!rest.empty()) {
    const auto piece = rest.substr(0, 64 * 1024);
    if (!send_all(ssl, piece)) return false;
    rest.remove_prefix(piece.size());
  }
  return true;
}

}  // namespace qh::doubles
