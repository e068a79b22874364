#pragma once
// The page bridge's launch codes as a started browser's page uses them: the code in an address
// made by HeadlessBridge::launch_url, and its exchange for the secret (POST "/launch").

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <string>

namespace qh::test {

struct LaunchAnswer {
  int status = 0;
  std::string body;
  std::string cookie;  // a Set-Cookie header, which the bridge never sends
};

// The launch code in the fragment of `address`; empty when it has none.
inline std::string launch_code_of(const std::string& address) {
  const auto at = address.find("#launch=");
  return at == std::string::npos ? std::string() : address.substr(at + 8);
}

// Sends `body` to the bridge's "/launch" with the given Origin header (none when empty).
inline LaunchAnswer post_launch(std::uint16_t port, const std::string& body, const std::string& origin,
                                boost::beast::http::verb method = boost::beast::http::verb::post) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  namespace asio = boost::asio;
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req{method, "/launch", 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  if (!origin.empty()) req.set(http::field::origin, origin);
  req.body() = body;
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  return LaunchAnswer{static_cast<int>(res.result_int()), res.body(), std::string(res[http::field::set_cookie])};
}

}  // namespace qh::test
