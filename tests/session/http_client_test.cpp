/*
 * Runs the HTTP client against servers on the same machine to check how it words a status, which
 * authority it accepts and what a late answer may still do. HeldServer hands the test a function
 * for each answer, so the test decides when a transfer ends. The last test uses that to let the
 * runtime go first and the answer come afterwards, then sends a second request to be sure the
 * first has been dealt with.
 */
#include "core/http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio.hpp>

#include "core/runtime.hpp"
#include "https_double.hpp"
#include "test_pki.hpp"

namespace qh::http {
namespace {

TEST(HttpStatusText, StandardPhraseOrUnknown) {
  // A code without a standard phrase keeps its number, as 299 and 599 do here.
  const std::pair<long, const char*> cases[] = {{200, "200 OK"},
                                                {401, "401 Unauthorized"},
                                                {404, "404 Not Found"},
                                                {503, "503 Service Unavailable"},
                                                {299, "299 <unknown status code>"},
                                                {599, "599 <unknown status code>"}};
  for (const auto& [code, text] : cases) EXPECT_EQ(status_text(code), text);
}

TEST(HttpClient, TrustsOnlyTheGivenAuthority) {
  doubles::TestCa ca;
  doubles::HttpsDouble server(ca);
  server.set_public_keys({{"k", "v"}});

  auto trusted = Client::create({.timeout = std::chrono::seconds(10), .ca_file = ca.ca_file()});
  ASSERT_TRUE(trusted);
  auto ok = trusted->send({.url = server.public_keys_url()});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, R"({"k":"v"})");

  doubles::TestCa other;  // a different authority does not vouch for the server
  auto strict = Client::create({.timeout = std::chrono::seconds(10), .ca_file = other.ca_file()});
  auto refused = strict->send({.url = server.public_keys_url()});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("error sending request for url (" + server.public_keys_url() + "): "));

  EXPECT_FALSE(Client::create({.ca_file = ca.directory() + "/missing.pem"}));
  // This client has just completed a request, so the failure comes from the file URL and not from
  // its authority file.
  auto file_url = trusted->send({.url = "file:///etc/passwd"});
  EXPECT_FALSE(file_url);
}

// A loopback HTTP server that reads each request and answers it only when told to.
class HeldServer {
 public:
  HeldServer() {
    boost::system::error_code ec;
    // Port 0 asks the system for a free port, which is read back into port_ below; after a failure
    // port_ stays 0 and the test is marked failed.
    const tcp::endpoint loopback(boost::asio::ip::address_v4::loopback(), 0);
    listener_.open(loopback.protocol(), ec);
    if (!ec) listener_.bind(loopback, ec);
    if (!ec) listener_.listen(4, ec);
    if (ec) ADD_FAILURE() << "cannot listen on loopback: " << ec.message();
    if (!ec) port_ = listener_.local_endpoint(ec).port();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/held"; }

  // Accepts one connection and reads its request; the returned function answers it.
  std::function<void()> take_request() {
    // Shared because std::function needs a copyable callable and a socket can only be moved; the
    // copy in the returned function also keeps the connection open.
    auto peer = std::make_shared<tcp::socket>(ioc_);
    boost::system::error_code ec;
    listener_.accept(*peer, ec);
    std::string request;
    char buffer[1024];
    // Reads up to the blank line that ends the header; a request body would not be waited for.
    while (!ec && request.find("\r\n\r\n") == std::string::npos) {
      const auto n = peer->read_some(boost::asio::buffer(buffer), ec);
      request.append(buffer, n);
    }
    return [peer] {
      // Content-Length 2 matches the body ok, and the connection is closed after it, so a second
      // request needs another take_request.
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      boost::system::error_code ignored;
      boost::asio::write(*peer, boost::asio::buffer(answer), ignored);
      peer->close(ignored);
    };
  }

 private:
  using tcp = boost::asio::ip::tcp;
  // Declared before listener_, which is built from it. It is never run, because the calls made
  // here are blocking ones.
  boost::asio::io_context ioc_;
  tcp::acceptor listener_{ioc_};
  unsigned short port_ = 0;
};

TEST(HttpClient, TransferEndingAfterItsRuntimeIsGoneResumesNothing) {
  HeldServer server;
  auto client = Client::create({.timeout = std::chrono::seconds(30)});
  ASSERT_TRUE(client);
  std::atomic<bool> resumed = false;
  std::function<void()> answer;
  {
    rt::Runtime runtime(1, 1);
    runtime.co_spawn([&]() -> asio::awaitable<void> {
      auto sending = client->async_send({.url = server.url()});
      (void)co_await std::move(sending);
      resumed = true;
    });
    // Blocks until the request header has arrived, so the transfer has really started when the
    // block ends.
    answer = server.take_request();
  }  // the runtime ends with the request in flight
  answer();
  // A second request through a live runtime: once it is answered, the transfer thread has also
  // finished the first (its answer was complete before the second was sent).
  rt::Runtime runtime(1, 1);
  std::promise<Result<Response>> second;
  runtime.co_spawn([&]() -> asio::awaitable<void> {
    auto sending = client->async_send({.url = server.url()});
    second.set_value(co_await std::move(sending));
  });
  server.take_request()();
  auto got = second.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto response = got.get();
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->body, "ok");
  EXPECT_FALSE(resumed);
}

}  // namespace
}  // namespace qh::http
