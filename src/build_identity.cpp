/*
 * Describes the running program as a small JSON object built from compile-time constants, the
 * executable's path and the command-line flags. The functions that take args read only that list,
 * while get_build_identity feeds in the live command line.
 */
#include "build_identity.hpp"

#include <algorithm>

#include "build_config.hpp"
#include "core/utf8_path.hpp"
#include "platform/own_process.hpp"
#include "platform/shell.hpp"

namespace qh {

std::vector<std::string> process_arguments() { return platform::process_command_line(); }

ojson build_identity_for(const std::vector<std::string>& args) {
  ojson j = ojson::object();
  j["buildId"] = build::kBuildId;
  if (auto exe = platform::current_executable_path()) {
    j["executable"] = path_to_utf8(*exe);
  } else {
    j["executable"] = nullptr;
  }
  // Only a whole argument counts: "--resume-setup=1" gives false.
  j["resumeSetup"] = std::find(args.begin(), args.end(), "--resume-setup") != args.end();
  j["version"] = build::version();
  return j;
}

ojson get_build_identity() { return build_identity_for(process_arguments()); }

bool wants_build_info(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--build-info") != args.end();
}

// An indent of -1 puts the JSON on one line, so the added line feed ends the record.
std::string build_identity_line(const std::vector<std::string>& args) {
  // A path that is not valid UTF-8 is written with replacement characters rather than failing.
  return build_identity_for(args).dump(-1, ' ', false, ojson::error_handler_t::replace) + "\n";
}

}  // namespace qh
