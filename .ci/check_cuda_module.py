"""Checks a cuda build installed into a virtual environment: the module's
dynamic section must name the cuDSS wheel's library folder relative to the
module ($ORIGIN), and the loader must resolve libcudss to the wheel's file
with no LD_LIBRARY_PATH. Nothing is loaded: this machine may have no GPU.

usage: check_cuda_module.py VENV
"""
import glob
import os
import re
import subprocess
import sys

WHEEL_FOLDER = "$ORIGIN/nvidia/cu13/lib"


def fail(message):
    sys.exit(f"check_cuda_module: {message}")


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

    env = {key: value for key, value in os.environ.items() if key != "LD_LIBRARY_PATH"}
    libraries = subprocess.run(["ldd", module], capture_output=True, text=True, env=env).stdout
    found = re.search(r"^\s*libcudss\.so\.\S*\s+=>\s+(.*?)\s+\(0x", libraries, re.M)
    if found is None:
        fail(f"the loader does not resolve libcudss for {module}:\n{libraries}")
    if os.path.realpath(found.group(1)) != os.path.realpath(wheel_library):
        fail(f"libcudss resolves to {found.group(1)}, not to the wheel's {wheel_library}")
    print(f"{module}\n  RUNPATH {':'.join(folders)}\n  libcudss => {found.group(1)}")


if __name__ == "__main__":
    main(sys.argv[1])
