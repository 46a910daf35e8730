import pathlib

import onnx
import pytest
from onnx import TensorProto, helper

import velk
from conftest import add_bias_model, make_model

CUDA_UNAVAILABLE = (
    "CUDAExecutionProvider is unavailable at runtime: velk could not construct a CUDA provider with a loadable "
    "driver, CUDA libraries, and device. Install a CUDA-enabled velk wheel plus its `cuda` extra, verify the "
    'NVIDIA driver, or request only "CPUExecutionProvider".'
)
EMPTY_PROVIDERS = (
    'providers must be a non-empty list; pass ["CPUExecutionProvider"] or omit the argument for the default'
)


def unknown_device(text):
    return (
        f"unknown device {text}. Supported devices: \"cpu\", \"cuda\" (or \"cuda:N\"), \"metal\". "
        "For full control pass providers=[...] instead."
    )


@pytest.mark.parametrize("providers", [None, ["CPUExecutionProvider"], ["CPUExecutionProvider"] * 2])
def test_constructs_from_path_with_default_or_cpu_providers(add_model_path, providers):
    sess = velk.InferenceSession(str(add_model_path), providers=providers)
    assert sess.get_providers() == ["CPUExecutionProvider"]
    assert sess.input_names == ["x"] and sess.output_names == ["y"]


@pytest.mark.parametrize("model", ["path", "pathlib", "bytes"])
@pytest.mark.parametrize("entry", ["ctor", "load"])
def test_model_argument_forms(add_model_path, model, entry, x23):
    arg = {"path": str(add_model_path), "pathlib": pathlib.Path(add_model_path), "bytes": add_bias_model()}[model]
    sess = velk.InferenceSession(arg) if entry == "ctor" else velk.load(arg)
    assert type(sess) is velk.InferenceSession
    (y,) = sess.run(None, {"x": x23})
    assert y.tolist() == (x23 + [1, 2, 3]).tolist()


@pytest.mark.parametrize(
    "providers, exc, message",
    [
        ([], ValueError, EMPTY_PROVIDERS),
        (
            ["CPUExecutionProvider", "cpu"],
            ValueError,
            'unknown execution provider "cpu". Available providers on this machine: ["CPUExecutionProvider"]',
        ),
        (["CUDAExecutionProvider"], ValueError, CUDA_UNAVAILABLE),
    ],
)
def test_provider_list_is_checked_before_the_model(tmp_path, providers, exc, message):
    missing = str(tmp_path / "nope.onnx")
    with pytest.raises(exc) as info:
        velk.InferenceSession(missing, providers=providers)
    assert str(info.value) == message


def test_provider_argument_must_be_a_list_of_str(add_model_path):
    for bad in ["CPUExecutionProvider", [1], 5]:
        with pytest.raises(TypeError, match="providers"):
            velk.InferenceSession(str(add_model_path), providers=bad)


def test_missing_file_and_non_path_arguments(tmp_path):
    missing = tmp_path / "nope.onnx"
    with pytest.raises(FileNotFoundError) as info:
        velk.InferenceSession(str(missing))
    assert str(info.value) == (
        f'model file not found: "{missing}". Pass a path to an existing .onnx file, or pass the serialized '
        "model as bytes."
    )
    # Lone surrogates in a path show as replacement characters.
    with pytest.raises(FileNotFoundError, match='model file not found: "a\ufffdb.onnx"'):
        velk.InferenceSession("a\udcffb.onnx")
    # bytearray is not bytes: it is taken through str() as a path.
    with pytest.raises(FileNotFoundError, match="model file not found: \"bytearray"):
        velk.InferenceSession(bytearray(add_bias_model()))

    class Unprintable:
        def __str__(self):
            raise RuntimeError("no")

    with pytest.raises(TypeError) as info:
        velk.InferenceSession(Unprintable())
    assert str(info.value) == (
        "InferenceSession(path_or_bytes): expected a filesystem path (str/os.PathLike) or model bytes"
    )
    with pytest.raises(TypeError):
        velk.InferenceSession()


def test_bad_model_bytes_and_files_are_value_errors(tmp_path):
    junk = b"\x08\x07not a model at all"
    with pytest.raises(ValueError) as info:
        velk.InferenceSession(junk)
    assert str(info.value).startswith(f"failed to load ONNX model from <{len(junk)} bytes>: ")
    path = tmp_path / "junk.onnx"
    path.write_bytes(junk)
    with pytest.raises(ValueError) as info:
        velk.load(str(path))
    assert str(info.value).startswith(f"failed to load ONNX model from {path}: ")


@pytest.mark.parametrize("device", ["cpu", "CPU", "cpu:3", None])
def test_load_on_cpu_devices(add_model_path, device):
    assert velk.load(str(add_model_path), device=device).get_providers() == ["CPUExecutionProvider"]


@pytest.mark.parametrize(
    "device, message",
    [
        (" cpu", unknown_device('" cpu"')),
        ("", unknown_device('""')),
        ("tpu:0", unknown_device('"tpu:0"')),
        ("cuda:", 'invalid CUDA device ordinal in "cuda:": expected a non-negative integer after \':\', e.g. "cuda:0".'),
        ("cuda:x", 'invalid CUDA device ordinal in "cuda:x": expected a non-negative integer after \':\', e.g. "cuda:0".'),
        ("cuda:0", CUDA_UNAVAILABLE),
        ("GPU", CUDA_UNAVAILABLE),
        (
            "metal",
            'unknown execution provider "CoreMLExecutionProvider". Available providers on this machine: '
            '["CPUExecutionProvider"]',
        ),
    ],
)
def test_load_refuses_other_devices(add_model_path, device, message):
    with pytest.raises(ValueError) as info:
        velk.load(str(add_model_path), device=device)
    assert str(info.value) == message


def test_load_with_providers_ignores_the_device(add_model_path):
    sess = velk.load(str(add_model_path), device="tpu", providers=["CPUExecutionProvider"])
    assert sess.get_providers() == ["CPUExecutionProvider"]
    with pytest.raises(TypeError, match="device"):
        velk.load(str(add_model_path), device=0, providers=["CPUExecutionProvider"])
    with pytest.raises(TypeError):
        velk.load(str(add_model_path), "cpu")  # device is keyword-only


def test_descriptions_and_metadata(tmp_path):
    model = make_model(
        [helper.make_node("Identity", ["x"], ["y"])],
        [("x", TensorProto.FLOAT, ["N", 224])],
        [("y", TensorProto.FLOAT, ["N", 224])],
        doc="adds nothing",
        metadata={"author": "me", "license": "mit"},
        name="ident",
    )
    sess = velk.InferenceSession(model)
    (arg,) = sess.get_inputs()
    assert arg.name == "x" and arg.type == "tensor(float)"
    assert arg.shape[1] == 224 and isinstance(arg.shape[0], str) and arg.shape[0].startswith("sym_")
    assert repr(arg) == 'NodeArg(name="x", type="tensor(float)")'
    assert [a.name for a in sess.get_outputs()] == ["y"]
    with pytest.raises(AttributeError):
        arg.name = "z"
    meta = sess.get_modelmeta()
    assert (meta.producer_name, meta.graph_name, meta.description, meta.version) == (
        "velk-tests", "ident", "adds nothing", 0)
    assert meta.domain == ""
    assert meta.custom_metadata_map == {"author": "me", "license": "mit"}
    meta.custom_metadata_map["x"] = "y"
    assert "x" not in meta.custom_metadata_map
    names = sess.input_names
    names.append("z")
    assert sess.input_names == ["x"]


def test_operator_without_kernel_fails_the_load():
    model = onnx.load_from_string(
        make_model(
            [helper.make_node("Frobnicate", ["x"], ["y"], domain="com.example")],
            [("x", TensorProto.FLOAT, [2])],
            [("y", TensorProto.FLOAT, [2])],
        )
    )
    model.opset_import.append(helper.make_opsetid("com.example", 1))
    data = model.SerializeToString()
    with pytest.raises(ValueError) as info:
        velk.InferenceSession(data)
    assert str(info.value).startswith(
        f"failed to load ONNX model from <{len(data)} bytes>: unsupported operator com.example::Frobnicate: "
    )
    assert "To fix: " in str(info.value)
