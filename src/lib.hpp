#pragma once

namespace qh {

// Process entry: answers "--build-info" or starts the application through `run`.
int app_main(int argc, char** argv);

}  // namespace qh
