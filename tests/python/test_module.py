import pytest

import _zerbal_cuda as zc


def test_module_identity():
    assert zc.__doc__ == "Zerbal CUDA: GPU-accelerated conic optimization solver"
    assert zc.__version__ == "0.4.1"


def test_device_functions():
    count = zc.device_count()
    assert count >= 1
    zc.set_device(0)
    assert zc.get_device() == 0
    name = zc.get_device_name()
    assert isinstance(name, str) and name
    assert zc.get_device_name(0) == name


@pytest.mark.parametrize("call, prefix", [
    (lambda: zc.set_device(zc.device_count()), "cudaSetDevice failed: "),
    (lambda: zc.set_device(-1), "cudaSetDevice failed: "),
    (lambda: zc.get_device_name(zc.device_count()), "cudaGetDeviceProperties failed: "),
])
def test_bad_device_ordinal(call, prefix):
    with pytest.raises(RuntimeError) as info:
        call()
    assert str(info.value) == prefix + "invalid device ordinal"


def test_docstrings():
    assert zc.device_count.__doc__.strip().endswith("Get the number of available CUDA devices")
    assert "device_id" in zc.set_device.__doc__
