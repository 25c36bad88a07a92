"""The ModelParams class: construction, the 107 parameter properties with their defaults,
fall-backs and conversions, dirty, copies, __str__ and __dir__."""

import array
import copy
import struct
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

import Kestrum
import pelorin
from Kestrum import ModelParams

from helpers import raises_exactly

MANDATORY = object()


def single(value):
    """The single-precision number nearest to value, widened back."""
    return struct.unpack("f", struct.pack("f", value))[0]


# (name, value read from an empty collection, per-input, listed by __dir__), in registration
# order. Per-input rows read a one-item list of the value given here.
ROWS = [
    ("ConfigVersion", MANDATORY, False, False),
    ("Checksum", MANDATORY, False, False),
    ("CloudURL", "", False, False),
    ("CloudModelName", MANDATORY, False, False),
    ("CloudToken", "", False, False),
    ("MeasureTime", False, False, True),
    ("DeviceType", "CPU", False, True),
    ("RuntimeAgent", "K7R", False, True),
    ("SupportedDeviceTypes", "", False, True),
    ("DeviceMask", 18446744073709551615, False, False),
    ("DeviceTimeout_ms", -1.0, False, False),
    ("EagerBatchSize", 8, False, True),
    ("FrameQueueDepth", 8, False, True),
    ("ExtraDeviceParams", {}, False, False),
    ("ThreadPackSize", 2, False, False),
    ("SimulateAbort", False, False, False),
    ("SimulateFail", 0, False, False),
    ("SimulateParams", False, False, False),
    ("SimulateTime_ms", 0.0, False, False),
    ("SimulatePreprocessor", False, False, False),
    ("InputN", 0, True, True),
    ("InputH", 0, True, True),
    ("InputW", 0, True, True),
    ("InputC", 0, True, True),
    ("InputShape", [], True, True),
    ("InputQuantEn", False, True, True),
    ("InputType", "Image", True, True),
    ("InputFmt", "auto", True, False),
    ("InputTensorLayout", "auto", True, True),
    ("InputImgFmt", "JPEG", True, False),
    ("InputImgRawDataType", "QV_UINT8", True, False),
    ("InputRawDataType", "QV_UINT8", True, True),
    ("InputImgRotation", 0, True, False),
    ("InputColorSpace", "RGB", True, True),
    ("InputResizeMethod", "bilinear", True, True),
    ("InputPadMethod", "letterbox", True, True),
    ("InputCropPercentage", 1.0, True, True),
    ("ImageBackend", "auto", True, True),
    ("InputImgNormEn", False, True, True),
    ("InputImgNormCoeff", 1 / 255, True, True),
    ("InputImgMean", [], True, True),
    ("InputImgStd", [], True, True),
    ("InputImgQuantOffset", 0.0, True, False),
    ("InputImgQuantScale", 1.0, True, False),
    ("InputImgSliceType", "None", True, False),
    ("InputQuantOffset", 0.0, True, True),
    ("InputQuantScale", 1.0, True, True),
    ("InputFrameSize", 400, True, False),
    ("InputFrameHopStepSize", 160, True, False),
    ("InputSamplingRate", 16000.0, True, True),
    ("InputWaveformSize", 15600, True, True),
    ("InputMelFrequencyRange", [], True, False),
    ("InputNormEn", False, True, True),
    ("InputNormCoeff", 1 / 255, True, True),
    ("InputNormMean", [], True, True),
    ("InputNormStd", [], True, True),
    ("InputScaleEn", False, True, True),
    ("InputScaleCoeff", 1 / 255, True, True),
    ("ModelPath", MANDATORY, False, True),
    ("ModelInputN", 0, False, False),
    ("ModelInputH", 0, False, False),
    ("ModelInputW", 0, False, False),
    ("ModelInputC", 0, False, False),
    ("ModelQuantEn", False, False, False),
    ("ModelFmt", "auto", False, False),
    ("ModelSchedulerThreshold", 0.0, False, False),
    ("CalibrationFilePath", "", False, True),
    ("UseFloat16", False, False, True),
    ("CompilerOptions", {}, False, False),
    ("LLMContextSize", 4096, False, False),
    ("LLMMaxNewTokens", 100, False, False),
    ("LLMTemperature", 0.800000011920929, False, False),
    ("LLMTopK", 40, False, False),
    ("LLMTopP", 0.949999988079071, False, False),
    ("LLMMinP", 0.05000000074505806, False, False),
    ("OutputPostprocessType", "None", False, True),
    ("InferenceResultsType", "", False, True),
    ("OutputConfThreshold", 0.3, False, True),
    ("OutputNMSThreshold", 0.6, False, True),
    ("OutputTopK", 0, False, True),
    ("MaxDetections", 100, False, True),
    ("MaxDetectionsPerClass", 100, False, True),
    ("MaxClassesPerDetection", 1, False, True),
    ("UseRegularNMS", True, False, True),
    ("SigmoidOnCLS", False, False, True),
    ("PythonFile", "", False, True),
    ("PostProcessorInputs", [], False, False),
    ("OutputNumClasses", 20, False, True),
    ("OutputNumLandmarks", 17, False, True),
    ("OutputSoftmaxEn", False, False, True),
    ("OutputClassIDAdjustment", 0, False, True),
    ("OutputYoloAnchors", [], False, True),
    ("OutputYoloStrides", [8, 16, 32], False, True),
    ("OutputYoloRegMax", 16, False, False),
    ("OutputYoloBoxScales", [], False, False),
    ("OutputShapePerLandmark", 3, False, False),
    ("OutputTensorLayout", "NHWC", False, True),
    ("YScale", 1.0, False, False),
    ("XScale", 1.0, False, False),
    ("HScale", 1.0, False, False),
    ("WScale", 1.0, False, False),
    ("NMSRadius", 10.0, False, False),
    ("Stride", 16, False, False),
    ("PoseThreshold", 0.8, False, True),
    ("LabelsPath", "", False, False),
    ("LandmarkLabels", [], False, False),
    ("Connections", {}, False, False),
]
NAMES = [row[0] for row in ROWS]
PER_INPUT = {row[0] for row in ROWS if row[2]}
LISTED = [row[0] for row in ROWS if row[3]]


def test_the_table_has_107_rows_38_per_input_and_56_listed():
    assert (len(ROWS), len(set(NAMES)), len(PER_INPUT), len(LISTED)) == (107, 107, 38, 56)


def test_members_are_registered_in_order():
    members = [name for name in vars(ModelParams) if not name.startswith("_") or name in
               ("__init__", "__copy__", "__deepcopy__", "__dir__", "__str__")]
    expected = ["__init__", "dirty", "__copy__", "__deepcopy__", "__dir__", "__str__"]
    for name in NAMES:
        expected += [name + "_defined", name]
    assert members == expected


def test_docstrings():
    assert ModelParams.__init__.__doc__.split("\n\n", 1)[1].strip() == "JSON text"
    assert "json_text: str = '{}'" in ModelParams.__init__.__doc__
    assert ModelParams.dirty.__doc__ == "flag to check if at least one of the parameters was changed"
    for name in NAMES:
        assert getattr(ModelParams, name).__doc__ == "Parameter " + name
        defined = getattr(ModelParams, name + "_defined")
        assert defined.__doc__.startswith(name + "_defined(self: Kestrum.ModelParams, index: ")
        assert defined.__doc__.split("\n\n", 1)[1].strip() == "Parameter " + name + " is defined"
        assert getattr(ModelParams, name).fdel is None


@pytest.mark.parametrize("name, default, per_input, listed", ROWS, ids=NAMES)
def test_value_of_an_empty_collection(name, default, per_input, listed):
    params = ModelParams()
    if default is MANDATORY:
        with pytest.raises(RuntimeError):
            getattr(params, name)
        return
    value = getattr(params, name)
    expected = [default] if per_input else default
    assert value == expected
    assert type(value) is type(expected)
    if per_input:
        assert type(value[0]) is type(default)
    assert not getattr(params, name + "_defined")(0)
    assert params.dirty is False


@pytest.mark.parametrize(
    "name, location",
    [
        ("ConfigVersion", ""),
        ("Checksum", ""),
        ("CloudModelName", ""),
        ("ModelPath", " in section 'MODEL_PARAMETERS[ 0 ]'"),
    ],
)
def test_missing_mandatory_parameters_raise(name, location):
    params = ModelParams()
    with raises_exactly(
        RuntimeError,
        "[ERROR]Incorrect value of parameter\n"
        f"Incorrect JSON configuration: parameter '{name}'{location} is missing\n"
        "qv_json_helpers.h: {line} [QV::jsonGetMandatoryValue]\n",
    ):
        getattr(params, name)
    assert str(params) == str(ModelParams())


def test_single_precision_defaults_are_rounded_and_doubles_are_not():
    params = ModelParams()
    assert params.LLMTemperature == single(0.8) != 0.8
    assert params.PoseThreshold == 0.8
    assert params.InputImgQuantScale == [1.0]


# ---- construction ----


@pytest.mark.parametrize("args", [(), ("{}",), (b"{}",), (bytearray(b"{}"),)])
def test_construction_of_an_empty_collection(args):
    params = ModelParams(*args)
    assert params.dirty is False
    assert str(params) == str(ModelParams(json_text="{}"))


def test_construction_from_bytes_holding_an_object():
    assert ModelParams(b'{"ConfigVersion": 7}').ConfigVersion == 7


@pytest.mark.parametrize("text", ["[]", "5", "null", '"text"'])
def test_json_that_is_not_an_object_is_refused(text):
    with raises_exactly(
        RuntimeError,
        "[ERROR]Execution failed\n"
        "Condition 'm_cfg.is_object() is true' is not met: m_cfg.is_object() is false. "
        "ModelParams must be initialized with string containing json object\n"
        "qv_model_parameters.cpp: {line} [Variant>::ModelParams]\n",
    ):
        ModelParams(text)


@pytest.mark.parametrize("text", ["", "{", "{'a': 1}"])
def test_invalid_json_is_refused(text):
    with pytest.raises(RuntimeError) as error:
        ModelParams(text)
    lines = str(error.value).split("\n")
    assert lines[0] == "[ERROR]Parsing error"
    assert lines[1].startswith("[json.exception.parse_error.101] parse error")


@pytest.mark.parametrize(
    "text, message",
    [
        ('{"ExtraDeviceParams": ' + "[" * 70000 + "]" * 70000 + "}", "JSON text nested deeper than 256 levels (at offset 277)"),
        ('{"ConfigVersion": 11}\0{"ConfigVersion": 12}', "JSON text holds a NUL character at offset 21"),
    ],
    ids=["nested 70000 levels", "a NUL after the object"],
)
def test_texts_nested_too_deep_or_holding_a_nul_are_refused(text, message):
    with raises_exactly(
        RuntimeError, "[ERROR]Parsing error\n" + message + "\nqv_model_parameters.cpp: {line} [Variant>::ModelParams]\n"
    ):
        ModelParams(text)


@pytest.mark.parametrize("argument", [5, None, ["{}"], {"a": 1}])
def test_construction_from_other_types_is_an_argument_mismatch(argument):
    with pytest.raises(TypeError):
        ModelParams(argument)


# ---- __str__ and __dir__ ----


def test_str_of_an_empty_collection_fills_the_overridable_defaults():
    params = ModelParams()
    text = (
        '{"CloudModelName":"","CloudToken":"","CloudURL":"","DEVICE":[],"MODEL_PARAMETERS":[],'
        '"MeasureTime":false,"POST_PROCESS":[],"PRE_PROCESS":[]}'
    )
    assert str(params) == text
    assert str(params) == text
    assert params.dirty is False
    assert not params.CloudURL_defined(0)


def test_str_keeps_non_ascii_text_raw():
    params = ModelParams('{"ModelPath": "x"}')
    params.Checksum = "prüf✓"
    assert '"Checksum":"prüf✓"' in str(params)


def test_dir_lists_the_fixed_names():
    params = ModelParams('{"ConfigVersion": 3}')
    assert params.__dir__() == LISTED
    assert dir(params) == sorted(LISTED)
    assert dir(params)[:3] == ["CalibrationFilePath", "DeviceType", "EagerBatchSize"]
    for hidden in ("ConfigVersion", "dirty", "InputN_defined"):
        assert hidden not in dir(params)
    assert params.ConfigVersion == 3 and params.InputN_defined(0) is False and params.dirty is False


# ---- defined checks ----


@pytest.mark.parametrize(
    "text, name, index, expected",
    [
        ('{"ConfigVersion": 1}', "ConfigVersion", 3, True),
        ('{"ConfigVersion": 1}', "ConfigVersion", -5, True),
        ('{"DEVICE": [{"DeviceType": "GPU"}]}', "DeviceType", 0, True),
        ('{"DEVICE": [{"DeviceType": "GPU"}]}', "DeviceType", -1, False),
        ('{"DEVICE": [{"DeviceType": "GPU"}]}', "DeviceType", 1, False),
        ('{"DEVICE": [{}, {"DeviceType": "GPU"}]}', "DeviceType", 1, True),
        ('{"DEVICE": {"DeviceType": "GPU"}}', "DeviceType", 0, False),
        ('{"PRE_PROCESS": [{}, {}], "MODEL_PARAMETERS": [{"ModelInputH": 224}]}', "InputH", 0, True),
        ('{"PRE_PROCESS": [{}, {}], "MODEL_PARAMETERS": [{"ModelInputH": 224}]}', "InputH", 1, False),
        ('{"MODEL_PARAMETERS": [{"ModelFmt": "NCHW"}]}', "InputTensorLayout", 0, True),
        ('{"PRE_PROCESS": [{"InputImgNormEn": true}]}', "InputScaleEn", 0, True),
    ],
)
def test_defined_checks(text, name, index, expected):
    assert getattr(ModelParams(text), name + "_defined")(index) is expected


@pytest.mark.parametrize("index", [2.0, "0", None, 2**31, -(2**31) - 1])
def test_defined_check_index_must_be_a_32_bit_int(index):
    with pytest.raises(TypeError):
        ModelParams().InputN_defined(index)


def test_defined_check_index_is_positional_or_named():
    params = ModelParams('{"DEVICE": [{"DeviceType": "GPU"}]}')
    assert params.DeviceType_defined(index=0) is True
    with pytest.raises(TypeError):
        params.DeviceType_defined()


# ---- fall-backs ----


def test_tensor_layout_falls_back_to_input_format_then_model_format():
    params = ModelParams('{"MODEL_PARAMETERS": [{"ModelFmt": "NCHW"}]}')
    assert params.InputTensorLayout == ["NCHW"]
    assert params.InputFmt_defined(0) and params.InputTensorLayout_defined(0)
    params.InputFmt = ["NHWC"]
    assert params.InputTensorLayout == ["NHWC"]
    assert params.ModelFmt == "NCHW"
    assert not params.InputTensorLayout_defined(1)


def test_fall_backs_keep_the_input_index():
    params = ModelParams('{"PRE_PROCESS": [{}, {}], "MODEL_PARAMETERS": [{"ModelInputH": 224}]}')
    assert params.InputH == [224, 0]


@pytest.mark.parametrize(
    "entry, name, expected",
    [
        ({"InputImgNormCoeff": 0.5}, "InputScaleCoeff", [0.5]),
        ({"InputImgNormCoeff": 0.5, "InputNormCoeff": 0.25}, "InputScaleCoeff", [0.25]),
        ({"InputImgNormEn": True}, "InputScaleEn", [True]),
        ({"InputImgRawDataType": "QV_FLT"}, "InputRawDataType", ["QV_FLT"]),
        ({"InputImgQuantScale": 0.1}, "InputQuantScale", [single(0.1)]),
        ({"InputImgMean": [1, 2]}, "InputNormMean", [[1.0, 2.0]]),
    ],
)
def test_pre_process_fall_back_chains(entry, name, expected):
    import json

    params = ModelParams(json.dumps({"PRE_PROCESS": [entry]}))
    assert getattr(params, name) == expected


def test_a_set_writes_only_the_row_and_hides_its_chain():
    params = ModelParams('{"MODEL_PARAMETERS": [{"ModelQuantEn": true}]}')
    assert params.InputQuantEn == [True]
    params.InputQuantEn = [False]
    assert params.InputQuantEn == [False]
    assert params.ModelQuantEn is True


# ---- per-input lists ----


def test_a_per_input_set_on_an_empty_collection_creates_one_input():
    params = ModelParams()
    assert params.InputN == [0]
    params.InputN = [5, 6]
    assert params.InputN == [5]
    assert params.dirty is True
    assert '"PRE_PROCESS":[{' in str(params) and '"InputN":5' in str(params)
    assert params.InputN_defined(0) and not params.InputN_defined(1)


@pytest.mark.parametrize(
    "value, expected, dirty",
    [
        ([100], [100, 2], True),
        ([100, 200, 300], [100, 200], True),
        ([], [1, 2], False),
        ((7, 8), [7, 8], True),
        (range(3, 5), [3, 4], True),
        ((v for v in [9, 10]), [9, 10], True),
        (np.array([11, 12]), [11, 12], True),
        ([1, 2], [1, 2], False),
    ],
    ids=["shorter", "longer", "empty", "tuple", "range", "generator", "numpy", "unchanged"],
)
def test_per_input_sets_write_at_most_one_value_per_input(value, expected, dirty):
    params = ModelParams('{"PRE_PROCESS": [{"InputH": 1}, {"InputH": 2}]}')
    params.InputH = value
    assert params.InputH == expected
    assert params.dirty is dirty


@pytest.mark.parametrize("section", ["[]", "null"])
def test_an_empty_or_null_pre_process_has_no_inputs(section):
    params = ModelParams('{"PRE_PROCESS": %s}' % section)
    assert params.InputH == [] and params.InputShape == [] and params.InputType == []
    params.InputH = [1]
    params.InputType = ["Audio"]
    assert params.InputH == [] and params.dirty is False


@pytest.mark.parametrize(
    "inputs, value, expected",
    [
        (1, "BGR", ["B"]),
        (3, "BGR", ["B", "G", "R"]),
        (1, ("BGR",), ["BGR"]),
    ],
)
def test_a_str_is_a_list_of_its_characters(inputs, value, expected):
    params = ModelParams('{"PRE_PROCESS": [%s]}' % ", ".join(["{}"] * inputs))
    params.InputColorSpace = value
    assert params.InputColorSpace == expected


def test_a_refused_item_keeps_the_items_before_it():
    params = ModelParams('{"PRE_PROCESS": [{}, {}]}')
    with pytest.raises(RuntimeError) as error:
        params.InputH = [100, "high"]
    assert str(error.value).startswith("Unable to cast Python instance of type <class 'str'>")
    assert params.InputH == [100, 0]
    assert params.dirty is True


@pytest.mark.parametrize("value", [5, None, 2.5])
def test_per_input_values_must_be_iterable(value):
    params = ModelParams()
    with pytest.raises(TypeError):
        params.InputH = value
    assert params.dirty is False and str(params) == str(ModelParams())


def test_per_input_list_valued_rows_take_a_list_per_input():
    params = ModelParams('{"PRE_PROCESS": [{}, {}]}')
    params.InputShape = [[1, 224, 224, 3], (1, 3)]
    params.InputImgMean = [[0.1, 0.2, 0.3]]
    assert params.InputShape == [[1, 224, 224, 3], [1, 3]]
    assert params.InputImgMean == [[single(0.1), single(0.2), single(0.3)], []]
    assert params.InputNormMean == [[single(0.1), single(0.2), single(0.3)], []]


# ---- scalar conversions ----


@pytest.mark.parametrize(
    "name, value, expected",
    [
        ("MaxDetections", True, 1),
        ("MaxDetections", -2147483648, -2147483648),
        ("MaxDetections", np.int32(7), 7),
        ("OutputConfThreshold", 1, 1.0),
        ("OutputConfThreshold", np.float32(0.5), 0.5),
        ("LLMTopP", 0.95, 0.949999988079071),
        ("LLMMinP", 1, 1.0),
        ("UseRegularNMS", None, False),
        ("UseRegularNMS", 0, False),
        ("UseRegularNMS", 2.5, True),
        ("UseRegularNMS", np.bool_(False), False),
        ("MeasureTime", True, True),
        ("DeviceMask", 18446744073709551615, 18446744073709551615),
        ("DeviceMask", 0, 0),
        ("ModelPath", b"model.xml", "model.xml"),
        ("ModelPath", bytearray(b"m.bin"), "m.bin"),
        ("ModelPath", "módel.xml", "módel.xml"),
        ("ExtraDeviceParams", {1: (2, 3)}, {"1": [2, 3]}),
        ("ExtraDeviceParams", [None, True, 1.5, "x"], [None, True, 1.5, "x"]),
        ("ExtraDeviceParams", 5, 5),
        ("CompilerOptions", {"a": {"b": [1, {"c": None}]}}, {"a": {"b": [1, {"c": None}]}}),
        ("OutputYoloStrides", range(2), [0, 1]),
        ("OutputYoloStrides", bytearray(b"\x01\x02"), [1, 2]),
        ("OutputYoloStrides", np.array([4, 8]), [4, 8]),
        ("OutputYoloAnchors", [[[1, 2], [3, 4]], [(5, 6)]], [[[1, 2], [3, 4]], [[5, 6]]]),
        ("OutputYoloBoxScales", [0.1], [single(0.1)]),
        ("LandmarkLabels", ["nose", "eye"], ["nose", "eye"]),
        ("Connections", {"nose": [1, 2]}, {"nose": [1, 2]}),
        ("PostProcessorInputs", (), []),
    ],
)
def test_scalar_sets_convert_and_read_back(name, value, expected):
    params = ModelParams()
    setattr(params, name, value)
    result = getattr(params, name)
    assert result == expected
    assert type(result) is type(expected)
    assert params.dirty is True


@pytest.mark.parametrize(
    "name, value",
    [
        ("MaxDetections", 2.0),
        ("MaxDetections", "3"),
        ("MaxDetections", None),
        ("DeviceMask", 1.0),
        ("OutputConfThreshold", "0.5"),
        ("OutputConfThreshold", None),
        ("UseRegularNMS", "yes"),
        ("UseRegularNMS", []),
        ("UseRegularNMS", {}),
        ("ModelPath", 5),
        ("ModelPath", None),
        ("ExtraDeviceParams", {1, 2}),
        ("ExtraDeviceParams", b"bytes"),
        ("ExtraDeviceParams", {"a": [object()]}),
        ("OutputYoloStrides", "816"),
        ("OutputYoloStrides", b"\x01"),
        ("OutputYoloStrides", (v for v in [1])),
        ("OutputYoloStrides", [1, "2"]),
        ("OutputYoloStrides", {8: 16}),
        ("LandmarkLabels", "nose"),
        ("Connections", [("nose", [1])]),
        ("Connections", {1: [1]}),
        ("Connections", {"nose": 1}),
    ],
)
def test_refused_scalar_sets_change_nothing(name, value):
    params = ModelParams('{"ModelPath": "kept"}')
    before = str(params)
    with pytest.raises(RuntimeError) as error:
        setattr(params, name, value)
    assert str(error.value).startswith("Unable to cast Python instance of type " + str(type(value)))
    assert str(params) == before and params.dirty is False


SINGLE_RANGE = "-3.4028234663852886e+38 to 3.4028234663852886e+38"
INT_RANGE = "-2147483648 to 2147483647"


@pytest.mark.parametrize(
    "name, value, place, shown",
    [
        ("DeviceTimeout_ms", float("inf"), " in section 'DEVICE[ 0 ]'", "inf"),
        ("DeviceTimeout_ms", float("-inf"), " in section 'DEVICE[ 0 ]'", "-inf"),
        ("OutputConfThreshold", float("nan"), " in section 'POST_PROCESS[ 0 ]'", "nan"),
        ("OutputYoloBoxScales", [0.5, float("inf")], " in section 'POST_PROCESS[ 0 ]'", "inf"),
        ("InputNormMean", [[0.5, float("nan")]], " in section 'PRE_PROCESS[ 0 ]'", "nan"),
    ],
)
def test_a_set_refuses_a_number_that_is_not_finite_naming_the_parameter(name, value, place, shown):
    params = ModelParams('{"PRE_PROCESS": [{}], "ModelPath": "kept"}')
    before = str(params)
    with raises_exactly(RuntimeError, "[ERROR]Incorrect value of parameter\nIncorrect value: parameter '%s'%s cannot "
                                      "take %s: its values are finite numbers\nqv_model_parameters.cpp: {line} "
                                      "[QV::ModelParamsDetail::valueNotFiniteRefuse]\n" % (name, place, shown)):
        setattr(params, name, value)
    # Nothing was written, so the text still reads back.
    assert str(params) == before and params.dirty is False
    assert str(ModelParams(str(params))) == before


@pytest.mark.parametrize(
    "name, value, shown, bounds",
    [
        ("LLMTopP", 1e300, "1e+300", SINGLE_RANGE),
        ("LLMTopP", -3.5e38, "-3.5e+38", SINGLE_RANGE),
        ("OutputYoloBoxScales", [0.5, 1e39], "1e+39", SINGLE_RANGE),
        ("OutputConfThreshold", 10**400, str(10**400), "-1.7976931348623157e+308 to 1.7976931348623157e+308"),
        ("MaxDetections", 2**31, "2147483648", "-2147483648 to 2147483647"),
        ("DeviceMask", -1, "-1", "0 to 18446744073709551615"),
        ("DeviceMask", 2**64, "18446744073709551616", "0 to 18446744073709551615"),
        ("InputH", [2**40], "1099511627776", "-2147483648 to 2147483647"),
    ],
)
def test_a_set_refuses_a_number_beyond_its_parameters_type_naming_it(name, value, shown, bounds):
    params = ModelParams('{"PRE_PROCESS": [{}], "ModelPath": "kept"}')
    before = str(params)
    with raises_exactly(RuntimeError, "[ERROR]Incorrect value of parameter\nIncorrect value: parameter '%s' cannot "
                                      "take %s: it lies beyond the range of its type, %s\nqv_python_model_params.cpp: "
                                      "{line} [QV::{anonymous}::numberRangeCheck]\n" % (name, shown, bounds)):
        setattr(params, name, value)
    assert str(params) == before and params.dirty is False
    # At the edge of the type the value is taken.
    params.LLMTopP = 3.4028234663852886e+38
    assert params.LLMTopP == 3.4028234663852886e+38


class RaisingIndex:
    """A number whose __index__ raises, as a broken user type's may."""

    def __index__(self):
        raise ValueError("no index today")

    def __repr__(self):
        return "RaisingIndex()"


# A number is stored as the user wrote it or refused: a whole-number row takes only what is whole
# by its kind, never a fraction of another kind rounded down; a real-number row every real kind,
# no complex one, and each within its type's range. (name, value, what reads back; or the type of
# the refused value and what the row takes.)
NUMBER_KINDS = [
    ("MaxDetections", np.int16(3), 3),
    ("MaxDetections", np.uint64(5), 5),
    ("MaxDetections", np.float32(2.5), (np.float32, "int")),
    ("MaxDetections", np.float32(2.0), (np.float32, "int")),
    ("MaxDetections", np.float16(2.5), (np.float16, "int")),
    ("MaxDetections", np.longdouble(2.5), (np.longdouble, "int")),
    ("MaxDetections", Decimal("2.5"), (Decimal, "int")),
    ("MaxDetections", Fraction(5, 2), (Fraction, "int")),
    ("MaxDetections", complex(2, 1), (complex, "int")),
    ("MaxDetections", np.complex64(2 + 1j), (np.complex64, "int")),
    ("OutputYoloStrides", [8, np.float32(16.5)], (np.float32, "int")),
    ("InputH", [Fraction(5, 2)], (Fraction, "int")),
    ("OutputConfThreshold", Decimal("0.5"), 0.5),
    ("OutputConfThreshold", Fraction(1, 4), 0.25),
    ("OutputConfThreshold", np.float16(0.5), 0.5),
    ("OutputConfThreshold", np.longdouble(0.25), 0.25),
    ("OutputConfThreshold", complex(0.5, 0), (complex, "float")),
    ("OutputConfThreshold", np.complex64(0.5), (np.complex64, "float")),
    ("OutputYoloBoxScales", [0.5, np.complex128(0.5 + 1j)], (np.complex128, "float")),
]


@pytest.mark.parametrize("module", [Kestrum, pelorin], ids=["Kestrum", "pelorin"])
@pytest.mark.parametrize("name, value, expected", NUMBER_KINDS)
def test_a_number_is_stored_as_written_or_refused_naming_the_parameter(module, name, value, expected):
    params = module.ModelParams('{"PRE_PROCESS": [{}], "ModelPath": "kept"}')
    before = str(params)
    if not isinstance(expected, tuple):
        setattr(params, name, value)
        read = getattr(params, name)
        assert (read[0] if isinstance(read, list) else read) == expected
        return
    kind, takes = expected
    with raises_exactly(RuntimeError, "Unable to cast Python instance of type %s to parameter '%s', which takes %s"
                                      % (kind, name, takes)):
        setattr(params, name, value)
    assert str(params) == before and params.dirty is False


@pytest.mark.parametrize(
    "name, value, words, function",
    [
        # Every real kind is held to the range of the row's type, not only float and int.
        ("LLMTopP", Decimal("1e300"), "Decimal('1E+300'): it lies beyond the range of its type, " + SINGLE_RANGE,
         "numberRangeCheck"),
        ("LLMTopP", np.longdouble("1e300"), "np.longdouble('1e+300'): it lies beyond the range of its type, "
         + SINGLE_RANGE, "numberRangeCheck"),
        ("OutputConfThreshold", Fraction(10**400), "Fraction(%d, 1): it lies beyond the range of its type, "
         "-1.7976931348623157e+308 to 1.7976931348623157e+308" % 10**400, "numberRangeCheck"),
        # What the value's own methods raise, in words of the parameter.
        ("OutputYoloStrides", np.array(5), "array(5): TypeError: len() of unsized object", "paramValueLoad"),
        ("MaxDetections", RaisingIndex(), "RaisingIndex(): ValueError: no index today", "paramValueLoad"),
        ("OutputYoloStrides", [8, RaisingIndex()], "[8, RaisingIndex()]: ValueError: no index today",
         "paramValueLoad"),
        ("OutputYoloStrides", range(2**62), "range(0, 4611686018427387904): it holds more items than memory can",
         "paramValueLoad"),
    ],
)
def test_a_value_that_cannot_be_read_is_refused_naming_the_parameter(name, value, words, function):
    params = ModelParams('{"PRE_PROCESS": [{}], "ModelPath": "kept"}')
    before = str(params)
    with raises_exactly(RuntimeError, "[ERROR]Incorrect value of parameter\nIncorrect value: parameter '%s' cannot "
                                      "take %s\nqv_python_model_params.cpp: {line} [QV::{anonymous}::%s]\n"
                                      % (name, words, function)):
        setattr(params, name, value)
    assert str(params) == before and params.dirty is False


def generator(values):
    return (value for value in values)


# A list parameter set from sequences of each kind, whose items numpy, array.array and range make
# anew on each access (an item must outlive the access that made it): (name, value, what reads
# back, or the refused item as the error shows it and the bounds of its type); a generator comes
# from a function, so that each run gets a fresh one.
SEQUENCE_KINDS = [
    ("OutputYoloBoxScales", [0.5, 0.25], [0.5, 0.25]),
    ("OutputYoloBoxScales", (0.5, 1e39), ("1e+39", SINGLE_RANGE)),
    ("OutputYoloBoxScales", np.array([0.5, 0.25]), [0.5, 0.25]),
    ("OutputYoloBoxScales", np.array([1e39]), ("np.float64(1e+39)", SINGLE_RANGE)),
    ("OutputYoloBoxScales", np.array([0.5, 0.25], dtype=np.float32), [0.5, 0.25]),
    ("OutputYoloBoxScales", array.array("d", [0.5, 0.25]), [0.5, 0.25]),
    ("OutputYoloBoxScales", array.array("d", [1e39]), ("1e+39", SINGLE_RANGE)),
    ("OutputYoloBoxScales", [np.float64(0.5), np.float32(0.25)], [0.5, 0.25]),
    ("OutputYoloBoxScales", [np.float64(1e39)], ("np.float64(1e+39)", SINGLE_RANGE)),
    ("OutputYoloStrides", np.array([8, 2**31 - 1]), [8, 2**31 - 1]),
    ("OutputYoloStrides", np.array([8, 2**31]), ("np.int64(2147483648)", INT_RANGE)),
    ("OutputYoloStrides", array.array("q", [-2**31]), [-2**31]),
    ("OutputYoloStrides", array.array("q", [2**31]), ("2147483648", INT_RANGE)),
    ("OutputYoloStrides", [np.int64(16), np.int32(32)], [16, 32]),
    ("PostProcessorInputs", range(2**31 - 2, 2**31), [2**31 - 2, 2**31 - 1]),
    ("PostProcessorInputs", range(2**31, 2**31 + 2), ("2147483648", INT_RANGE)),
    ("OutputYoloAnchors", np.array([[[1, 2], [3, 4]]]), [[[1, 2], [3, 4]]]),
    ("OutputYoloAnchors", [np.array([[1, 2**31]])], ("np.int64(2147483648)", INT_RANGE)),
    ("InputNormMean", [np.array([0.5, 0.25])], [[0.5, 0.25]]),
    ("InputNormMean", [np.array([0.5, 1e39])], ("np.float64(1e+39)", SINGLE_RANGE)),
    ("InputNormMean", np.array([[0.5, 0.25]]), [[0.5, 0.25]]),
    ("InputNormMean", lambda: generator([array.array("f", [0.5, 0.25])]), [[0.5, 0.25]]),
    ("InputNormMean", lambda: generator([range(3)]), [[0.0, 1.0, 2.0]]),
    ("InputH", np.array([2**31]), ("np.int64(2147483648)", INT_RANGE)),
    ("InputH", range(2**31, 2**31 + 1), ("2147483648", INT_RANGE)),
]


@pytest.mark.parametrize("module", [Kestrum, pelorin], ids=["Kestrum", "pelorin"])
@pytest.mark.parametrize("name, value, expected", SEQUENCE_KINDS)
def test_list_parameters_take_every_kind_of_sequence(module, name, value, expected):
    params = module.ModelParams('{"PRE_PROCESS": [{}], "ModelPath": "kept"}')
    before = str(params)
    if callable(value):  # a generator, made anew for each module
        value = value()
    if isinstance(expected, list):
        setattr(params, name, value)
        assert getattr(params, name) == expected
        return
    shown, bounds = expected
    with raises_exactly(RuntimeError, "[ERROR]Incorrect value of parameter\nIncorrect value: parameter '%s' cannot "
                                      "take %s: it lies beyond the range of its type, %s\nqv_python_model_params.cpp: "
                                      "{line} [QV::{anonymous}::numberRangeCheck]\n" % (name, shown, bounds)):
        setattr(params, name, value)
    assert str(params) == before and params.dirty is False


def test_a_single_precision_value_beyond_its_range_in_the_text_is_refused_on_read():
    params = ModelParams('{"MODEL_PARAMETERS": [{"LLMTopP": 1e300}]}')
    with raises_exactly(RuntimeError, "[ERROR]Incorrect value of parameter\nIncorrect JSON configuration: parameter "
                                      "'LLMTopP' in section 'MODEL_PARAMETERS[ 0 ]' has value 1e+300, which is out of "
                                      "its range\nqv_model_parameters.cpp: {line} "
                                      "[QV::ModelParamsDetail::valueRangeRefuse]\n"):
        params.LLMTopP


def test_an_equal_value_leaves_dirty_clear():
    params = ModelParams('{"POST_PROCESS": [{"OutputConfThreshold": 0.5}]}')
    params.OutputConfThreshold = 0.5
    assert params.dirty is False
    params.OutputConfThreshold = 0.25
    assert params.dirty is True
    params.dirty = False
    assert params.dirty is False
    params.LLMTopP = 0.95
    params.dirty = False
    params.LLMTopP = single(0.95)
    assert params.dirty is False


@pytest.mark.parametrize("value, expected", [(True, True), (1, True), (0.0, False), (None, False)])
def test_dirty_takes_bools(value, expected):
    params = ModelParams()
    params.dirty = value
    assert params.dirty is expected


@pytest.mark.parametrize("value", ["x", [1]])
def test_dirty_refuses_what_the_bool_conversion_refuses(value):
    params = ModelParams()
    with pytest.raises(TypeError):
        params.dirty = value
    assert params.dirty is False


# ---- stored values of the wrong kind and odd sections ----


@pytest.mark.parametrize(
    "text, name, read, message",
    [
        ('{"ConfigVersion": 1e26}', "ConfigVersion", None, "parameter 'ConfigVersion' has value 1e+26"),
        ('{"DEVICE": [{"DeviceMask": 1e30}]}', "DeviceMask", None,
         "parameter 'DeviceMask' in section 'DEVICE[ 0 ]' has value 1e+30"),
        ('{"POST_PROCESS": [{"OutputTopK": -1}]}', "OutputTopK", None,
         "parameter 'OutputTopK' in section 'POST_PROCESS[ 0 ]' has value -1"),
        ('{"PRE_PROCESS": [{"InputShape": [-1, 2]}]}', "InputShape", None,
         "parameter 'InputShape' in section 'PRE_PROCESS[ 0 ]' has value [-1,2]"),
        ('{"ConfigVersion": 13.0}', "ConfigVersion", 13, None),
        ('{"DEVICE": [{"DeviceMask": -1}]}', "DeviceMask", 2**64 - 1, None),
    ],
    ids=["ConfigVersion 1e26", "DeviceMask 1e30", "OutputTopK -1", "InputShape [-1, 2]", "13.0", "mask -1"],
)
def test_integer_parameters_out_of_range_in_the_text_are_refused(text, name, read, message):
    params = ModelParams(text)
    if message is None:
        value = getattr(params, name)
        assert value == read or value == [read]
        return
    with raises_exactly(
        RuntimeError,
        "[ERROR]Incorrect value of parameter\n"
        "Incorrect JSON configuration: " + message + ", which is out of its range\n"
        "qv_model_parameters.cpp: {line} [QV::ModelParamsDetail::valueRangeRefuse]\n",
    ):
        getattr(params, name)


def test_a_type_error_names_the_parameter_and_its_section():
    with raises_exactly(
        RuntimeError,
        "[json.exception.type_error.302] parameter 'EagerBatchSize' in section 'DEVICE[ 0 ]': "
        "type must be number, but is string",
    ):
        ModelParams('{"DEVICE": [{"EagerBatchSize": "x"}]}').EagerBatchSize


def test_a_stored_value_of_the_wrong_kind_raises_on_read_and_on_set():
    params = ModelParams('{"DEVICE": [{"EagerBatchSize": "x"}]}')
    with pytest.raises(RuntimeError, match="type must be number, but is string"):
        params.EagerBatchSize
    with pytest.raises(RuntimeError, match="type must be number, but is string"):
        params.EagerBatchSize = 4
    assert params.dirty is False


def test_a_section_holding_an_object_refuses_sets():
    params = ModelParams('{"DEVICE": {"DeviceType": "GPU"}}')
    before = str(params)
    with pytest.raises(RuntimeError, match=r"\[json.exception.type_error.305\]"):
        params.DeviceType = "NPU"
    assert str(params) == before and params.dirty is False


def test_stored_bytes_that_are_not_utf8():
    params = ModelParams()
    params.ModelPath = b"\xff"
    with pytest.raises(UnicodeDecodeError):
        params.ModelPath
    with pytest.raises(RuntimeError, match="invalid UTF-8 byte"):
        str(params)


# ---- copies and attributes ----


@pytest.mark.parametrize("make_copy", [copy.copy, copy.deepcopy, lambda p: p.__deepcopy__({})])
def test_copies_are_clean_and_independent(make_copy):
    params = ModelParams('{"PRE_PROCESS": [{"InputH": 1}]}')
    params.InputH = [2]
    assert params.dirty is True
    duplicate = make_copy(params)
    assert type(duplicate) is ModelParams and duplicate is not params
    assert duplicate.dirty is False and str(duplicate) == str(params)
    duplicate.InputH = [3]
    assert params.InputH == [2] and duplicate.InputH == [3]
    params.InputW = [5]
    assert duplicate.InputW == [0]


def test_deepcopy_memo_must_be_a_dict():
    with pytest.raises(TypeError):
        ModelParams().__deepcopy__([])


def test_only_registered_names_exist():
    params = ModelParams()
    with pytest.raises(AttributeError):
        params.InputHeight = [1]
    with pytest.raises(AttributeError):
        params.InputHeight
    with pytest.raises(AttributeError):
        del params.InputH
    assert not hasattr(params, "__dict__")
