"""Pre- and post-processing of a model on their own, outside any runtime."""

import base64
import gc
import json
import os
import subprocess
import sys

import numpy as np
import pytest

import Kestrum

from helpers import raises_exactly


def params_of(**sections):
    return Kestrum.ModelParams(json.dumps({name: [entry] for name, entry in sections.items()}))


def doc_text(obj):
    return obj.__doc__.split("\n\n", 1)[1].strip()


# An 8x4 RGB JPEG (libjpeg, quality 90) of the pattern (7x + 13y + 50c) mod 256.
JPEG_8X4 = base64.b64decode(
    "/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAMCAgMCAgMDAwMEAwMEBQgFBQQEBQoHBwYIDAoMDAsKCwsNDhIQDQ4RDgsLEBYQ"
    "ERMUFRUVDA8XGBYUGBIUFRT/2wBDAQMEBAUEBQkFBQkUDQsNFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQU"
    "FBQUFBQUFBQUFBQUFBT/wAARCAAEAAgDASIAAhEBAxEB/8QAHwAAAQUBAQEBAQEAAAAAAAAAAAECAwQFBgcICQoL/8QAtRAA"
    "AgEDAwIEAwUFBAQAAAF9AQIDAAQRBRIhMUEGE1FhByJxFDKBkaEII0KxwRVS0fAkM2JyggkKFhcYGRolJicoKSo0NTY3ODk6"
    "Q0RFRkdISUpTVFVWV1hZWmNkZWZnaGlqc3R1dnd4eXqDhIWGh4iJipKTlJWWl5iZmqKjpKWmp6ipqrKztLW2t7i5usLDxMXG"
    "x8jJytLT1NXW19jZ2uHi4+Tl5ufo6erx8vP09fb3+Pn6/8QAHwEAAwEBAQEBAQEBAQAAAAAAAAECAwQFBgcICQoL/8QAtREA"
    "AgECBAQDBAcFBAQAAQJ3AAECAxEEBSExBhJBUQdhcRMiMoEIFEKRobHBCSMzUvAVYnLRChYkNOEl8RcYGRomJygpKjU2Nzg5"
    "OkNERUZHSElKU1RVVldYWVpjZGVmZ2hpanN0dXZ3eHl6goOEhYaHiImKkpOUlZaXmJmaoqOkpaanqKmqsrO0tba3uLm6wsPE"
    "xcbHyMnK0tPU1dbX2Nna4uPk5ebn6Onq8vP09fb3+Pn6/9oADAMBAAIRAxEAPwDyb4f+ENM/d/uPSiiiv1g/Mj//2Q=="
)


def jpeg_pattern():
    y, x, c = np.meshgrid(range(4), range(8), range(3), indexing="ij")
    return (x * 7 + y * 13 + c * 50) % 256


def image_params(**entry):
    return params_of(PRE_PROCESS={"InputN": 1, "InputH": 4, "InputW": 8, "InputC": 3, **entry})


def tensor_inputs(count, **entry):
    input_entry = {"InputType": "Tensor", "InputN": 1, "InputH": 1, "InputW": 1, "InputC": 4,
                   "InputRawDataType": "QV_FLT", **entry}
    return Kestrum.ModelParams(json.dumps({"PRE_PROCESS": [input_entry] * count}))


def test_preprocess_docstrings():
    assert doc_text(Kestrum.Preprocess.__init__) == "Create preprocessor from model parameters"
    assert doc_text(Kestrum.Preprocess.forward) == (
        "Apply preprocessing on given frame data, return list of numpy arrays"
    )


@pytest.mark.parametrize(
    "frame",
    [JPEG_8X4, [JPEG_8X4], (bytearray(JPEG_8X4),), memoryview(JPEG_8X4)],
    ids=["bytes", "list", "tuple of bytearray", "memoryview"],
)
def test_a_jpeg_frame_becomes_the_model_input_array(frame):
    (image,) = Kestrum.Preprocess(image_params()).forward(frame)
    assert image.dtype == np.float32 and image.shape == (1, 4, 8, 3)
    assert np.abs(image[0] - jpeg_pattern()).mean() < 3
    assert image.flags["C_CONTIGUOUS"] and image.flags["WRITEABLE"]


def test_inputs_come_out_in_order_with_their_own_layouts():
    raw_image = {"InputImgFmt": "RAW", "InputN": 1, "InputH": 2, "InputW": 3, "InputC": 3,
                 "InputTensorLayout": "NCHW"}
    tensor = {"InputType": "Tensor", "InputN": 1, "InputH": 1, "InputW": 2, "InputC": 2,
              "InputRawDataType": "QV_FLT"}
    preprocess = Kestrum.Preprocess(Kestrum.ModelParams(json.dumps({"PRE_PROCESS": [raw_image, tensor]})))
    pixels = np.arange(18, dtype=np.uint8)
    values = np.arange(4, dtype=np.float32)
    image_array, tensor_array = preprocess.forward([pixels.tobytes(), values.tobytes()])
    np.testing.assert_array_equal(image_array, pixels.reshape(1, 2, 3, 3).transpose(0, 3, 1, 2))
    np.testing.assert_array_equal(tensor_array, values.reshape(1, 1, 2, 2))


def test_arrays_outlive_the_preprocess_object_and_each_other():
    preprocess = Kestrum.Preprocess(tensor_inputs(3))
    frames = [np.full(4, i, dtype=np.float32).tobytes() for i in range(3)]
    first, second, third = preprocess.forward(frames)
    assert first.base is second.base is third.base
    assert not np.shares_memory(first, second)
    del preprocess, first, third
    gc.collect()
    np.testing.assert_array_equal(second, np.full((1, 1, 1, 4), 1.0))
    second[...] = 7
    assert second.sum() == 28


def test_each_call_returns_buffers_of_its_own():
    preprocess = Kestrum.Preprocess(tensor_inputs(1))
    (before,) = preprocess.forward(np.zeros(4, np.float32).tobytes())
    (after,) = preprocess.forward(np.ones(4, np.float32).tobytes())
    assert before.base is not after.base
    assert before.sum() == 0 and after.sum() == 4


def test_frames_of_the_wrong_count_are_refused():
    preprocess = Kestrum.Preprocess(image_params())
    with raises_exactly(
        RuntimeError,
        "[ERROR]Incorrect value of parameter\n"
        "Preprocessor: the number of elements in the input frame data 2 does not match the number of model inputs 1\n"
        "qv_preprocess_base.cpp: {line} [QV::Preprocess::forward]\n",
    ):
        preprocess.forward([JPEG_8X4, JPEG_8X4])


def test_frames_that_are_not_bytes_are_refused():
    with raises_exactly(
        RuntimeError,
        "[ERROR]Incorrect value of parameter\n"
        "pybytes2Tensor: input argument should be bytes array or memoryview\n"
        "qv_python_conversions.cpp: {line} [QV::pybytes2Tensor]\n",
    ):
        Kestrum.Preprocess(image_params()).forward(7)


# A prompt written as text: the refusal names the input, its type and how to give text.
@pytest.mark.parametrize("run", [
    lambda frame: Kestrum.Preprocess(image_params()).forward(frame),
    lambda frame: Kestrum.AsyncRuntime(json.dumps({"ConfigVersion": 11, "DEVICE": [{"RuntimeAgent": "DUMMY",
                                                   "DeviceType": "DUMMY"}], "MODEL_PARAMETERS": [
                                                   {"ModelPath": "dummy.model"}]}), lambda *result: None
                                                 ).predict(frame, ""),
], ids=["Preprocess", "AsyncRuntime"])
@pytest.mark.parametrize("frame, shown", [("image.jpg", "input 0 is a str of 9 characters"),
                                          ([b"\xff", "a cat"], "input 1 is a str of 5 characters")])
def test_a_str_frame_is_refused_as_a_prompt_given_as_text(run, frame, shown):
    with raises_exactly(
        RuntimeError,
        "[ERROR]Incorrect value of parameter\n"
        "pybytes2Tensor: " + shown + ": a text prompt is given as bytes, for example text.encode()\n"
        "qv_python_conversions.cpp: {line} [QV::pybytes2Tensor]\n",
    ):
        run(frame)


def test_an_unknown_input_type_is_refused_at_construction():
    with raises_exactly(
        RuntimeError,
        "[ERROR]Incorrect value of parameter\n"
        "Preprocessor: unknown input type 'Smell'\n"
        "qv_preprocess_base.cpp: {line} [QV::{anonymous}::preprocessorCreate]\n",
    ):
        Kestrum.Preprocess(params_of(PRE_PROCESS={"InputType": "Smell"}))


def test_postprocess_docstrings():
    assert doc_text(Kestrum.Postprocess.__init__) == "Create postprocessor from model parameters"
    assert doc_text(Kestrum.Postprocess.forward) == (
        "Apply postprocessing on inference output tensors, return result object"
    )


def test_unknown_output_type_passes_the_tensors_through_as_arrays():
    postprocess = Kestrum.Postprocess(params_of(POST_PROCESS={"OutputPostprocessType": "NoSuchType"}))
    scores = np.arange(6, dtype=np.float32).reshape(2, 3)
    counts = np.array([7, 9], dtype=np.uint16)
    result = postprocess.forward([scores, counts])
    assert [entry["type"] for entry in result] == ["QV_FLT", "QV_UINT16"]
    assert [entry["shape"] for entry in result] == [[2, 3], [2]]
    for entry, expected in zip(result, [scores, counts]):
        assert isinstance(entry["data"], np.ndarray) and entry["data"].dtype == expected.dtype
        np.testing.assert_array_equal(entry["data"], expected)
    # The input arrays were copied: changing them now changes nothing in the result.
    scores[:] = -1
    assert result[0]["data"][1, 2] == 5


def test_classification_returns_the_top_classes():
    postprocess = Kestrum.Postprocess(
        params_of(POST_PROCESS={"OutputPostprocessType": "Classification", "OutputTopK": 2})
    )
    result = postprocess.forward(np.array([[0.1, 0.7, 0.2]], dtype=np.float32))
    assert [(r["category_id"], r["label"]) for r in result] == [(1, "1"), (2, "2")]
    assert result[0]["score"] == pytest.approx(0.7)


@pytest.mark.parametrize(
    "scores, top_k, expected",
    [([0.9, np.nan, 0.1], 1, [0]), ([np.nan, 0.2, 0.7], 3, [2, 1]), ([np.nan, np.nan], 2, [])],
    ids=["NaN in the middle", "NaN first", "only NaN"],
)
def test_nan_scores_rank_below_every_number_and_are_never_a_class(scores, top_k, expected):
    postprocess = Kestrum.Postprocess(
        params_of(POST_PROCESS={"OutputPostprocessType": "Classification", "OutputTopK": top_k})
    )
    result = postprocess.forward(np.array(scores, dtype=np.float32))
    assert [r["category_id"] for r in result] == expected


@pytest.mark.parametrize("kind", ["DetectionYoloV8", "DetectionDamoYolo"])
def test_a_negative_class_count_is_refused(kind):
    with raises_exactly(
        RuntimeError,
        "[ERROR]Incorrect value of parameter\n"
        "Detection Postprocessor: OutputNumClasses must be 0 or more, not -1\n"
        "qv_postprocess_detection.cpp: {line} [QV::DetectionPostprocessBaseIf::configure]\n",
    ):
        Kestrum.Postprocess(params_of(POST_PROCESS={"OutputPostprocessType": kind, "OutputNumClasses": -1}))


def test_a_single_array_and_a_one_item_list_give_the_same_result():
    postprocess = Kestrum.Postprocess(params_of(POST_PROCESS={"OutputPostprocessType": "Classification"}))
    scores = np.array([0.3, 0.9], dtype=np.float32)
    assert postprocess.forward(scores) == postprocess.forward([scores])


def test_postprocess_refuses_float64_arrays():
    postprocess = Kestrum.Postprocess(Kestrum.ModelParams())
    with raises_exactly(
        RuntimeError,
        "[ERROR]Incorrect value of parameter\n"
        "numpy2Tensor: unsupported numpy dtype format 'd'\n"
        "qv_python_conversions.cpp: {line} [QV::numpy2Tensor]\n",
    ):
        postprocess.forward(np.zeros(3))


OBJECT_FRAME_REFUSAL = (
    "[ERROR]Incorrect value of parameter\n"
    "pybytes2Tensor: unsupported numpy dtype format 'O'\n"
    "qv_python_conversions.cpp: {line} [QV::pybytes2Tensor]\n"
)


@pytest.mark.parametrize("entry", ["Preprocess.forward", "AsyncRuntime.predict"])
def test_an_array_of_python_objects_is_no_frame(entry):
    frame = np.array([b"\xff\xd8", None], dtype=object)
    with raises_exactly(RuntimeError, OBJECT_FRAME_REFUSAL):
        if entry == "Preprocess.forward":
            Kestrum.Preprocess(image_params()).forward(frame)
        else:
            cfg = {"ConfigVersion": 11, "DEVICE": [{"RuntimeAgent": "DUMMY", "DeviceType": "DUMMY"}],
                   "MODEL_PARAMETERS": [{"ModelPath": "m"}]}
            with Kestrum.AsyncRuntime(json.dumps(cfg), lambda result, info, context: None) as runtime:
                runtime.predict(frame, "objects")


def test_arrays_get_the_ids_of_their_places_for_post_processors_that_name_them():
    # HandDetection finds its four outputs only by the ids PostProcessorInputs lists; every array
    # used to be id 0, so no list could name them ("input_score.empty()").
    params = params_of(
        PRE_PROCESS={"InputType": "Image", "InputN": 1, "InputH": 224, "InputW": 224, "InputC": 3},
        POST_PROCESS={"OutputPostprocessType": "HandDetection", "OutputConfThreshold": 0.5,
                      "PostProcessorInputs": [3, 0, 1, 2]},
    )
    frame_landmarks = np.arange(63, dtype=np.float32)
    world_landmarks = -np.arange(63, dtype=np.float32)
    outputs = [np.array([0.9], np.float32), np.array([0.25], np.float32), world_landmarks, frame_landmarks]
    (hand,) = Kestrum.Postprocess(params).forward(outputs)
    assert hand["score"] == pytest.approx(0.9) and hand["handedness"] == pytest.approx(0.25)
    assert hand["landmarks"][1]["landmark"] == [3, 4, 5]
    assert hand["landmarks"][1]["world_landmark"] == [-3, -4, -5]


def test_postprocessing_errors_reach_python_with_their_text():
    postprocess = Kestrum.Postprocess(params_of(POST_PROCESS={"OutputPostprocessType": "Classification"}))
    with raises_exactly(
        RuntimeError,
        "[ERROR]Inconsistent data structure\n"
        "Classification Postprocessor: the model produced no output tensors\n"
        "qv_postprocess_classification.cpp: {line} [QV::ClassificationPostprocess::forward]\n",
    ):
        postprocess.forward([])


@pytest.mark.parametrize("kind", ["fifo", "device", "too large"])
def test_a_labels_path_that_is_no_regular_file_or_too_large_is_refused(tmp_path, kind):
    if kind == "fifo":
        path = tmp_path / "labels.fifo"
        os.mkfifo(path)
        message = "Error reading file %s: not a regular file" % path
    elif kind == "device":
        path = "/dev/zero"
        message = "Error reading file /dev/zero: not a regular file"
    else:
        path = tmp_path / "labels.json"
        with open(path, "wb") as labels:
            labels.truncate(16 * 1024 * 1024 + 1)
        message = "Error reading file %s: larger than 16777216 bytes" % path
    # In a process of its own: a reader that waits or reads forever would hold the interpreter.
    program = (
        "import json, Kestrum\n"
        "params = Kestrum.ModelParams(json.dumps({'POST_PROCESS': [{'OutputPostprocessType': 'Classification',"
        " 'LabelsPath': %r}]}))\n"
        "try:\n"
        "    Kestrum.Postprocess(params)\n"
        "except RuntimeError as error:\n"
        "    print(str(error).split('\\n')[1])\n" % str(path)
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", program], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == message


def test_postprocess_takes_model_params_only():
    with pytest.raises(TypeError):
        Kestrum.Postprocess("{}")
    with pytest.raises(TypeError):
        Kestrum.Postprocess()


def logit(p):
    return float(np.log(p / (1 - p)))


def test_a_detection_model_returns_boxes_scores_and_labels(tmp_path):
    labels = tmp_path / "labels.json"
    labels.write_text(json.dumps({"0": "cat", "1": "dog"}))
    params = Kestrum.ModelParams(
        json.dumps(
            {
                "ConfigVersion": 11,
                "PRE_PROCESS": [{"InputType": "Image", "InputShape": [1, 32, 32, 3]}],
                "POST_PROCESS": [
                    {
                        "OutputPostprocessType": "DetectionYoloV8",
                        "OutputNumClasses": 2,
                        "OutputYoloRegMax": 1,
                        "OutputConfThreshold": 0.5,
                        "LabelsPath": str(labels),
                    }
                ],
            }
        )
    )
    # Two split heads of a 32x32 input: 4 anchors at stride 16 and 16 anchors at stride 8. One
    # anchor (cell 1, 1 of the finer grid) holds a box reaching one cell out on every side.
    box_small, prob_small = np.zeros((1, 2, 2, 4), np.float32), np.full((1, 2, 2, 2), -20, np.float32)
    box_large, prob_large = np.zeros((1, 4, 4, 4), np.float32), np.full((1, 4, 4, 2), -20, np.float32)
    box_large[0, 1, 1, :] = 1.0
    prob_large[0, 1, 1, 1] = logit(0.9)
    result = Kestrum.Postprocess(params).forward([box_small, prob_small, box_large, prob_large])
    assert len(result) == 1
    (detection,) = result
    assert sorted(detection) == ["bbox", "category_id", "label", "score"]
    assert detection["bbox"] == pytest.approx([4, 4, 20, 20])
    assert (detection["category_id"], detection["label"]) == (1, "dog")
    assert detection["score"] == pytest.approx(0.9)
