#!/usr/bin/python3
"""Each layer library refuses an include that goes up a layer.

For every case, a one-line translation unit is preprocessed with the exact command the build uses
for a source of that layer (less the precompiled header; a unity unit's command where the source is
compiled in one), from that source's folder, so the
compiler looks the include up exactly where the layer's own files do. An include of the layer itself or of a layer below must
compile; one that names a higher layer, directly or by a way round through "..", must fail because
the file is not found.

usage: layering_check.py <build folder>/compile_commands.json
"""
import concurrent.futures
import json
import os
import shlex
import subprocess
import sys

# (layer library, a source of it, includes it may use, includes it must not reach)
CASES = [
    ("qh_layer_core", "core/json.cpp",
     ["core/json.hpp", "log.hpp"],
     ["platform/shell.hpp", "../platform/shell.hpp", "settings.hpp", "managers/audio.hpp"]),
    ("qh_layer_platform", "platform/shell.cpp",
     ["core/json.hpp", "platform/shell.hpp", "app_context.hpp"],
     ["audio_toolkit/text.hpp", "../audio_toolkit/text.hpp", "commands/dispatcher.hpp"]),
    # A single file beside the folders sees no more than the layer's folders do.
    ("qh_layer_platform", "app_context.cpp",
     ["embedded_assets.hpp"],
     ["settings.hpp", "managers/audio.hpp", "ports/dictation_services.hpp"]),
    ("qh_layer_audio_toolkit", "audio_toolkit/text.cpp",
     ["platform/audio.hpp", "audio_toolkit/text.hpp"],
     ["engines/whisper/backend.hpp", "../managers/audio.hpp", "clipboard.hpp"]),
    ("qh_layer_engines", "engines/whisper/backend.cpp",
     ["audio_toolkit/unicode.hpp", "engines/parakeet/model.hpp"],
     ["managers/transcription.hpp", "../../managers/transcription.hpp", "wiring/event_loop.hpp"]),
    # The application (ports, managers, commands, dictation, the single-file modules) sees itself
    # and the layers below, never the composition on top of it.
    ("qh_layer_app", "managers/audio.cpp",
     ["ports/dictation_services.hpp", "commands/dispatcher.hpp", "dictation/ending.hpp", "settings.hpp",
      "engines/whisper/backend.hpp"],
     ["wiring/wiring.hpp", "../wiring/app_adapters.hpp", "lib.hpp"]),
    ("qh_layer_app", "actions.cpp",
     ["managers/audio.hpp", "ports/settings_services.hpp"],
     ["wiring/event_loop.hpp", "lib.hpp"]),
    ("qh_layer_app", "dictation/ending.cpp",
     ["dictation/cloud_finish.hpp", "clipboard.hpp"],
     ["wiring/dictation_setup.hpp", "../wiring/dictation_setup.hpp", "../lib.hpp"]),
]


def probe_command(entry):
    """The build's command for entry, preprocessing standard input in place of the source."""
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    out, skip = [], False
    for arg in args:
        if skip:
            skip = False
        elif arg in ("-o", "-MT", "-MF", "-include"):
            skip = True
        elif arg in ("-c", "-MD", "-MMD", "-Winvalid-pch") or arg == entry["file"]:
            pass
        else:
            out.append(arg)
    return out + ["-E", "-o", os.devnull, "-x", "c++", "-"]


def compile_include(entry, folder, header):
    result = subprocess.run(probe_command(entry), input=f'#include "{header}"\n', text=True,
                            cwd=folder, capture_output=True)
    return result.returncode, result.stderr


def library_entry(entries, library, source):
    """The build's command for the source, or, when the source is compiled inside one of the
    library's unity units, the command of one of those units (the same options)."""
    exact = next((e for e in entries if e["file"].endswith(f"/layers/{library}/{source}")), None)
    if exact is not None:
        return exact
    unit = f"/CMakeFiles/{library}.dir/Unity/"
    return next((e for e in entries if unit in e["file"]), None)


def check(entry, folder, library, source, header, allowed):
    code, errors = compile_include(entry, folder, header)
    if allowed and code != 0:
        return f"{library} ({source}) cannot include \"{header}\":\n{errors}"
    if not allowed and code == 0:
        return f"{library} ({source}) reaches \"{header}\" of a higher layer"
    if not allowed and f"{header}: No such file or directory" not in errors:
        return f"{library} ({source}) failed on \"{header}\" for another reason:\n{errors}"
    return None


def main():
    entries = json.load(open(sys.argv[1]))
    build = os.path.dirname(os.path.abspath(sys.argv[1]))
    failures, probes = [], []
    for library, source, allowed, refused in CASES:
        entry = library_entry(entries, library, source)
        folder = os.path.join(build, "layers", library, os.path.dirname(source))
        if entry is None or not os.path.isdir(folder):
            failures.append(f"{library}: {source} is not compiled from the layer's folder")
            continue
        probes += [(entry, folder, library, source, header, True) for header in allowed]
        probes += [(entry, folder, library, source, header, False) for header in refused]
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        failures += [f for f in pool.map(lambda probe: check(*probe), probes) if f]
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
