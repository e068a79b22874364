// Runs the identity provider and web application double on its own, for the browser tests of the
// web UI. Prints one JSON line with the addresses and the CA file, then serves until stdin closes.
// Beside it runs a file store (the model store and the update manifest's host, `storeOrigin`),
// steered by lines on stdin:
//   put <name> <path>      serve the file at <path> as "/<name>"
//   stall <bytes>          answers stop after <bytes> until "release"
//   honest                 answers whole again
//   release                lets stalled answers go on (they end as cut connections)
// Each line is answered with "ok" on stdout once applied.
//
//   GET /securetoken/publicKeys          the signing certificates (key id "test-key")
//   GET /auth/desktop-signin?...         the sign-in page (redirects to the loopback callback)
//   POST /api/desktop/auth/exchange      code exchange with PKCE check -> {"customToken": ...}
//   the identity provider's account and token services (identity_double.hpp)
//   the web application's API of the pages (web_api_double.hpp)
//   the cloud database of the pages (database_double.hpp)
//   with --dictation: the cloud dictation services (dictation_double.hpp; the clip endpoint is
//   `dictateUrl`); without it the program finds no cloud dictation here
//   with --test-endpoints on (tests only: they sign anybody in and change answers):
//     GET /test/id-token?sub=<user>        an ID token for <user>, valid for an hour
//     POST /test/web-api-reply?...         replaces an answer of the web API (web_api_double.hpp)
//
// Options: --project <id> (default "qh-test-project"), --issuer-prefix <url> (default
// "https://issuer.test/"), --user <email>:<password>[:<uid>] (repeatable; for tests: a command line
// is visible to every user of the machine), --users-file <path> (accounts in the same form, one a
// line, from a pipe or a file only its owner can read), --min-version <version> (the web API's
// minimum version of the desktop application), --browser-user <uid> (whom the browser sign-in signs
// in; default "browser-user"), --serve <name>=<path> (repeatable: as "put"), --dictation on (serve
// the cloud dictation services too), --state <folder> (keep the signing key, the sessions and the
// cloud database there, a private folder, so that they outlive a restart), --test-endpoints on.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "database_double.hpp"
#include "dictation_double.hpp"
#include "file_store_double.hpp"
#include "https_double.hpp"
#include "identity_double.hpp"
#include "stand_in_state.hpp"
#include "test_pki.hpp"
#include "web_api_double.hpp"

namespace {

// The accounts of a users file: refused unless it is a pipe or a regular file only its owner can
// read and write, since it holds passwords.
std::vector<std::string> read_users_file(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw std::runtime_error("cannot read the users file " + path);
  if (S_ISREG(info.st_mode) && (info.st_mode & 077) != 0) {
    throw std::runtime_error("the users file " + path + " is readable by others; make it private (chmod 600)");
  }
  if (!S_ISREG(info.st_mode) && !S_ISFIFO(info.st_mode)) {
    throw std::runtime_error("the users file " + path + " is neither a file nor a pipe");
  }
  std::ifstream in(path);
  std::vector<std::string> users;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) users.push_back(line);
  }
  return users;
}

int run(int argc, char** argv);

int g_stop_pipe[2] = {-1, -1};
// Set by whichever way out comes first, an interrupt or the close of the input: that one alone
// removes the certificate folder and ends the process. Two removals at once each stop at the file
// the other took, and the first exit would cut the other short, leaving the folder behind.
std::atomic<bool> g_ending{false};

extern "C" void on_stop_signal(int signal) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(signal);
  [[maybe_unused]] const auto written = write(g_stop_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

int main(int argc, char** argv) {
  // Interrupts and termination requests are caught by a handler (not a blocked mask: libraries
  // start threads of their own before `main`, and any of them may be the one that receives the
  // signal); it passes them to a thread of their own through a pipe (see `run`). A shell starts
  // background commands with interrupts ignored; they are caught all the same.
  if (pipe2(g_stop_pipe, O_CLOEXEC) != 0) {
    std::cerr << "qh_session_double: cannot make the pipe for interrupts" << std::endl;
    return 1;
  }
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "qh_session_double: " << error.what() << std::endl;
    return 1;
  }
}

namespace {

int run(int argc, char** argv) {
  std::string project = "qh-test-project";
  std::string issuer_prefix = "https://issuer.test/";
  std::vector<std::string> users;
  std::string min_version;
  std::string browser_user = "browser-user";
  std::vector<std::pair<std::string, std::string>> served;
  bool with_dictation = false;
  bool test_endpoints = false;
  std::optional<std::filesystem::path> state;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    std::string value = argv[i + 1];
    if (flag == "--project") project = value;
    if (flag == "--issuer-prefix") issuer_prefix = value;
    if (flag == "--user") users.push_back(value);
    if (flag == "--min-version") min_version = value;
    if (flag == "--browser-user") browser_user = value;
    if (flag == "--dictation") with_dictation = value == "on";
    if (flag == "--test-endpoints") test_endpoints = value == "on";
    if (flag == "--state") state = value;
    if (flag == "--users-file") {
      for (auto& user : read_users_file(value)) users.push_back(std::move(user));
    }
    if (auto eq = value.find('='); flag == "--serve" && eq != std::string::npos) {
      served.emplace_back(value.substr(0, eq), value.substr(eq + 1));
    }
  }
  qh::doubles::TestCa ca;
  // Ctrl+C in the terminal (or a stop of the starting script) ends the double as the close of its
  // input does, without leaving its certificate folder and private keys behind.
  std::thread([folder = ca.directory()] {
    unsigned char signal = 0;
    for (ssize_t n = 0; (n = read(g_stop_pipe[0], &signal, 1)) != 1;) {
      if (n == 0 || errno != EINTR) return;
    }
    // The input closed first: the main thread is ending and removes the folder itself.
    if (g_ending.exchange(true)) return;
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    std::_Exit(128 + signal);
  }).detach();
  qh::doubles::HttpsDouble server(ca);
  if (state) qh::doubles::make_private_folder(*state);
  const qh::doubles::TokenSigner signer =
      state ? qh::doubles::TokenSigner("test-key", *state / "identity-signing-key.pem")
            : qh::doubles::TokenSigner("test-key");
  server.set_public_keys({{signer.kid(), signer.certificate_pem()}});
  qh::doubles::IdentityDouble identity(server, signer, project, issuer_prefix);
  if (state) identity.keep_sessions_in(*state / "identity-sessions.json");
  identity.add_custom_token("custom-token-from-double", browser_user);
  // The web API and the database take only ID tokens this provider signed and that have not expired.
  const auto token_user = [&signer](const std::string& token) {
    auto claims = signer.verify(token);
    return claims && (*claims)["sub"].is_string() ? (*claims)["sub"].get<std::string>() : std::string();
  };
  qh::doubles::WebApiDouble web_api(server, token_user);
  qh::doubles::DatabaseDouble database(server, token_user,
                                       state ? std::optional(*state / "cloud-database.json") : std::nullopt);
  if (test_endpoints) {
    identity.serve_test_tokens(server);
    web_api.serve_test_replies(server);
  }
  if (!min_version.empty()) web_api.set_min_version(min_version);
  for (const auto& spec : users) {
    auto first = spec.find(':');
    auto second = spec.find(':', first + 1);
    if (first == std::string::npos) continue;
    identity.add_user(spec.substr(0, first), spec.substr(first + 1, second - first - 1),
                      second == std::string::npos ? "" : spec.substr(second + 1));
  }
  std::optional<qh::doubles::DictationDouble> dictation;
  if (with_dictation) dictation.emplace(server, ca);
  qh::doubles::FileStoreDouble store(ca);
  const auto put_file = [&store](const std::string& name, const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    store.put(name, std::string(std::istreambuf_iterator<char>(in), {}));
  };
  for (const auto& [name, path] : served) put_file(name, path);
  qh::json info = {{"origin", server.origin()},
                   {"storeOrigin", store.origin()},
                   {"dictateUrl", dictation ? qh::json(dictation->dictate_url()) : qh::json(nullptr)},
                   {"publicKeysUrl", server.public_keys_url()},
                   {"caFile", ca.ca_file()},
                   {"projectId", project},
                   {"issuerPrefix", issuer_prefix}};
  std::cout << info.dump() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    if (verb == "put") {
      std::string name, path;
      words >> name >> path;
      put_file(name, path);
    } else if (verb == "stall") {
      std::uint64_t bytes = 0;
      words >> bytes;
      store.set_behaviour({qh::doubles::StoreMode::Stall, bytes});
    } else if (verb == "honest") {
      store.set_behaviour({});
    } else if (verb == "release") {
      store.release_stalled();
    }
    std::cout << "ok" << std::endl;
  }
  // An interrupt came first: its thread removes the folder and ends the process.
  if (g_ending.exchange(true)) {
    for (;;) pause();
  }
  return 0;
}

}  // namespace
