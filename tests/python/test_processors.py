"""Pre- and post-processing of a model on their own, outside any runtime."""

import json

import numpy as np
import pytest

import Kestrum


def params_of(**sections):
    return Kestrum.ModelParams(json.dumps({name: [entry] for name, entry in sections.items()}))


def doc_text(obj):
    return obj.__doc__.split("\n\n", 1)[1].strip()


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


def test_a_single_array_and_a_one_item_list_give_the_same_result():
    postprocess = Kestrum.Postprocess(params_of(POST_PROCESS={"OutputPostprocessType": "Classification"}))
    scores = np.array([0.3, 0.9], dtype=np.float32)
    assert postprocess.forward(scores) == postprocess.forward([scores])


def test_postprocess_refuses_float64_arrays():
    postprocess = Kestrum.Postprocess(Kestrum.ModelParams())
    with pytest.raises(RuntimeError) as error:
        postprocess.forward(np.zeros(3))
    assert str(error.value).split("\n")[1] == "numpy2Tensor: unsupported numpy dtype format 'd'"


def test_postprocessing_errors_reach_python_with_their_text():
    postprocess = Kestrum.Postprocess(params_of(POST_PROCESS={"OutputPostprocessType": "Classification"}))
    with pytest.raises(RuntimeError) as error:
        postprocess.forward([])
    assert str(error.value).split("\n")[1] == (
        "Classification Postprocessor: the model produced no output tensors"
    )


def test_postprocess_takes_model_params_only():
    with pytest.raises(TypeError):
        Kestrum.Postprocess("{}")
    with pytest.raises(TypeError):
        Kestrum.Postprocess()
