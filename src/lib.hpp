#pragma once

#include <string>
#include <vector>

namespace qh {

// Process entry: prints the build identity for "--build-info", otherwise starts the application.
int app_main(int argc, char** argv);

// Starts the application and runs its event loop until it exits; answers the exit status.
int run(const std::vector<std::string>& args);

}  // namespace qh
