#include "core/http_client.hpp"

#include <gtest/gtest.h>

#include "https_double.hpp"
#include "test_pki.hpp"

namespace qh::http {
namespace {

TEST(HttpStatusText, StandardPhraseOrUnknown) {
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
  auto file_url = trusted->send({.url = "file:///etc/passwd"});
  EXPECT_FALSE(file_url);
}

}  // namespace
}  // namespace qh::http
