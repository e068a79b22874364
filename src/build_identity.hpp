#pragma once

#include <string>
#include <vector>

#include "core/json.hpp"

namespace qh {

// The process's command line as the operating system holds it, program path first.
std::vector<std::string> process_arguments();

// {"buildId", "executable", "resumeSetup", "version"}: computed afresh from the live command line;
// `executable` is null when the path of the running executable cannot be determined.
ojson get_build_identity();
ojson build_identity_for(const std::vector<std::string>& args);

// True when an argument is exactly "--build-info" (case-sensitive, whole argument).
bool wants_build_info(const std::vector<std::string>& args);

// Compact JSON text of the build identity followed by one line feed.
std::string build_identity_line(const std::vector<std::string>& args);

}  // namespace qh
