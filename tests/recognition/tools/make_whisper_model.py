#!/usr/bin/python3
"""Writes a tiny Whisper model in the ggml file format with random weights.

Layout (all little-endian int32 unless noted): magic "ggml" (0x67676d6c); hyper-parameters
n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer, n_text_ctx, n_text_state,
n_text_head, n_text_layer, n_mels, ftype; mel filters (n_mel, n_fft, float32 data); vocabulary
(count, then length + bytes per token); then tensors (type 0 = float32, 1 = float16): n_dims, name length, type, dims (fastest
first), name, data.

The token texts are plain ASCII words (and the single space the decoder suppresses) so that any decoded sequence is valid UTF-8.
Usage: make_whisper_model.py OUT.bin [--seed N] [--no-space-token]
"""
import struct
import sys

import numpy as np

N_VOCAB = 51865          # multilingual vocabulary size: special token ids follow the real models
N_TEXT_TOKENS = 50257    # ordinary tokens written to the file; special ones are added by the loader
N_AUDIO_CTX = 1500
N_STATE = 16
N_HEAD = 2
N_LAYER = 1
N_TEXT_CTX = 32
N_MELS = 80
N_FFT = 201


def is_half(name):
    """Matrices and convolution kernels are stored as 16-bit floats (model type 1); norms, biases
    and positional embeddings stay 32-bit."""
    if not name.endswith('.weight'):
        return False
    return not (name.endswith('ln.weight') or name.endswith('ln_post.weight'))


def tensor(out, name, dims, rng, scale=0.05, fill=None):
    """dims are listed fastest first, as ggml's ne[]."""
    n = int(np.prod(dims))
    dtype = '<f2' if is_half(name) else '<f4'
    if fill is None:
        data = (rng.standard_normal(n) * scale).astype(dtype)
    else:
        data = np.full(n, fill, dtype=dtype)
    encoded = name.encode()
    out.write(struct.pack('<iii', len(dims), len(encoded), 1 if is_half(name) else 0))
    out.write(struct.pack('<' + 'i' * len(dims), *dims))
    out.write(encoded)
    out.write(data.tobytes())


def main():
    path = sys.argv[1]
    seed = int(sys.argv[sys.argv.index('--seed') + 1]) if '--seed' in sys.argv else 7
    rng = np.random.default_rng(seed)
    s = N_STATE
    with open(path, 'wb') as out:
        out.write(struct.pack('<I', 0x67676d6c))
        out.write(struct.pack('<11i', N_VOCAB, N_AUDIO_CTX, s, N_HEAD, N_LAYER, N_TEXT_CTX, s, N_HEAD,
                              N_LAYER, N_MELS, 1))
        out.write(struct.pack('<ii', N_MELS, N_FFT))
        out.write((np.abs(rng.standard_normal(N_MELS * N_FFT)) * 0.01).astype('<f4').tobytes())
        out.write(struct.pack('<i', N_TEXT_TOKENS))
        for i in range(N_TEXT_TOKENS):
            space = i == 220 and '--no-space-token' not in sys.argv
            word = b' ' if space else (' w%d' % i).encode()  # the real vocabulary's blank token
            out.write(struct.pack('<I', len(word)))
            out.write(word)

        tensor(out, 'encoder.positional_embedding', [s, N_AUDIO_CTX], rng)
        tensor(out, 'encoder.conv1.weight', [3, N_MELS, s], rng)
        tensor(out, 'encoder.conv1.bias', [1, s], rng)
        tensor(out, 'encoder.conv2.weight', [3, s, s], rng)
        tensor(out, 'encoder.conv2.bias', [1, s], rng)
        tensor(out, 'encoder.ln_post.weight', [s], rng, fill=1.0)
        tensor(out, 'encoder.ln_post.bias', [s], rng, fill=0.0)
        for system, cross in (('encoder', False), ('decoder', True)):
            for i in range(N_LAYER):
                p = '%s.blocks.%d.' % (system, i)
                blocks = ['attn'] + (['cross_attn'] if cross else [])
                tensor(out, p + 'mlp_ln.weight', [s], rng, fill=1.0)
                tensor(out, p + 'mlp_ln.bias', [s], rng, fill=0.0)
                tensor(out, p + 'mlp.0.weight', [s, 4 * s], rng)
                tensor(out, p + 'mlp.0.bias', [4 * s], rng)
                tensor(out, p + 'mlp.2.weight', [4 * s, s], rng)
                tensor(out, p + 'mlp.2.bias', [s], rng)
                for b in blocks:
                    tensor(out, p + b + '_ln.weight', [s], rng, fill=1.0)
                    tensor(out, p + b + '_ln.bias', [s], rng, fill=0.0)
                    tensor(out, p + b + '.query.weight', [s, s], rng)
                    tensor(out, p + b + '.query.bias', [s], rng)
                    tensor(out, p + b + '.key.weight', [s, s], rng)
                    tensor(out, p + b + '.value.weight', [s, s], rng)
                    tensor(out, p + b + '.value.bias', [s], rng)
                    tensor(out, p + b + '.out.weight', [s, s], rng)
                    tensor(out, p + b + '.out.bias', [s], rng)
        tensor(out, 'decoder.positional_embedding', [s, N_TEXT_CTX], rng)
        tensor(out, 'decoder.token_embedding.weight', [s, N_VOCAB], rng)
        tensor(out, 'decoder.ln.weight', [s], rng, fill=1.0)
        tensor(out, 'decoder.ln.bias', [s], rng, fill=0.0)


if __name__ == '__main__':
    main()
