"""Frames, arrays and results between Python and the framework's tensors and JSON values."""

import array
import ctypes
import math

import numpy as np
import pytest

import qv_python_conversions_fixture as fixture

from helpers import raises_exactly

DEFAULT_QUANTIZATION = (-1, 1, 1.0, 0)
CONTIGUITY = ": input buffer must be C-contiguous; use numpy.ascontiguousarray() to convert it first"
CONTIGUITY_SITE = "qv_python_conversions.cpp: {line} [QV::checkCContiguous]"


def refusal(message, site):
    """The whole text of the framework's refusal of a value: tag and code text, message, raise site."""
    return "[ERROR]Incorrect value of parameter\n" + message + "\n" + site + "\n"


# ---- frames: bytes-like objects to raw byte tensors ----


def test_bytes_become_one_raw_byte_tensor():
    (tensor,) = fixture.frame_tensors(b"abc")
    assert tensor == {
        "id": 0,
        "name": "",
        "type": "QV_INT8",
        "shape": [3],
        "quantization": DEFAULT_QUANTIZATION,
        "owned": True,
        "data": b"abc",
    }


@pytest.mark.parametrize("container", [list, tuple])
def test_a_list_or_tuple_gives_one_tensor_per_element_in_order(container):
    frame = container([b"ab", bytearray(b"wxyz"), memoryview(b"x"), b""])
    tensors = fixture.frame_tensors(frame)
    assert [t["shape"] for t in tensors] == [[2], [4], [1], [0]]
    assert [t["data"] for t in tensors] == [b"ab", b"wxyz", b"x", b""]
    assert {t["type"] for t in tensors} == {"QV_INT8"}


def test_an_empty_list_gives_no_tensor():
    assert fixture.frame_tensors([]) == []


def test_a_numpy_frame_arrives_as_its_raw_bytes():
    values = np.arange(6, dtype=np.float32).reshape(2, 3)
    (tensor,) = fixture.frame_tensors(values)
    assert (tensor["type"], tensor["shape"], tensor["data"]) == ("QV_INT8", [24], values.tobytes())


@pytest.mark.parametrize(
    "frame",
    [np.array([1, "a"], dtype=object), [b"ok", np.array([None, None], dtype=object)]],
    ids=["an array", "an array in a list"],
)
def test_arrays_of_python_objects_are_refused_as_frames(frame):
    # Their bytes would be the objects' addresses.
    with raises_exactly(
        RuntimeError,
        refusal(
            "pybytes2Tensor: unsupported numpy dtype format 'O'",
            "qv_python_conversions.cpp: {line} [QV::pybytes2Tensor]",
        ),
    ):
        fixture.frame_tensors(frame)


@pytest.mark.parametrize(
    "frame, text",
    [("text", "input 0 is a str of 4 characters"), ([b"ok", "prompt"], "input 1 is a str of 6 characters")],
    ids=["str", "str in list"],
)
def test_a_str_frame_is_refused_naming_its_input_and_how_to_give_text(frame, text):
    with raises_exactly(
        RuntimeError,
        refusal(
            "pybytes2Tensor: " + text + ": a text prompt is given as bytes, for example text.encode()",
            "qv_python_conversions.cpp: {line} [QV::pybytes2Tensor]",
        ),
    ):
        fixture.frame_tensors(frame)


# The buffer protocol's mark of big-endian items: their bytes read in this machine's order are other
# numbers (a big-endian float32 wave read as inf, int16 samples off by thousands).
BIG_ENDIAN = ("pybytes2Tensor: input buffer holds big-endian numbers (format '{name}'), which would be read as this "
              "machine's little-endian ones; convert it first, for example with "
              "array.astype(array.dtype.newbyteorder('='))")


@pytest.mark.parametrize("values", [
    np.arange(4, dtype=">f4"), np.arange(4, dtype=">i2"), np.arange(4, dtype=">u8"), np.arange(4, dtype=">c8"),
    np.zeros(2, np.dtype([("a", ">i4"), ("b", "<i2")])), (ctypes.c_int32.__ctype_be__ * 2)(),
], ids=["float32", "int16", "uint64", "complex64", "a record with a big-endian field", "ctypes"])
def test_big_endian_frames_are_refused(values):
    with raises_exactly(RuntimeError, refusal(BIG_ENDIAN, "qv_python_conversions.cpp: {line} "
                                                          "[QV::checkNativeByteOrder]")):
        fixture.frame_tensors([b"fine", values])


@pytest.mark.parametrize("values", [
    np.arange(4, dtype="<f4"), np.arange(4, dtype="=i2"), np.arange(4, dtype=">u1"), np.arange(4, dtype=">i1"),
    (ctypes.c_int32.__ctype_le__ * 2)(1, 2), np.array([(1, 2)], dtype=[("a>b", "<i2"), ("c!", "<i2")]),
], ids=["little-endian float32", "native int16", "big-endian bytes", "big-endian int8", "little-endian ctypes",
        "a little-endian record whose field names hold the marks"])
def test_frames_in_this_machines_byte_order_or_of_single_bytes_arrive_as_their_bytes(values):
    (tensor,) = fixture.frame_tensors(values)
    assert tensor["data"] == bytes(memoryview(values).cast("B"))


@pytest.mark.parametrize(
    "frame",
    [[b"ok", 5], (b for b in [b"x"]), None],
    ids=["int in list", "generator", "None"],
)
def test_frames_that_are_not_bytes_like_are_refused(frame):
    with raises_exactly(
        RuntimeError,
        refusal(
            "pybytes2Tensor: input argument should be bytes array or memoryview",
            "qv_python_conversions.cpp: {line} [QV::pybytes2Tensor]",
        ),
    ):
        fixture.frame_tensors(frame)


@pytest.mark.parametrize(
    "frame",
    [np.zeros((3, 2), dtype=np.uint8).T, memoryview(b"abcdef")[::2]],
    ids=["transposed array", "strided memoryview"],
)
def test_non_contiguous_frames_are_refused(frame):
    with raises_exactly(RuntimeError, refusal("pybytes2Tensor" + CONTIGUITY, CONTIGUITY_SITE)):
        fixture.frame_tensors([b"fine", frame])


# ---- arrays: buffers to typed tensors ----


@pytest.mark.parametrize(
    "dtype, element_type",
    [
        (np.uint8, "QV_UINT8"),
        (np.int8, "QV_INT8"),
        (np.uint16, "QV_UINT16"),
        (np.int16, "QV_INT16"),
        (np.uint32, "QV_UINT32"),
        (np.int32, "QV_INT32"),
        (np.uint64, "QV_UINT64"),
        (np.int64, "QV_INT64"),
        (np.longlong, "QV_INT64"),
        (np.ulonglong, "QV_UINT64"),
        (np.float32, "QV_FLT"),
    ],
)
def test_numpy_arrays_keep_element_type_shape_and_bytes(dtype, element_type):
    values = np.arange(6).astype(dtype).reshape(2, 3)
    (tensor,) = fixture.array_tensors(values)
    assert (tensor["type"], tensor["shape"], tensor["data"]) == (element_type, [2, 3], values.tobytes())
    assert (tensor["id"], tensor["name"], tensor["quantization"]) == (0, "", DEFAULT_QUANTIZATION)


@pytest.mark.parametrize(
    "buffer, element_type",
    [
        (array.array("I", [1, 2]), "QV_UINT32"),
        (array.array("L", [1, 2]), "QV_UINT64"),  # C long is 8 bytes here
        (array.array("l", [1, 2]), "QV_INT64"),
        (memoryview(bytes(8)).cast("L"), "QV_UINT64"),
        ((ctypes.c_float * 2)(1.0, 2.0), "QV_FLT"),  # format "<f"
        ((ctypes.c_uint32 * 2)(1, 2), "QV_UINT32"),  # format "<I"
        ((ctypes.c_int64 * 2)(1, 2), "QV_INT64"),  # format "<l" or "<q"
        (b"raw", "QV_UINT8"),
    ],
    ids=["array I", "array L", "array l", "memoryview L", "ctypes float", "ctypes uint32", "ctypes int64", "bytes"],
)
def test_other_buffers_by_format_and_item_size(buffer, element_type):
    (tensor,) = fixture.array_tensors(buffer)
    assert tensor["type"] == element_type
    assert tensor["data"] == bytes(memoryview(buffer))


def test_a_zero_dimensional_array_gives_a_scalar_tensor():
    (tensor,) = fixture.array_tensors(np.array(2.5, dtype=np.float32))
    assert (tensor["type"], tensor["shape"], tensor["data"]) == ("QV_FLT", [], np.float32(2.5).tobytes())


def test_a_list_of_arrays_gives_one_tensor_each():
    tensors = fixture.array_tensors([np.zeros(2, np.uint8), np.ones((1, 1), np.int16)])
    assert [(t["type"], t["shape"]) for t in tensors] == [("QV_UINT8", [2]), ("QV_INT16", [1, 1])]
    # Each array is the output of its place, which PostProcessorInputs names by id.
    assert [t["id"] for t in tensors] == [0, 1]
    assert [t["id"] for t in fixture.array_tensors([np.zeros(1, np.uint8)] * 3)] == [0, 1, 2]


@pytest.mark.parametrize(
    "values, format_text",
    [
        (np.zeros(2, np.float64), "d"),
        (np.zeros(2, np.float16), "e"),
        (np.zeros(2, np.bool_), "?"),
        (np.zeros(2, np.complex64), "Zf"),
        (np.zeros(2, ">i4"), ">i"),
        ((ctypes.c_int32.__ctype_be__ * 2)(), ">i"),
        (np.array([1, "a"], dtype=object), "O"),
    ],
    ids=["float64", "float16", "bool", "complex64", "big-endian int32", "big-endian ctypes", "Python objects"],
)
def test_unsupported_element_types_are_refused(values, format_text):
    with raises_exactly(
        RuntimeError,
        refusal(
            f"numpy2Tensor: unsupported numpy dtype format '{format_text}'",
            "qv_python_conversions.cpp: {line} [QV::numpy2Tensor]",
        ),
    ):
        fixture.array_tensors([np.zeros(1, np.uint8), values])


def test_objects_without_buffer_are_refused_as_arrays():
    with raises_exactly(
        RuntimeError,
        refusal(
            "numpy2Tensor: input argument must support the buffer protocol",
            "qv_python_conversions.cpp: {line} [QV::numpy2Tensor]",
        ),
    ):
        fixture.array_tensors([1, 2])


def test_non_contiguous_arrays_are_refused():
    with raises_exactly(RuntimeError, refusal("numpy2Tensor" + CONTIGUITY, CONTIGUITY_SITE)):
        fixture.array_tensors(np.zeros((2, 3), np.float32).T)


# ---- results: JSON to Python, tensor objects to numpy arrays ----

NUMPY_NAMES = [
    ("QV_FLT", "float32"),
    ("QV_UINT8", "uint8"),
    ("QV_INT8", "int8"),
    ("QV_UINT16", "uint16"),
    ("QV_INT16", "int16"),
    ("QV_INT32", "int32"),
    ("QV_INT64", "int64"),
    ("QV_DBL", "float64"),
    ("QV_UINT32", "uint32"),
    ("QV_UINT64", "uint64"),
]


@pytest.mark.parametrize("type_name, numpy_name", NUMPY_NAMES)
def test_tensor_data_becomes_an_array_of_its_type_and_shape(type_name, numpy_name):
    values = np.arange(6).astype(numpy_name).reshape(3, 2)
    result = fixture.result_to_python({"shape": [3, 2], "type": type_name, "data": values.tobytes(), "id": 1})
    data = result["data"]
    assert isinstance(data, np.ndarray)
    assert data.dtype == np.dtype(numpy_name)
    assert data.shape == (3, 2)
    np.testing.assert_array_equal(data, values)
    assert data.flags["OWNDATA"] and data.flags["C_CONTIGUOUS"] and data.flags["WRITEABLE"]
    assert result["shape"] == [3, 2] and result["id"] == 1


def test_tensor_objects_anywhere_in_a_result():
    result = fixture.result_to_python(
        {"outputs": [{"name": "a", "type": "QV_UINT8", "shape": [2, 2], "raw": bytes([1, 2, 3, 4])}]}
    )
    np.testing.assert_array_equal(result["outputs"][0]["raw"], [[1, 2], [3, 4]])


def test_an_unknown_type_name_gives_a_void_array():
    data = fixture.result_to_python({"shape": [2], "type": "QV_UNDEFINED", "data": b"xy"})["data"]
    assert data.dtype == np.dtype("void") and data.shape == (2,)


def test_longer_tensor_data_is_cut_to_its_shape():
    data = fixture.result_to_python({"shape": [2], "type": "QV_UINT8", "data": b"abc"})["data"]
    assert data.tobytes() == b"ab"


@pytest.mark.parametrize(
    "shape, type_name, size",
    [([4], "QV_FLT", 8), ([2, 3], "QV_UINT8", 5), ([2**40, 2**40], "QV_UINT8", 1)],
)
def test_short_tensor_data_is_refused(shape, type_name, size):
    with raises_exactly(
        RuntimeError,
        refusal(
            f"json2pyobject: tensor data of {size} bytes is too short for shape "
            f"[{'x'.join(map(str, shape))}] of type '{type_name}'",
            "qv_python_conversions.cpp: {line} [QV::{anonymous}::numpyArrayFromBinary]",
        ),
    ):
        fixture.result_to_python({"shape": shape, "type": type_name, "data": bytes(size)})


@pytest.mark.parametrize(
    "tensor, text",
    [
        ({"shape": [1], "type": 5, "data": b"x"}, "type must be string, but is number"),
        ({"shape": "1", "type": "QV_UINT8", "data": b"x"}, "type must be array, but is string"),
    ],
)
def test_malformed_tensor_members_raise_the_json_type_error(tensor, text):
    with pytest.raises(RuntimeError, match=text):
        fixture.result_to_python(tensor)


@pytest.mark.parametrize(
    "value, expected",
    [
        (b"top", b"top"),
        ([b"in array", {"shape": [1], "type": "QV_UINT8"}], [b"in array", {"shape": [1], "type": "QV_UINT8"}]),
        ({"shape": [1], "data": b"x"}, {"shape": [1], "data": b"x"}),
        ({"type": "QV_UINT8", "data": b"x"}, {"type": "QV_UINT8", "data": b"x"}),
    ],
    ids=["top level", "inside an array", "no type", "no shape"],
)
def test_other_binary_values_become_bytes(value, expected):
    assert fixture.result_to_python(value) == expected


@pytest.mark.parametrize(
    "value, expected, expected_type",
    [
        (3.0, 3, int),
        (-2.0, -2, int),
        (1e20, 10**20, int),
        (2.5, 2.5, float),
        (True, True, bool),
        (False, False, bool),
        (7, 7, int),
        (2**63 + 5, 2**63 + 5, int),
        (-(2**62) - 3, -(2**62) - 3, int),
        (None, None, type(None)),
        ("tëxt", "tëxt", str),
    ],
)
def test_result_scalars(value, expected, expected_type):
    result = fixture.result_to_python(value)
    assert type(result) is expected_type
    assert result == expected


@pytest.mark.parametrize("value", [math.inf, -math.inf, math.nan])
def test_non_finite_numbers_stay_floats(value):
    result = fixture.result_to_python(value)
    assert type(result) is float
    assert result == value or (math.isnan(result) and math.isnan(value))


# ---- JSON arguments and results of bound functions ----


@pytest.mark.parametrize(
    "value, expected, text",
    [
        (None, None, "null"),
        (True, True, "true"),
        (5, 5, "5"),
        (-5, -5, "-5"),
        (2**64 - 1, 2**64 - 1, "18446744073709551615"),
        (-(2**63), -(2**63), "-9223372036854775808"),
        (1.0, 1.0, "1.0"),
        (np.float64(0.5), 0.5, "0.5"),
        ("ünï", "ünï", '"ünï"'),
        ((1, [2, (3,)]), [1, [2, [3]]], "[1,[2,[3]]]"),
        ({1: "x", "b": {"c": None}}, {"1": "x", "b": {"c": None}}, '{"1":"x","b":{"c":null}}'),
    ],
)
def test_json_values_cross_both_ways(value, expected, text):
    echoed = fixture.json_echo(value)
    assert echoed == expected
    assert type(echoed) is type(expected)
    assert fixture.json_text(value) == text


@pytest.mark.parametrize(
    "value",
    [b"bytes", {1, 2}, object(), 2**64, -(2**63) - 1, {"a": [b"x"]}, np.int64(3), "\ud800"],
    ids=["bytes", "set", "object", "2**64", "below int64", "nested bytes", "numpy int", "lone surrogate"],
)
def test_values_without_json_form_are_refused_as_argument_types(value):
    with pytest.raises(TypeError):
        fixture.json_echo(value)


def test_deeply_nested_values_raise_recursion_error():
    nested = []
    for _ in range(100000):
        nested = [nested]
    with pytest.raises(RecursionError):
        fixture.json_echo(nested)
