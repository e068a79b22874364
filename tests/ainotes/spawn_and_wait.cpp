// A stand-in for the program holding a sidecar: starts `sleep 300` through the platform's spawner,
// writes the child's process id into the file named by its only argument and waits to be killed.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/child_process.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  qh::platform::SpawnOptions options;
  options.program = "/bin/sleep";
  options.args = {"300"};
  auto child = qh::platform::make_process_spawner()->spawn(options);
  if (!child) return 3;
  const std::filesystem::path out(argv[1]);
  const auto staging = out.string() + ".tmp";
  std::ofstream(staging) << (*child)->id() << "\n";
  std::filesystem::rename(staging, out);
  while (true) ::pause();
}
