// A stand-in for the language-model sidecar program: listens on 127.0.0.1 at the port given as its
// only argument and answers one request line per connection with one reply line.
//
// FAKE_SIDECAR_MODE holds comma-separated behaviours:
//   never-listen        never opens the port (ends after a minute)
//   listen-delay=<ms>   waits before listening
//   slow=<ms>           waits before each reply
//   crash-on-request    ends with exit code 7 on the first request, without answering
//   close-early         closes each request's connection without answering
//   bad-json            answers a line that is not JSON
//   ignore-shutdown     answers Shutdown but keeps running
// FAKE_SIDECAR_LOG names a file to which every request line received is appended; FAKE_SIDECAR_PID
// a file into which the program writes its process id.
// A model "loads" when the file exists in the models directory of the request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;

std::map<std::string, std::string> parse_mode() {
  std::map<std::string, std::string> mode;
  const char* text = std::getenv("FAKE_SIDECAR_MODE");
  std::string s = text ? text : "";
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    std::string item = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!item.empty()) {
      auto eq = item.find('=');
      mode[item.substr(0, eq)] = eq == std::string::npos ? "" : item.substr(eq + 1);
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return mode;
}

void pause_ms(const std::string& ms) { std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(ms))); }

std::string reply_for(const json& request, bool& loaded, bool& quit) {
  const std::string type = request.value("type", "");
  auto success = [](json data) { return json{{"status", "Success"}, {"data", std::move(data)}}.dump(); };
  auto error = [](const std::string& message) { return json{{"status", "Error"}, {"message", message}}.dump(); };
  if (type == "LoadModel") {
    auto path = std::filesystem::path(request.value("models_dir", "")) / request.value("filename", "");
    if (!std::filesystem::exists(path)) return error("Model file not found: " + request.value("filename", ""));
    loaded = true;
    return success(nullptr);
  }
  if (type == "UnloadModel") {
    loaded = false;
    return success(nullptr);
  }
  if (type == "Generate") {
    return success(
        {{"text", "echo " + request.value("prompt", "") + " / " + std::to_string(request.value("max_tokens", 0))}});
  }
  if (type == "GenerateMedicalNote") {
    if (!loaded) return error("No model loaded");
    return success({{"text", "Note (" + request.value("template_name", "") + "): " + request.value("transcript", "")}});
  }
  if (type == "IsLoaded") return success({{"loaded", loaded}});
  if (type == "Shutdown") {
    quit = true;
    return success(nullptr);
  }
  return error("Unknown request");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const int port = std::atoi(argv[1]);
  auto mode = parse_mode();
  if (const char* pid_path = std::getenv("FAKE_SIDECAR_PID")) std::ofstream(pid_path) << ::getpid();
  if (mode.contains("never-listen")) {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
  }
  if (mode.contains("listen-delay")) pause_ms(mode["listen-delay"]);

  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 16) != 0) return 3;

  const char* log_path = std::getenv("FAKE_SIDECAR_LOG");
  bool loaded = false;
  bool quit = false;
  while (!quit) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    std::string line;
    char c = 0;
    bool got_line = false;
    while (::read(fd, &c, 1) == 1) {
      if (c == '\n') {
        got_line = true;
        break;
      }
      line.push_back(c);
    }
    if (!got_line) {  // a readiness check: nothing sent
      ::close(fd);
      continue;
    }
    if (log_path) std::ofstream(log_path, std::ios::app) << line << '\n';
    if (mode.contains("crash-on-request")) std::_Exit(7);
    if (mode.contains("close-early")) {
      ::close(fd);
      continue;
    }
    if (mode.contains("slow")) pause_ms(mode["slow"]);
    std::string reply;
    if (mode.contains("bad-json")) {
      reply = "{not json";
    } else {
      auto request = json::parse(line, nullptr, false);
      reply = request.is_discarded() ? json{{"status", "Error"}, {"message", "Bad request"}}.dump()
                                     : reply_for(request, loaded, quit);
    }
    reply += "\n";
    (void)!::write(fd, reply.data(), reply.size());
    ::close(fd);
    if (quit && mode.contains("ignore-shutdown")) quit = false;
  }
  ::close(listener);
  return 0;
}
