/*
 * Plays the user's browser in a sign-in: it fetches a page over HTTPS and carries its redirect to
 * a listener on a loopback port. Each opened URL gets its own thread, which sends the callback as
 * raw HTTP according to the chosen behaviour. The replies gather under the mutex, and
 * wait_for_replies sleeps until the count of running visits is zero.
 */
#include "fake_browser.hpp"

#include <cstring>

#include "core/http_client.hpp"
#include "platform/loopback_tcp.hpp"

namespace qh::doubles {

// Reads until the peer closes, a read fails or the time is up. No connection or no bytes leaves
// the reply marked as not answered.
PageReply send_raw_request(std::uint16_t port, const std::string& request, std::chrono::seconds timeout) {
  PageReply reply;
  auto connection = platform::loopback::TcpStream::connect(port);
  if (!connection) return reply;
  // The reply is read however much of the request went out, as a browser's torn request would be.
  (void)connection->write_all(request);
  std::string raw;
  char buffer[4096];
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // The timeout covers the whole reply: each read gets only the time that is left, so a slow
    // trickle cannot extend it.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !connection->set_read_timeout(left)) break;
    auto n = connection->read(buffer, sizeof buffer);
    if (!n || *n == 0) break;
    raw.append(buffer, *n);
  }
  if (raw.empty()) return reply;
  reply.answered = true;
  auto line_end = raw.find("\r\n");
  reply.status_line = raw.substr(0, line_end);
  auto head_end = raw.find("\r\n\r\n");
  if (head_end != std::string::npos) {
    // For "HTTP/1.1 200 OK", one header "A: b" and the body "hi", line_end is 15 and head_end 21,
    // so the headers are the 4 characters from 17 and the body starts at 25.
    reply.headers = raw.substr(line_end + 2, head_end - line_end - 2);
    reply.body = raw.substr(head_end + 4);
  }
  return reply;
}

std::string browser_get_request(const std::string& target, std::uint16_t port) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nUser-Agent: quillharbor-fake-browser\r\nAccept: text/html\r\n\r\n";
}

FakeBrowser::FakeBrowser(std::string ca_file) : ca_file_(std::move(ca_file)) {}

FakeBrowser::~FakeBrowser() {
  // Joined without the mutex, which a visit needs in order to finish.
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

void FakeBrowser::open(const std::string& url) {
  std::lock_guard lock(mutex_);
  urls_.push_back(url);
  // Counted before the thread starts, so a waiter cannot see zero while this visit is still to
  // come.
  ++running_;
  threads_.emplace_back([this, url] { visit(url); });
}

std::vector<std::string> FakeBrowser::opened_urls() const {
  std::lock_guard lock(mutex_);
  return urls_;
}

std::vector<PageReply> FakeBrowser::wait_for_replies(std::chrono::seconds timeout) {
  std::unique_lock lock(mutex_);
  // On a timeout the replies so far are returned, with no sign that visits are still running.
  changed_.wait_for(lock, timeout, [&] { return running_ == 0; });
  return replies_;
}

void FakeBrowser::visit(std::string url) {
  // Each return below goes through this, or the count would never reach zero. Replies and count
  // change under one lock, so a waiter that sees zero has all the replies.
  auto finish = [&](std::vector<PageReply> replies) {
    std::lock_guard lock(mutex_);
    for (auto& r : replies) replies_.push_back(std::move(r));
    --running_;
    changed_.notify_all();
  };
  auto client = http::Client::create({.timeout = std::chrono::seconds(10), .ca_file = ca_file_});
  if (!client) return finish({});
  auto page = client->send({.method = "GET", .url = url});
  if (!page || page->status != 302 || behaviour_ == Behaviour::OpenOnly) return finish({});
  std::string location;
  for (const auto& [name, value] : page->headers) {
    if (name == "location") location = value;
  }
  // Location: http://127.0.0.1:<port>/callback?...
  const std::string prefix = "http://127.0.0.1:";
  if (location.rfind(prefix, 0) != 0) return finish({});
  auto slash = location.find('/', prefix.size());
  auto port = static_cast<std::uint16_t>(std::stoi(location.substr(prefix.size(), slash - prefix.size())));
  std::string target = location.substr(slash);

  if (probe_) probe_(port, target);
  std::vector<PageReply> replies;
  if (behaviour_ == Behaviour::WrongStateThenFollow) {
    auto state_at = target.find("state=");
    // Cuts the target at "state=", so parameters after it are dropped too. The forged request goes
    // first, and the real one must still find the listener waiting.
    std::string forged = target.substr(0, state_at) + "state=forged-state-value";
    replies.push_back(send_raw_request(port, browser_get_request(forged, port)));
  }
  replies.push_back(send_raw_request(port, browser_get_request(target, port)));
  if (behaviour_ == Behaviour::FollowTwice) {
    // A shorter wait, as the listener may be gone by now; an unanswered second try is recorded as
    // well.
    replies.push_back(send_raw_request(port, browser_get_request(target, port), std::chrono::seconds(3)));
  }
  finish(std::move(replies));
}

}  // namespace qh::doubles
