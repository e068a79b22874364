#!/usr/bin/python3
"""Makes, on the build machine, the test assets the Windows build's recognition tests ask for.

Under Wine the tests cannot run this machine's Python, espeak-ng or sox, so the Windows build runs
the same generators here beforehand and the tests copy what they made
(tests/recognition/recognition_assets_prepared.cpp). Every request the tests make is listed
below: a generator script with the options the test passes after the output path, or a sentence
to speak. The output folder gets one file or folder per request and index.txt, one line per
request: the relative path, then the request's fields, all separated by tabs.

Usage: prepare_fixtures.py OUT_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile

TOOLS = os.path.dirname(os.path.abspath(__file__))
PYTHON = '/usr/bin/python3'  # Debian's own, with python3-onnx and python3-numpy

WHISPER = 'make_whisper_model.py'
PARAKEET = 'make_parakeet_model.py'
SPEAK = 'speak'

REQUESTS = [
    # tests/recognition/whisper_engine_test.cpp
    (WHISPER,),
    (WHISPER, '--no-space-token'),
    (WHISPER, '--text-ctx', '1'),
    (WHISPER, '--text-ctx', '2'),
    (WHISPER, '--text-ctx', '9'),
    (WHISPER, '--text-ctx', '10'),
    (WHISPER, '--text-ctx', '100000'),
    (WHISPER, '--audio-ctx', '100000'),
    (WHISPER, '--vocab', '51867'),
    (WHISPER, '--layers', '64'),
    (WHISPER, '--audio-layers', '1', '--text-layers', '49'),
    (WHISPER, '--audio-layers', '1', '--text-layers', '56'),
    (WHISPER, '--audio-layers', '65', '--text-layers', '1'),
    (WHISPER, '--audio-layers', '128', '--text-layers', '1'),
    (WHISPER, '--audio-layers', '64', '--text-layers', '48'),
    (SPEAK, 'The patient takes hydrochlorothiazide daily for hypertension.'),
    # tests/recognition/parakeet_model_test.cpp
    (PARAKEET,),
    (PARAKEET, '--int8', 'decoder_joint-model'),
    (PARAKEET, '--no-state2'),
    (PARAKEET, '--state-dims', '100000,100000'),
    (PARAKEET, '--state-dims', '30000,30000'),
    (PARAKEET, '--state-dims', '17,4'),
    (PARAKEET, '--state-dims', '2,8193'),
    (PARAKEET, '--state-dims', '16,8192'),
]


def run(command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make(request, out):
    """Writes the request's file or folder at `out` with the generator the Linux tests run."""
    kind, options = request[0], list(request[1:])
    if kind == SPEAK:
        # As speak_to_wav in recognition_assets_host.cpp: espeak-ng's voice at 16 kHz mono 16-bit.
        raw = out + '.espeak.wav'
        run(['espeak-ng', '-w', raw] + options)
        run(['sox', raw, '-r', '16000', '-c', '1', '-b', '16', '-e', 'signed-integer', out])
        os.remove(raw)
    else:
        run([PYTHON, os.path.join(TOOLS, kind), out] + options)


def main():
    out_dir = os.path.abspath(sys.argv[1])
    parent = os.path.dirname(out_dir)
    os.makedirs(parent, exist_ok=True)
    work = tempfile.mkdtemp(prefix='.fixtures.', dir=parent)
    try:
        lines = []
        for number, request in enumerate(REQUESTS):
            name = '%02d-%s' % (number, os.path.splitext(request[0])[0])
            if request[0] == SPEAK:
                name += '.wav'
            make(request, os.path.join(work, name))
            lines.append('\t'.join((name,) + request))
        with open(os.path.join(work, 'index.txt'), 'w', encoding='utf-8') as index:
            index.write(''.join(line + '\n' for line in lines))
        shutil.rmtree(out_dir, ignore_errors=True)
        os.rename(work, out_dir)
    except BaseException:
        shutil.rmtree(work, ignore_errors=True)
        raise


if __name__ == '__main__':
    main()
