// A child for the process tests:
//   child_helper exit N            ends with exit code N
//   child_helper env NAME VALUE    ends with 0 when the variable NAME holds VALUE, else 3
//   child_helper sleep             waits until it is killed
//   child_helper parent FILE       starts `child_helper sleep` through the spawner, writes its id
//                                  to FILE and ends at once without cleaning up
#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/child_process.hpp"

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "exit" && argc > 2) return std::atoi(argv[2]);
  if (mode == "env" && argc > 3) {
    const char* value = std::getenv(argv[2]);
    return value != nullptr && std::string(value) == argv[3] ? 0 : 3;
  }
  if (mode == "sleep") {
    ::Sleep(INFINITE);
    return 0;
  }
  if (mode == "parent" && argc > 2) {
    auto child = qh::platform::make_process_spawner()->spawn({argv[0], {"sleep"}, {}, false});
    if (!child) return 4;
    std::ofstream(argv[2]) << (*child)->id();
    ::ExitProcess(0);
  }
  return 2;
}
