#!/bin/sh
# The house style (.clang-format) holds for every tracked C++ source of the program, its engines,
# tests, benchmarks and tools: clang-format would change nothing. Run from the source folder.
# usage: format_check.sh <clang-format>
set -eu
format="$1"
git ls-files -z -- 'src/*.cpp' 'src/*.hpp' 'src/*.h' 'engines/*.cpp' 'engines/*.hpp' 'engines/*.h' \
  'tests/*.cpp' 'tests/*.hpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.hpp' 'tools/*.cpp' 'tools/*.hpp' |
  xargs -0 -n 64 -P 2 "$format" --style=file --dry-run --Werror
