#include "build_identity.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "build_config.hpp"
#include "platform/shell.hpp"

namespace qh {

std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.emplace_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

ojson build_identity_for(const std::vector<std::string>& args) {
  ojson j = ojson::object();
  j["buildId"] = build::kBuildId;
  if (auto exe = platform::current_executable_path()) {
    j["executable"] = exe->string();
  } else {
    j["executable"] = nullptr;
  }
  j["resumeSetup"] = std::find(args.begin(), args.end(), "--resume-setup") != args.end();
  j["version"] = build::kVersion;
  return j;
}

ojson get_build_identity() { return build_identity_for(process_arguments()); }

bool wants_build_info(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--build-info") != args.end();
}

std::string build_identity_line(const std::vector<std::string>& args) {
  // A path that is not valid UTF-8 is written with replacement characters rather than failing.
  return build_identity_for(args).dump(-1, ' ', false, ojson::error_handler_t::replace) + "\n";
}

}  // namespace qh
