// Prints the name of every command of the program's command table, one a line: the list the page
// test tests/windows/pages/commands.mjs calls through the page bridge of quillharbor.exe.
#include <cstdio>

#include "commands/mod.hpp"

int main() {
  const auto table = qh::commands::build_command_table();
  for (const auto& row : table->rows()) std::printf("%s\n", row.name.c_str());
  return 0;
}
