#include "platform/linux/page_probe.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/json.hpp"
#include "core/log.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/pipe_lines.hpp"

namespace qh::platform::linux_desktop {

namespace {

constexpr std::string_view kLogTarget = "platform::page_probe";

// One of the probe's pipes: the user's own, open to nobody else, reached without following links.
int open_private_pipe(const std::filesystem::path& path) {
  // Read and write, without waiting: the pipe never ends between two writers, and the open does
  // not wait for the other side.
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  struct stat info {};
  if (fd < 0 || fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode) || info.st_uid != geteuid() ||
      (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// The script that counts, and maybe clicks, the matching visible elements; the request's texts go
// in as JSON string literals.
std::string probe_script(const std::string& select, const std::string& text, bool click) {
  return "(() => {\n"
         "  const pattern = new RegExp(" +
         json(text).dump() +
         ");\n"
         "  const found = [...document.querySelectorAll(" +
         json(select).dump() +
         ")].filter((e) =>\n"
         "    (e.checkVisibility ? e.checkVisibility() : true) && pattern.test(e.textContent ?? ''));\n"
         "  const target = found.find((e) => !e.disabled);\n"
         "  if (" +
         (click ? "true" : "false") +
         " && target) target.click();\n"
         "  return { count: found.length, clicked: !!target };\n"
         "})()";
}

class PipePageProbe final : public PageProbe {
 public:
  PipePageProbe(Shell& shell, int requests, int answers)
      : shell_(shell), requests_(requests), answers_(std::make_shared<Answers>(answers)) {
    source_ = g_unix_fd_add(requests_, G_IO_IN, on_requests, this);
  }
  ~PipePageProbe() override {
    g_source_remove(source_);
    close(requests_);
  }

 private:
  // Written by the main thread only; closed with the last answer still under way.
  struct Answers {
    explicit Answers(int fd) : fd(fd) {}
    ~Answers() { close(fd); }
    void send(const json& answer) const {
      const std::string line = answer.dump() + "\n";
      // A reader that has stopped reading loses answers; the main loop never waits for it.
      if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        QH_WARN(kLogTarget, "A page probe answer was not written");
      }
    }
    int fd;
  };

  static gboolean on_requests(gint, GIOCondition, gpointer self) {
    static_cast<PipePageProbe*>(self)->read_requests();
    return G_SOURCE_CONTINUE;
  }

  void read_requests() {
    while (read_lines(requests_, pending_, [this](const std::string& line) { answer(line); }) > 0) {
    }
  }

  void answer(const std::string& line) {
    auto request = json_strict::parse(line);
    if (!request || !request->is_object() || !request->value("window", json()).is_string() ||
        !request->value("select", json()).is_string()) {
      return answers_->send({{"error", "a request names its window and selector"}});
    }
    const bool click = request->value("click", false);
    // The request's number, if it has one, comes back with its answer.
    const json id = (*request)["id"].is_number_unsigned() ? (*request)["id"] : json();
    const auto script =
        probe_script((*request)["select"].get<std::string>(), request->value("text", std::string()), click);
    evaluate_in_page(shell_, (*request)["window"].get<std::string>(), script,
                     [answers = answers_, click, id](Result<std::string> result) {
                       // Only the count and the click leave the program, whatever the page answered.
                       auto value = result ? json_strict::parse(*result) : Result<json>(Err(result.error()));
                       json out;
                       if (!value || !value->is_object() || !(*value)["count"].is_number_unsigned()) {
                         out["error"] = "the page did not answer";
                       } else {
                         out["count"] = (*value)["count"].get<std::uint64_t>();
                         if (click)
                           out["clicked"] = (*value)["clicked"].is_boolean() && (*value)["clicked"].get<bool>();
                       }
                       if (!id.is_null()) out["id"] = id;
                       answers->send(out);
                     });
  }

  Shell& shell_;
  int requests_;
  std::shared_ptr<Answers> answers_;
  guint source_ = 0;
  std::string pending_;
};

}  // namespace

std::unique_ptr<PageProbe> open_page_probe(Shell& shell, const std::string& folder) {
  const int requests = open_private_pipe(std::filesystem::path(folder) / "requests");
  const int answers = requests < 0 ? -1 : open_private_pipe(std::filesystem::path(folder) / "answers");
  if (answers < 0) {
    if (requests >= 0) close(requests);
    QH_WARN(kLogTarget, "No page probe: {} holds no private pipes \"requests\" and \"answers\" of this user", folder);
    return nullptr;
  }
  QH_INFO(kLogTarget, "The page probe answers the requests of {}", folder);
  return std::make_unique<PipePageProbe>(shell, requests, answers);
}

}  // namespace qh::platform::linux_desktop
