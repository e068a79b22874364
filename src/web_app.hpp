#pragma once
// How this program reaches the web application: one origin for browser sign-in and the code
// exchange, the cloud dictation API, the pages' requests and their content security policy (the
// build setting QH_WEB_APP_ORIGIN). A run against a local stand-in keeps that origin and sends its
// connections to a loopback address instead: QUILLHARBOR_WEB_APP_ADDRESS "127.0.0.1:<port>" (only
// a loopback address is taken), with the stand-in's certificate authority in
// QUILLHARBOR_WEB_APP_CA_FILE.
#include <string>
#include <vector>

namespace qh::web_app {

struct Route {
  std::string origin;                   // "https://host[:port]", no trailing slash
  std::string ca_file;                  // empty: the system's authorities
  std::vector<std::string> connect_to;  // "host:port:address:port" entries for the HTTP client
};

// The build's origin, and the stand-in's address when the environment names one.
Route route();

}  // namespace qh::web_app
