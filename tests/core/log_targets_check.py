#!/usr/bin/python3
"""Every source of the program that logs names one log target, `kLogTarget`, and that target names
the file's own module (its last part is the file's name): no literal targets, no second constant,
no target borrowed from another module.

usage: log_targets_check.py <source folder>
"""
import os
import re
import sys

LOG_CALL = re.compile(r"\bQH_(?:TRACE|DEBUG|INFO|WARN|ERROR)\(\s*([^,]+),")
DEFINITION = re.compile(r"^\s*(?:inline\s+)?constexpr\s+[^=]*\bk(\w*)Target\s*=\s*\"([^\"]*)\"", re.M)


def problems(path, text):
    found = []
    calls = LOG_CALL.findall(text)
    if not calls:
        return found
    stem = os.path.splitext(os.path.basename(path))[0]
    definitions = DEFINITION.findall(text)
    targets = [value for name, value in definitions if name == "Log"]
    others = [f"k{name}Target" for name, _ in definitions if name != "Log"]
    if others:
        found.append(f"{path}: log target constants other than kLogTarget: {', '.join(others)}")
    if len(targets) != 1:
        found.append(f"{path}: {len(targets)} definitions of kLogTarget")
    elif targets[0].split("::")[-1] != stem:
        found.append(f"{path}: kLogTarget \"{targets[0]}\" names another module than {stem}")
    literal = sorted({c.strip() for c in calls if c.strip() != "kLogTarget"})
    if literal:
        found.append(f"{path}: log calls with another target than kLogTarget: {', '.join(literal)}")
    return found


def main():
    root = os.path.join(sys.argv[1], "src")
    failures = []
    for folder, _, files in os.walk(root):
        for name in sorted(files):
            if name.endswith(".cpp"):
                path = os.path.join(folder, name)
                failures += problems(os.path.relpath(path, sys.argv[1]), open(path, encoding="utf-8").read())
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
