#!/usr/bin/python3
"""Writes a Whisper model in the ggml file format with random weights.

Layout (all little-endian int32 unless noted): magic "ggml" (0x67676d6c); hyper-parameters
n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer, n_text_ctx, n_text_state,
n_text_head, n_text_layer, n_mels, ftype; mel filters (n_mel, n_fft, float32 data); vocabulary
(count, then length + bytes per token); then tensors (type 0 = float32, 1 = float16): n_dims, name length, type, dims (fastest
first), name, data.

The token texts are plain ASCII words (and the single space the decoder suppresses) so that any decoded sequence is valid UTF-8.
By default the model is tiny (16 wide, one layer). Options:
  --seed N            random seed (7)
  --no-space-token    leave the lone-space token out of the vocabulary
  --text-ctx N, --audio-ctx N, --mels N, --state N, --heads N, --layers N   other dimensions
  --audio-layers N, --text-layers N   the encoder's or the decoder's layers alone (--layers by default)
  --vocab N           the vocabulary size of the header and the token embedding (51865)
  --small             the dimensions of the "small" catalog model (768 wide, 12 heads, 12 layers)
  --script N          whatever the audio, the decoder writes the words w1 .. wN and then ends:
                      a bounded decode length for timing real-size models with random weights
Usage: make_whisper_model.py OUT.bin [options]
"""
import struct
import sys

import numpy as np

N_VOCAB = 51865          # multilingual vocabulary size: special token ids follow the real models
N_TEXT_TOKENS = 50257    # ordinary tokens written to the file; special ones are added by the loader
TOKEN_EOT = 50257        # end of text in a multilingual vocabulary
N_FFT = 201
PROMPT_LENGTH = 3        # start of transcript, language, task: the first word is predicted at position 2
SCRIPT_SPIKE = 1.0e4     # positional embedding size that outweighs everything the blocks add


def option(name, default):
    return int(sys.argv[sys.argv.index(name) + 1]) if name in sys.argv else default


def is_half(name):
    """Matrices and convolution kernels are stored as 16-bit floats (model type 1); norms, biases
    and positional embeddings stay 32-bit."""
    if not name.endswith('.weight'):
        return False
    return not (name.endswith('ln.weight') or name.endswith('ln_post.weight'))


def tensor(out, name, dims, rng, scale=0.05, fill=None, edit=None):
    """dims are listed fastest first, as ggml's ne[]."""
    n = int(np.prod(dims))
    dtype = '<f2' if is_half(name) else '<f4'
    if fill is None:
        data = (rng.standard_normal(n) * scale).astype(dtype)
    else:
        data = np.full(n, fill, dtype=dtype)
    if edit is not None:
        data = data.reshape(list(reversed(dims)))
        edit(data)
    encoded = name.encode()
    out.write(struct.pack('<iii', len(dims), len(encoded), 1 if is_half(name) else 0))
    out.write(struct.pack('<' + 'i' * len(dims), *dims))
    out.write(encoded)
    out.write(data.tobytes())


def script_tokens(words):
    """The token written at each step of the scripted decode: words w1..wN, then end of text."""
    return [100 + 7 * i for i in range(1, words + 1)] + [TOKEN_EOT]


def main():
    path = sys.argv[1]
    small = '--small' in sys.argv
    rng = np.random.default_rng(option('--seed', 7))
    s = option('--state', 768 if small else 16)
    heads = option('--heads', 12 if small else 2)
    layers = option('--layers', 12 if small else 1)
    n_vocab = option('--vocab', N_VOCAB)
    audio_layers = option('--audio-layers', layers)
    text_layers = option('--text-layers', layers)
    text_ctx = option('--text-ctx', 448 if small else 32)
    audio_ctx = option('--audio-ctx', 1500)
    mels = option('--mels', 80)
    script = script_tokens(option('--script', 0)) if '--script' in sys.argv else []
    if script and (len(script) > s or PROMPT_LENGTH - 1 + len(script) > text_ctx):
        sys.exit('the script does not fit the model')

    # The scripted decode: at position PROMPT_LENGTH-1+k the positional embedding is a spike on
    # axis k, and the k-th scripted token's embedding points along the same axis, so after the
    # final norm that token outscores every other by a wide margin.
    def spike_positions(data):
        for k in range(len(script)):
            data[PROMPT_LENGTH - 1 + k, k] += SCRIPT_SPIKE

    def script_embeddings(data):
        for k, token in enumerate(script):
            data[token, :] = 0.0
            data[token, k] = 2.0

    with open(path, 'wb') as out:
        out.write(struct.pack('<I', 0x67676d6c))
        out.write(struct.pack('<11i', n_vocab, audio_ctx, s, heads, audio_layers, text_ctx, s, heads, text_layers,
                                  mels, 1))
        out.write(struct.pack('<ii', mels, N_FFT))
        out.write((np.abs(rng.standard_normal(mels * N_FFT)) * 0.01).astype('<f4').tobytes())
        out.write(struct.pack('<i', N_TEXT_TOKENS))
        for i in range(N_TEXT_TOKENS):
            space = i == 220 and '--no-space-token' not in sys.argv
            word = b' ' if space else (' w%d' % i).encode()  # the real vocabulary's blank token
            out.write(struct.pack('<I', len(word)))
            out.write(word)

        tensor(out, 'encoder.positional_embedding', [s, audio_ctx], rng)
        tensor(out, 'encoder.conv1.weight', [3, mels, s], rng)
        tensor(out, 'encoder.conv1.bias', [1, s], rng)
        tensor(out, 'encoder.conv2.weight', [3, s, s], rng)
        tensor(out, 'encoder.conv2.bias', [1, s], rng)
        tensor(out, 'encoder.ln_post.weight', [s], rng, fill=1.0)
        tensor(out, 'encoder.ln_post.bias', [s], rng, fill=0.0)
        for system, cross, count in (('encoder', False, audio_layers), ('decoder', True, text_layers)):
            for i in range(count):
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
        tensor(out, 'decoder.positional_embedding', [s, text_ctx], rng, edit=spike_positions)
        tensor(out, 'decoder.token_embedding.weight', [s, n_vocab], rng, edit=script_embeddings)
        tensor(out, 'decoder.ln.weight', [s], rng, fill=1.0)
        tensor(out, 'decoder.ln.bias', [s], rng, fill=0.0)


if __name__ == '__main__':
    main()
