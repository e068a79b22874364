#include "file_store_double.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <stdexcept>

namespace qh::doubles {

struct FileStoreDouble::Impl {
  SSL_CTX* ctx = nullptr;
  int listener = -1;
  ~Impl() {
    if (listener >= 0) ::close(listener);
    if (ctx) SSL_CTX_free(ctx);
  }
};

namespace {

bool send_all(SSL* ssl, std::string_view data) {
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
  impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (impl_->listener < 0 || ::bind(impl_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(impl_->listener, 16) != 0 ||
      ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("file store double: cannot listen");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] {
    while (!stopping_) {
      pollfd p{impl_->listener, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int fd = ::accept4(impl_->listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

FileStoreDouble::~FileStoreDouble() {
  stopping_ = true;
  released_.notify_all();
  acceptor_.join();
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
  return static_cast<int>(ranges_.size());
}

void FileStoreDouble::serve(int fd) {
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  SSL* ssl = SSL_new(impl_->ctx);
  SSL_set_fd(ssl, fd);
  bool orderly = false;
  if (SSL_accept(ssl) == 1) {
    const std::string head = read_head(ssl);
    if (!head.empty()) orderly = respond(ssl, head);
  }
  if (orderly) SSL_shutdown(ssl);
  SSL_free(ssl);
  ::close(fd);
}

bool FileStoreDouble::respond(SSL* ssl, const std::string& head) {
  const auto first_space = head.find(' ');
  const auto second_space = head.find(' ', first_space + 1);
  std::string path = head.substr(first_space + 1, second_space - first_space - 1);
  const std::string range = header_value(head, "range");
  std::optional<std::string> file;
  StoreBehaviour behaviour;
  {
    std::lock_guard lock(mutex_);
    ranges_.push_back(range);
    behaviour = behaviour_;
    if (auto it = files_.find(path.substr(1)); it != files_.end()) file = it->second;
  }
  auto reply_status = [&](int status, const std::string& extra) {
    return send_all(ssl, "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n" + extra +
                             "Content-Length: 0\r\nConnection: close\r\n\r\n");
  };
  if (!file) return reply_status(404, "");
  const std::string size = std::to_string(file->size());
  if (behaviour.mode == StoreMode::Status) {
    return reply_status(behaviour.status, behaviour.status == 416 ? "Content-Range: bytes */" + size + "\r\n" : "");
  }

  std::uint64_t offset = 0;
  if (!range.empty() && behaviour.mode != StoreMode::IgnoreRange) {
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
    const auto sent = std::min<std::uint64_t>(behaviour.cut_after, body.size());
    if (!send_all(ssl, std::string_view(body).substr(0, sent))) return false;
    if (behaviour.mode == StoreMode::Stall) {
      std::unique_lock lock(mutex_);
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
