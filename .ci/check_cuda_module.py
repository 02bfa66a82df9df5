"""Checks a cuda build installed into a virtual environment, without loading
it (this machine may have no GPU): the module's dynamic section names the
cuDSS wheel's library folder relative to the module ($ORIGIN); the loader,
with no LD_LIBRARY_PATH, resolves libcudss to the wheel's file; and every
symbol of the module and of the libraries it loads is defined, so that the
import would link (but the interpreter's own, which the module finds in the
process that imports it). Without a GPU driver, the toolkit's stub stands in
for libcuda.

usage: check_cuda_module.py VENV
"""
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

WHEEL_FOLDER = "$ORIGIN/nvidia/cu13/lib"
INTERPRETER = re.compile(r"undefined symbol: _?Py\w*\s+\(.*_zerbal_cuda[^/]*\)$")


def fail(message):
    sys.exit(f"check_cuda_module: {message}")


def loader(arguments, module, driver_folder=None):
    env = {key: value for key, value in os.environ.items() if key != "LD_LIBRARY_PATH"}
    if driver_folder is not None:
        env["LD_LIBRARY_PATH"] = driver_folder
    return subprocess.run(["ldd", *arguments, module], capture_output=True, text=True,
                          env=env).stdout


def stub_driver(folder):
    """A folder holding the toolkit's stub as libcuda.so.1, or None."""
    nvcc = shutil.which("nvcc") or "/usr/local/cuda/bin/nvcc"
    root = os.path.dirname(os.path.dirname(os.path.realpath(nvcc)))
    stubs = glob.glob(os.path.join(root, "lib64", "stubs", "libcuda.so")) + glob.glob(
        os.path.join(root, "targets", "*", "lib", "stubs", "libcuda.so"))
    if not stubs:
        return None
    os.symlink(stubs[0], os.path.join(folder, "libcuda.so.1"))
    return folder


def main(venv):
    modules = glob.glob(os.path.join(venv, "lib", "python3*", "site-packages", "_zerbal_cuda*.so"))
    if len(modules) != 1:
        fail(f"expected one installed _zerbal_cuda module in {venv}, found {modules}")
    module = modules[0]
    wheel_library = os.path.join(os.path.dirname(module), "nvidia", "cu13", "lib", "libcudss.so.1")

    dynamic = subprocess.run(["readelf", "-d", module], capture_output=True, text=True,
                             check=True).stdout
    search = re.search(r"\((?:RUNPATH|RPATH)\)\s+Library r(?:un)?path: \[(.*)\]", dynamic)
    folders = search.group(1).split(":") if search else []
    if WHEEL_FOLDER not in folders:
        fail(f"{module} searches {folders or 'no folder'}, not {WHEEL_FOLDER}")

    libraries = loader([], module)
    found = re.search(r"^\s*libcudss\.so\.\S*\s+=>\s+(.*?)\s+\(0x", libraries, re.M)
    if found is None:
        fail(f"the loader does not resolve libcudss for {module}:\n{libraries}")
    if os.path.realpath(found.group(1)) != os.path.realpath(wheel_library):
        fail(f"libcudss resolves to {found.group(1)}, not to the wheel's {wheel_library}")

    with tempfile.TemporaryDirectory() as folder:
        driver = stub_driver(folder) if "libcuda.so.1 => not found" in libraries else None
        undefined = [line.strip() for line in loader(["-r"], module, driver).splitlines()
                     if "undefined symbol" in line and not INTERPRETER.search(line)]
    if undefined:
        fail(f"{len(undefined)} undefined symbols, such as:\n" + "\n".join(undefined[:5]))
    print(f"{module}\n  RUNPATH {':'.join(folders)}\n  libcudss => {found.group(1)}\n"
          "  every symbol defined" + (" (libcuda: the toolkit's stub)" if driver else ""))


if __name__ == "__main__":
    main(sys.argv[1])
