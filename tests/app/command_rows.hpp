#pragma once
// Every command the pages can call, as the pages' table gives it: name, kind, what the bridge
// takes in order, and the result (rows in command_rows.inc).
#include "commands/dispatcher.hpp"

namespace qh::test {

using commands::Kind;

struct ExpectedRow {
  const char* name;
  Kind kind;
  const char* args;
  const char* result;
};

inline const ExpectedRow kExpectedRows[] = {
#include "command_rows.inc"
};

}  // namespace qh::test
