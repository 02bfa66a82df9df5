import enum

import pytest

import _zerbal_cuda as zc


def test_module_identity():
    assert zc.__doc__ == "Zerbal CUDA: GPU-accelerated conic optimization solver"
    assert zc.__version__ == "0.4.1"


def test_namespace_order():
    names = [name for name in vars(zc) if not name.startswith("__")]
    classes = [name for name in names if isinstance(getattr(zc, name), type)]
    assert names[:4] == ["device_count", "get_device", "set_device", "get_device_name"]
    assert classes == ["XConeKind", "SupportedXConeT", "SolverStatus", "Cones", "IPMSettings",
                       "SolverType", "KKTSolverType", "DiffMethod", "Settings", "Solver"]


def test_device_functions():
    assert zc.device_count() >= 1
    zc.set_device(0)
    assert zc.get_device() == 0
    name = zc.get_device_name()
    assert isinstance(name, str) and name
    assert zc.get_device_name(0) == name
    assert zc.device_count.__doc__.strip().endswith("Get the number of available CUDA devices")
    assert zc.get_device_name.__doc__.strip().endswith("Get the name of a CUDA device")


@pytest.mark.parametrize("call, prefix", [
    (lambda: zc.set_device(zc.device_count()), "cudaSetDevice failed: "),
    (lambda: zc.set_device(-1), "cudaSetDevice failed: "),
    (lambda: zc.get_device_name(zc.device_count()), "cudaGetDeviceProperties failed: "),
])
def test_bad_device_ordinal(call, prefix):
    with pytest.raises(RuntimeError) as info:
        call()
    assert str(info.value) == prefix + "invalid device ordinal"


@pytest.mark.parametrize("call", [
    lambda: zc.set_device(2**31),
    lambda: zc.set_device(None),
    lambda: zc.get_device_name(0.0),
    lambda: zc.set_device(),
])
def test_device_arguments_that_do_not_convert(call):
    with pytest.raises(TypeError):
        call()


ENUMS = {
    zc.XConeKind: [("Nonneg", 0, "Nonnegative orthant on x[indices]"),
                   ("SOC", 1, "Second-order cone on x[indices]"),
                   ("PSD", 2, "PSD triangle cone on svec(x[indices])"),
                   ("Exp", 3, "Exponential cone on x[indices] (3D)"),
                   ("Power", 4, "Power cone on x[indices] (3D, with alpha)"),
                   ("GenPower", 5, "Generalized power cone on x[indices]")],
    zc.SolverStatus: [(name, value, None) for value, name in enumerate(
        ["Unsolved", "Solved", "PrimalInfeasible", "DualInfeasible", "AlmostSolved",
         "AlmostPrimalInfeasible", "AlmostDualInfeasible", "MaxIterations", "MaxTime",
         "NumericalError", "InsufficientProgress", "CallbackTerminated"])],
    zc.SolverType: [("IPM", 0, "Interior Point Method solver")],
    zc.KKTSolverType: [("Auto", 0, "Auto-select (uses CuDSS)"),
                       ("CuDSS", 1, "Sparse LDL via cuDSS (default, works for all problems)"),
                       ("Riccati", 2, "Block-tridiagonal Riccati (MPC/MHE structured problems)"),
                       ("Woodbury", 3,
                        "Woodbury identity (diagonal P + low-rank A, e.g. portfolio)")],
    zc.DiffMethod: [("Auto", 0, "Auto-select (uses Exact)"),
                    ("Exact", 1, "Exact cone projection Jacobian"),
                    ("Smoothed", 2, "Smoothed central-path derivative")],
}


@pytest.mark.parametrize("kind", list(ENUMS), ids=lambda kind: kind.__name__)
def test_enum_members(kind):
    assert issubclass(kind, enum.Enum) and not issubclass(kind, int)
    assert kind.__doc__ is None
    assert [(member.name, member.value) for member in kind] == \
        [(name, value) for name, value, _ in ENUMS[kind]]
    for name, value, doc in ENUMS[kind]:
        member = kind[name]
        assert kind(value) is member
        assert member != value
        if doc is not None:
            assert member.__doc__ == doc


def test_exported_members_later_names_win():
    assert zc.Solved is zc.SolverStatus.Solved
    assert zc.Nonneg is zc.XConeKind.Nonneg
    assert zc.IPM is zc.SolverType.IPM
    assert zc.Riccati is zc.KKTSolverType.Riccati
    assert zc.Auto is zc.DiffMethod.Auto
    with pytest.raises(TypeError):
        zc.SolverStatus.Solved + 1
