#!/usr/bin/python3
"""Writes the model files the build needs.

--ship-dir: the exposure model that ships beside the executable (models/iat_exposure.onnx).
--test-dir: tiny stand-in models with the real tensor names and shapes of each model kind, for tests and
benchmarks. They are built from plain operators (no trained weights) so that their outputs are predictable.
"""
import argparse
import os
import tempfile

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
IR_VERSION = 8


def const(name, values):
    return numpy_helper.from_array(np.asarray(values, dtype=np.float32), name)


def save(model_graph, path):
    model = helper.make_model(model_graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="brisquel-make-models")
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    # Write next to the target and rename, so an interrupted build never leaves half a file.
    folder = os.path.dirname(path)
    fd, tmp = tempfile.mkstemp(dir=folder, suffix=".tmp")
    with os.fdopen(fd, "wb") as f:
        f.write(model.SerializeToString())
    os.chmod(tmp, 0o644)
    os.replace(tmp, path)


def tensor(name, shape):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, shape)


# ---------------------------------------------------------------------------------------------------------------
# Shipped exposure model


def iat_exposure():
    """Input "input" [1, 3, H, W] in 0..1, output "enhanced" of the same shape.

    out = x ** g with g = clip(log(0.5) / log(clip(mean(x), 1e-3, 0.999)), 0.25, 1): the photo's mean level is
    lifted toward mid-grey, a photo whose mean is already at or above mid-grey is returned unchanged, and since
    g <= 1 no value ever gets darker.
    """
    nodes = [
        helper.make_node("ReduceMean", ["input"], ["mean"], keepdims=1),  # over every element
        helper.make_node("Clip", ["mean", "lo_mean", "hi_mean"], ["mean_c"]),
        helper.make_node("Log", ["mean_c"], ["log_mean"]),
        helper.make_node("Div", ["log_half", "log_mean"], ["gamma_raw"]),
        helper.make_node("Clip", ["gamma_raw", "lo_gamma", "hi_gamma"], ["gamma"]),
        helper.make_node("Clip", ["input", "zero", "one"], ["x"]),
        helper.make_node("Pow", ["x", "gamma"], ["enhanced"]),
    ]
    inits = [
        const("lo_mean", 1e-3), const("hi_mean", 0.999), const("log_half", np.log(0.5)),
        const("lo_gamma", 0.25), const("hi_gamma", 1.0), const("zero", 0.0), const("one", 1.0),
    ]
    return helper.make_graph(nodes, "iat_exposure", [tensor("input", [1, 3, "height", "width"])],
                             [tensor("enhanced", [1, 3, "height", "width"])], inits)


# ---------------------------------------------------------------------------------------------------------------
# Background removers: [1, 3, 1024, 1024] normalised RGB in, [1, 1, 1024, 1024] out.
# Both read the photo back from the normalisation and call dark pixels product.

MEAN = [0.485, 0.456, 0.406]
STD = [0.229, 0.224, 0.225]


def _brightness_nodes(inp):
    """Nodes computing the mean of R, G, B in 0..1 as "gray" [1, 1, H, W] from a normalised input."""
    nodes = [
        helper.make_node("Mul", [inp, "std"], ["scaled"]),
        helper.make_node("Add", ["scaled", "mean"], ["rgb"]),
        helper.make_node("ReduceMean", ["rgb"], ["gray"], axes=[1], keepdims=1),
    ]
    inits = [const("std", np.array(STD).reshape(1, 3, 1, 1)), const("mean", np.array(MEAN).reshape(1, 3, 1, 1))]
    return nodes, inits


def bg_logits(input_name, output_name, out_shape=(1, 1, 1024, 1024)):
    """Logits for the sigmoid post-processing: 40 * (0.5 - brightness); black gives 20, white -20."""
    nodes, inits = _brightness_nodes(input_name)
    nodes += [
        helper.make_node("Sub", ["half", "gray"], ["dark"]),
        helper.make_node("Mul", ["dark", "gain"], ["logits"]),
    ]
    inits += [const("half", 0.5), const("gain", 40.0)]
    if len(out_shape) == 3:
        nodes.append(helper.make_node("Squeeze", ["logits", "axis1"], [output_name]))
        inits.append(numpy_helper.from_array(np.array([1], dtype=np.int64), "axis1"))
    else:
        nodes.append(helper.make_node("Identity", ["logits"], [output_name]))
    return helper.make_graph(nodes, "bg_logits", [tensor(input_name, [1, 3, 1024, 1024])],
                             [tensor(output_name, list(out_shape))], inits)


def bg_darkness(input_name, output_name):
    """Un-normalised scores for the min-max post-processing: 1 - brightness."""
    nodes, inits = _brightness_nodes(input_name)
    nodes.append(helper.make_node("Sub", ["one", "gray"], [output_name]))
    inits.append(const("one", 1.0))
    return helper.make_graph(nodes, "bg_darkness", [tensor(input_name, [1, 3, 1024, 1024])],
                             [tensor(output_name, [1, 1, 1024, 1024])], inits)


def bg_channel(channel):
    """The normalised input's one channel plane, unchanged, as logits: pins each channel's mean and deviation."""
    nodes = [helper.make_node("Slice", ["input_image", "starts", "ends", "axes"], ["output_image"])]
    inits = [numpy_helper.from_array(np.array([channel], dtype=np.int64), "starts"),
             numpy_helper.from_array(np.array([channel + 1], dtype=np.int64), "ends"),
             numpy_helper.from_array(np.array([1], dtype=np.int64), "axes")]
    return helper.make_graph(nodes, "bg_channel", [tensor("input_image", [1, 3, 1024, 1024])],
                             [tensor("output_image", [1, 1, 1024, 1024])], inits)


# ---------------------------------------------------------------------------------------------------------------
# Depth: [1, 3, 518, 518] in 0..1, [1, 518, 518] out: ten times the brightness (bright is near).


def depth(out_side=518):
    nodes = [helper.make_node("ReduceMean", ["pixel_values"], ["gray"], axes=[1], keepdims=0),
             helper.make_node("Mul", ["gray", "ten"], ["scaled"])]
    inits = [const("ten", 10.0)]
    if out_side != 518:
        nodes.append(helper.make_node("Slice", ["scaled", "starts", "ends", "axes"], ["predicted_depth"]))
        inits += [numpy_helper.from_array(np.array([0, 0], dtype=np.int64), "starts"),
                  numpy_helper.from_array(np.array([out_side, out_side], dtype=np.int64), "ends"),
                  numpy_helper.from_array(np.array([1, 2], dtype=np.int64), "axes")]
    else:
        nodes.append(helper.make_node("Identity", ["scaled"], ["predicted_depth"]))
    return helper.make_graph(nodes, "depth", [tensor("pixel_values", [1, 3, 518, 518])],
                             [tensor("predicted_depth", [1, out_side, out_side])], inits)


# ---------------------------------------------------------------------------------------------------------------
# Four-times upscaler: nearest neighbour, so every output pixel is known exactly. Half a level is added so that
# value * 255 truncates back to the input byte.


def upscaler_nearest(in_shape=(1, 3, "height", "width"), scale=4.0):
    nodes = [
        helper.make_node("Resize", ["input", "", "scales"], ["big"], mode="nearest",
                         coordinate_transformation_mode="asymmetric", nearest_mode="floor"),
        helper.make_node("Add", ["big", "half_level"], ["output"]),
    ]
    inits = [const("scales", [1.0, 1.0, scale, scale]), const("half_level", 0.5 / 255.0)]
    out_shape = [1, 3, "out_height", "out_width"]
    return helper.make_graph(nodes, "upscaler_nearest", [tensor("input", list(in_shape))], [tensor("output", out_shape)],
                             inits)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--ship-dir", required=True)
    parser.add_argument("--test-dir", required=True)
    args = parser.parse_args()
    os.makedirs(args.ship_dir, exist_ok=True)
    os.makedirs(args.test_dir, exist_ok=True)

    save(iat_exposure(), os.path.join(args.ship_dir, "iat_exposure.onnx"))

    t = args.test_dir
    save(iat_exposure(), os.path.join(t, "iat_exposure.onnx"))
    # Every catalogue model under its own file name, so the folder serves as a complete models folder.
    for model_id in ("birefnet-full", "birefnet-lite", "birefnet-full-fp32", "birefnet-lite-fp32"):
        save(bg_logits("input_image", "output_image"), os.path.join(t, model_id + ".onnx"))
    for model_id in ("ben2", "ben2-fp32"):
        save(bg_darkness("input", "output"), os.path.join(t, model_id + ".onnx"))
    save(depth(), os.path.join(t, "depth-anything-v2-small.onnx"))
    save(upscaler_nearest(), os.path.join(t, "realesrgan-x4.onnx"))
    # Odd models for failure paths.
    save(bg_logits("input_image", "output_image", out_shape=(1, 1024, 1024)), os.path.join(t, "odd-bg-3d-output.onnx"))
    for channel in range(3):
        save(bg_channel(channel), os.path.join(t, f"odd-bg-channel-{channel}.onnx"))
    save(depth(out_side=100), os.path.join(t, "odd-depth-small-output.onnx"))
    save(upscaler_nearest(scale=1.0), os.path.join(t, "odd-upscaler-1x.onnx"))
    # Accepts only a 266 x 100 tile: the second tile of a 300 x 100 image fails inside ONNX Runtime.
    save(upscaler_nearest(in_shape=(1, 3, 100, 266)), os.path.join(t, "odd-upscaler-fixed-tile.onnx"))


if __name__ == "__main__":
    main()
