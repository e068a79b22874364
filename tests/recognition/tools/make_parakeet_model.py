#!/usr/bin/python3
"""Writes a tiny Parakeet TDT model directory: "vocab.txt" and the three ONNX networks with the
real input and output names.

The networks pass the audio straight through, so a test chooses the decoder's scores by the
samples it feeds: every C = V + 5 samples form one encoder frame, and the decoder-joint step
answers that frame's values (V token scores, then 5 duration scores) plus a per-target row of
a zero table (so the target input is read, as in the real network).

Usage: make_parakeet_model.py DIR [--vocab "<blk>,▁the,..."] [--int8 decoder_joint-model,...]
                                  [--no-state2] [--state-dims A,B]
"""
import argparse
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

DEFAULT_VOCAB = ['<blk>', '\u2581the', '\u2581patient', '\u2581hydrochlorothiazid', 'e', '.']


def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid('', 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def preprocessor(c):
    shape = numpy_helper.from_array(np.array([1, -1, c], dtype=np.int64), 'frame_shape')
    width = numpy_helper.from_array(np.array([c], dtype=np.int64), 'frame_width')
    nodes = [
        helper.make_node('Reshape', ['waveforms', 'frame_shape'], ['frames']),
        helper.make_node('Transpose', ['frames'], ['features'], perm=[0, 2, 1]),
        helper.make_node('Div', ['waveforms_lens', 'frame_width'], ['features_lens']),
    ]
    return helper.make_graph(
        nodes, 'nemo128',
        [helper.make_tensor_value_info('waveforms', TensorProto.FLOAT, [1, 'samples']),
         helper.make_tensor_value_info('waveforms_lens', TensorProto.INT64, [1])],
        [helper.make_tensor_value_info('features', TensorProto.FLOAT, [1, c, 'frames']),
         helper.make_tensor_value_info('features_lens', TensorProto.INT64, [1])],
        initializer=[shape, width])


def encoder(c):
    nodes = [helper.make_node('Identity', ['audio_signal'], ['outputs']),
             helper.make_node('Identity', ['length'], ['encoded_lengths'])]
    return helper.make_graph(
        nodes, 'encoder',
        [helper.make_tensor_value_info('audio_signal', TensorProto.FLOAT, [1, c, 'frames']),
         helper.make_tensor_value_info('length', TensorProto.INT64, [1])],
        [helper.make_tensor_value_info('outputs', TensorProto.FLOAT, [1, c, 'frames']),
         helper.make_tensor_value_info('encoded_lengths', TensorProto.INT64, [1])])


def decoder_joint(c, vocab_size, bias, with_state2, state_dims):
    a, b = state_dims
    inits = [numpy_helper.from_array(bias.astype(np.float32), 'target_bias'),
             numpy_helper.from_array(np.array([1, 1, 1, c], dtype=np.int64), 'out_shape'),
             numpy_helper.from_array(np.array([1.0], dtype=np.float32), 'one')]
    nodes = [
        helper.make_node('Reshape', ['encoder_outputs', 'out_shape'], ['frame_scores']),
        helper.make_node('Gather', ['target_bias', 'targets'], ['target_scores'], axis=0),
        helper.make_node('Reshape', ['target_scores', 'out_shape'], ['target_scores_4d']),
        helper.make_node('Add', ['frame_scores', 'target_scores_4d'], ['outputs']),
        helper.make_node('Add', ['input_states_1', 'one'], ['output_states_1']),
    ]
    inputs = [helper.make_tensor_value_info('encoder_outputs', TensorProto.FLOAT, [1, c, 1]),
              helper.make_tensor_value_info('targets', TensorProto.INT32, [1, 1]),
              helper.make_tensor_value_info('target_length', TensorProto.INT32, [1]),
              helper.make_tensor_value_info('input_states_1', TensorProto.FLOAT, [a, 'batch', b])]
    outputs = [helper.make_tensor_value_info('outputs', TensorProto.FLOAT, [1, 1, 1, c]),
               helper.make_tensor_value_info('output_states_1', TensorProto.FLOAT, [a, 'batch', b])]
    if with_state2:
        inputs.append(helper.make_tensor_value_info('input_states_2', TensorProto.FLOAT, [a, 'batch', b]))
        nodes.append(helper.make_node('Identity', ['input_states_2'], ['output_states_2']))
    else:
        nodes.append(helper.make_node('Identity', ['input_states_1'], ['output_states_2']))
    outputs.append(helper.make_tensor_value_info('output_states_2', TensorProto.FLOAT, [a, 'batch', b]))
    return helper.make_graph(nodes, 'decoder_joint', inputs, outputs, initializer=inits)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('dir')
    parser.add_argument('--vocab', default=','.join(DEFAULT_VOCAB))
    parser.add_argument('--int8', default='')
    parser.add_argument('--no-state2', action='store_true')
    parser.add_argument('--state-dims', default='2,4')
    args = parser.parse_args()

    vocab = args.vocab.split(',')
    v = len(vocab)
    c = v + 5
    os.makedirs(args.dir, exist_ok=True)
    with open(os.path.join(args.dir, 'vocab.txt'), 'w', encoding='utf-8') as f:
        for i, piece in enumerate(vocab):
            f.write('%s %d\n' % (piece, i))
    bias = np.zeros((v, c), dtype=np.float32)
    state_dims = [int(x) for x in args.state_dims.split(',')]
    save(preprocessor(c), os.path.join(args.dir, 'nemo128.onnx'))
    save(encoder(c), os.path.join(args.dir, 'encoder-model.onnx'))
    save(decoder_joint(c, v, bias, not args.no_state2, state_dims), os.path.join(args.dir, 'decoder_joint-model.onnx'))
    for name in filter(None, args.int8.split(',')):
        src = os.path.join(args.dir, name + '.onnx')
        with open(src, 'rb') as fin, open(os.path.join(args.dir, name + '.int8.onnx'), 'wb') as fout:
            fout.write(fin.read())


if __name__ == '__main__':
    main()
