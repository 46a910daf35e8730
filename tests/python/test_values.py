import ctypes
import gc

import numpy as np
import pytest
from onnx import TensorProto, helper

import velk
from conftest import make_model

capsule_name = ctypes.pythonapi.PyCapsule_GetName
capsule_name.restype = ctypes.c_char_p
capsule_name.argtypes = [ctypes.py_object]
capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
capsule_pointer.restype = ctypes.c_void_p
capsule_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]


def value_of(dtype, array):
    """A VelkValue holding `array` (the output of an Identity model)."""
    onnx_type = helper.np_dtype_to_tensor_dtype(np.dtype(dtype))
    sess = velk.InferenceSession(
        make_model(
            [helper.make_node("Identity", ["x"], ["y"])],
            [("x", onnx_type, list(array.shape))],
            [("y", onnx_type, list(array.shape))],
        )
    )
    (value,) = sess.run_with_values(None, {"x": np.asarray(array, dtype)})
    return value


@pytest.fixture
def v34():
    return value_of(np.float32, np.arange(12, dtype=np.float32).reshape(3, 4))


def test_introspection(v34):
    assert v34.shape == (3, 4)
    assert v34.dtype == np.dtype("float32")
    assert len(v34) == 3
    assert repr(v34) == 'VelkValue(name="y", shape=[3, 4], dtype=float32)'
    a = v34.numpy()
    assert a.tolist() == np.arange(12).reshape(3, 4).tolist() and a.flags.writeable
    assert v34.numpy() is not a


def test_array_protocol(v34):
    assert np.asarray(v34).tolist() == v34.numpy().tolist()
    assert v34.__array__(dtype=np.int64).dtype == np.int64
    for copy in [None, True, 0, "no"]:
        assert v34.__array__(copy=copy).shape == (3, 4)
    for copy in [False, np.False_]:
        with pytest.raises(ValueError) as info:
            v34.__array__(copy=copy)
        assert str(info.value) == (
            "__array__(copy=False) cannot be satisfied: VelkValue has no zero-copy numpy view. Use "
            "np.from_dlpack(v) for a true borrow, or omit copy / pass copy=True to get a copy."
        )


def test_dlpack_forms(v34):
    assert v34.__dlpack_device__() == (1, 0)
    assert capsule_name(v34.__dlpack__()) == b"dltensor"
    assert capsule_name(v34.__dlpack__(max_version=(0, 8))) == b"dltensor"
    assert capsule_name(v34.__dlpack__(max_version="junk")) == b"dltensor"
    versioned = v34.__dlpack__(max_version=(1, 0), copy=False, stream="ignored on the host", dl_device=(1, 0))
    assert capsule_name(versioned) == b"dltensor_versioned"
    header = (ctypes.c_uint32 * 2).from_address(capsule_pointer(versioned, b"dltensor_versioned"))
    assert list(header) == [1, 0]
    flags = ctypes.c_uint64.from_address(capsule_pointer(versioned, b"dltensor_versioned") + 24)
    assert flags.value == 0


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        (
            {"copy": True, "dl_device": "bad"},
            BufferError,
            "__dlpack__(copy=True) is not supported: velk exports a zero-copy borrow of its output buffer. Call "
            "`.numpy()` for an owned copy instead.",
        ),
        (
            {"dl_device": (2, 0)},
            BufferError,
            "__dlpack__ cannot move this value to device (2, 0) on export; it lives on (1, 0). Import it on its own "
            "device, or use `.numpy()`.",
        ),
        ({"dl_device": [1, 0]}, TypeError, "__dlpack__(dl_device=...) must be a (device_type, device_id) tuple of ints"),
    ],
)
def test_dlpack_export_refusals(v34, kwargs, exc, message):
    with pytest.raises(exc) as info:
        v34.__dlpack__(**kwargs)
    assert str(info.value) == message
    with pytest.raises(TypeError, match="copy"):
        v34.__dlpack__(copy="yes")


def test_exported_buffer_outlives_the_value(v34):
    borrowed = np.from_dlpack(v34)
    assert borrowed.tolist() == v34.numpy().tolist()
    again = np.from_dlpack(v34)
    assert again.ctypes.data == borrowed.ctypes.data  # both borrow the one output buffer
    del v34
    gc.collect()
    assert borrowed.sum() == 66
    # a capsule dropped without a consumer gives its reference back at once
    value = value_of(np.int32, np.arange(3, dtype=np.int32))
    for _ in range(3):
        value.__dlpack__()
    assert np.from_dlpack(value).tolist() == [0, 1, 2]


@pytest.mark.parametrize("dtype", ["bool", "int8", "uint16", "int64", "float16", "float64"])
def test_roundtrip_of_element_types(dtype):
    data = np.array([[0, 1, 1]], dtype=dtype)
    value = value_of(dtype, data)
    assert value.dtype == np.dtype(dtype)
    assert value.numpy().dtype == np.dtype(dtype) and np.array_equal(value.numpy(), data)
    assert np.array_equal(np.from_dlpack(value), data)


def test_bfloat16_goes_through_ml_dtypes():
    ml_dtypes = pytest.importorskip("ml_dtypes")
    data = np.array([1.5, -2.0], dtype=ml_dtypes.bfloat16)
    value = value_of(ml_dtypes.bfloat16, data)
    assert value.dtype == np.dtype(ml_dtypes.bfloat16)
    assert repr(value) == 'VelkValue(name="y", shape=[2], dtype=bfloat16)'
    out = value.numpy()
    assert out.dtype == np.dtype(ml_dtypes.bfloat16) and out.astype(np.float32).tolist() == [1.5, -2.0]


def test_zero_dim_and_empty_values():
    scalar = value_of(np.float32, np.array(7.0, np.float32))
    assert scalar.shape == ()
    with pytest.raises(TypeError) as info:
        len(scalar)
    assert str(info.value) == "len() of unsized VelkValue (0-dimensional tensor)"
    assert np.from_dlpack(scalar).shape == ()
    empty = value_of(np.float32, np.zeros((0, 3), np.float32))
    assert empty.shape == (0, 3) and len(empty) == 0
    assert empty.numpy().shape == (0, 3) and np.from_dlpack(empty).shape == (0, 3)


# ---- DLPack import ------------------------------------------------------------


def test_import_borrows_contiguous_host_arrays():
    a = np.arange(6, dtype=np.float32).reshape(2, 3)
    assert velk._dlpack_import_data_ptr(a) == a.ctypes.data
    assert velk._dlpack_import_data_ptr(obj=a[1:]) == a[1:].ctypes.data
    # an axis of extent 1 may carry any stride
    column = np.arange(12, dtype=np.float32).reshape(3, 4)[:1, :]
    assert velk._dlpack_import_data_ptr(column) == column.ctypes.data
    for declined in [a.T, np.zeros((0, 3), np.float32), [1.0, 2.0], 3.5]:
        assert velk._dlpack_import_data_ptr(declined) is None
    assert velk._dlpack_import_drop_on_thread(a) is True
    assert velk._dlpack_import_drop_on_thread(a.T) is False


class Producer:
    """A DLPack producer around a numpy array that counts its calls."""

    def __init__(self, array, device=(1, 0), accepts_max_version=True):
        self.array = array
        self.device = device
        self.accepts_max_version = accepts_max_version
        self.calls = []

    def __dlpack_device__(self):
        return self.device

    def __dlpack__(self, **kwargs):
        self.calls.append(kwargs)
        if kwargs and not self.accepts_max_version:
            raise TypeError("unexpected keyword")
        return self.array.__dlpack__(**kwargs)


def test_import_protocol_details():
    a = np.arange(4, dtype=np.int32)
    old = Producer(a, accepts_max_version=False)
    assert velk._dlpack_import_data_ptr(old) == a.ctypes.data
    assert old.calls == [{"max_version": (1, 0)}, {}]

    cuda = Producer(a, device=(2, 0))
    assert velk._dlpack_import_data_ptr(cuda) is None and cuda.calls == []

    with pytest.raises(ValueError) as info:
        velk._dlpack_import_data_ptr(Producer(a, device=(3, 0)))
    assert str(info.value) == (
        "DLPack producer advertised device (device_type=3, device_id=0) via __dlpack_device__ but the capsule "
        "tensor is on (device_type=1, device_id=0); refusing import to avoid an unsynchronized device mismatch"
    )
    with pytest.raises(TypeError) as info:
        velk._dlpack_import_data_ptr(Producer(a, device=[1, 0]))
    assert str(info.value) == "__dlpack_device__() must return a (device_type, device_id) tuple of ints"
    with pytest.raises(TypeError, match=r"dtype \(code=5, bits=64\)"):
        velk._dlpack_import_data_ptr(np.zeros(2, np.complex64))


def test_import_releases_the_producer_exactly_once():
    a = np.arange(4, dtype=np.float64)
    base_refs = None
    capsules = []

    class Keeping(Producer):
        def __dlpack__(self, **kwargs):
            cap = super().__dlpack__(**kwargs)
            capsules.append(cap)
            return cap

    p = Keeping(a)
    import sys

    base_refs = sys.getrefcount(a)
    assert velk._dlpack_import_drop_on_thread(p) is True
    assert capsule_name(capsules[0]) in (b"used_dltensor", b"used_dltensor_versioned")
    del capsules[:]
    gc.collect()
    assert sys.getrefcount(a) == base_refs


def lanes_producer(lanes):
    """A producer of a hand-built float32 capsule with the given lane count."""

    class DLTensor(ctypes.Structure):
        _fields_ = [
            ("data", ctypes.c_void_p),
            ("device_type", ctypes.c_int32),
            ("device_id", ctypes.c_int32),
            ("ndim", ctypes.c_int32),
            ("code", ctypes.c_uint8),
            ("bits", ctypes.c_uint8),
            ("lanes", ctypes.c_uint16),
            ("shape", ctypes.POINTER(ctypes.c_int64)),
            ("strides", ctypes.POINTER(ctypes.c_int64)),
            ("byte_offset", ctypes.c_uint64),
        ]

    class Managed(ctypes.Structure):
        _fields_ = [("dl_tensor", DLTensor), ("manager_ctx", ctypes.c_void_p), ("deleter", ctypes.c_void_p)]

    data = np.zeros(4, np.float32)
    shape = (ctypes.c_int64 * 1)(2)
    managed = Managed()
    managed.dl_tensor = DLTensor(data.ctypes.data, 1, 0, 1, 2, 32, lanes, shape, None, 0)
    new_capsule = ctypes.pythonapi.PyCapsule_New
    new_capsule.restype = ctypes.py_object
    new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]

    class Fake:
        keep = (data, shape, managed)

        def __dlpack_device__(self):
            return (1, 0)

        def __dlpack__(self, **kwargs):
            return new_capsule(ctypes.addressof(managed), b"dltensor", None)

    return Fake()


def test_import_refuses_multi_lane_tensors():
    with pytest.raises(TypeError) as info:
        velk._dlpack_import_data_ptr(lanes_producer(2))
    assert str(info.value) == (
        "DLPack input has 2 SIMD lanes; velk only imports scalar (lanes=1) tensors zero-copy. Provide a "
        "de-interleaved array or use a copy."
    )
    assert velk._dlpack_import_data_ptr(lanes_producer(1)) is not None
