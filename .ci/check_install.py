"""Checks the host build that pip installed into a virtual environment as a
user meets it: from a folder outside the checkout, with nothing on
PYTHONPATH, the environment's interpreter imports the module from its own
site-packages and runs the quickstart, whose batch must come back Solved.

usage: check_install.py VENV QUICKSTART
"""
import os
import shutil
import subprocess
import sys
import tempfile

EXPECTED = "statuses: Solved 1024"


def fail(message):
    sys.exit(f"check_install: {message}")


def run(python, arguments, folder):
    env = {key: value for key, value in os.environ.items() if key != "PYTHONPATH"}
    done = subprocess.run([python, *arguments], cwd=folder, env=env, capture_output=True,
                          text=True)
    if done.returncode != 0:
        fail(f"{' '.join(arguments)} failed in {folder}:\n{done.stdout}{done.stderr}")
    return done.stdout


def main(venv, quickstart):
    python = os.path.abspath(os.path.join(venv, "bin", "python"))
    with tempfile.TemporaryDirectory() as folder:
        where = run(python, ["-c", "import _zerbal_cuda, sysconfig; "
                                   "print(_zerbal_cuda.__file__); "
                                   "print(sysconfig.get_paths()['platlib'])"], folder)
        module, site = where.split()
        if os.path.dirname(module) != site:
            fail(f"imported {module}, not the module installed in {site}")
        shutil.copy(quickstart, folder)
        output = run(python, [os.path.basename(quickstart)], folder)
    print(f"{module}\n{output}", end="")
    if EXPECTED not in output.splitlines():
        fail(f"the quickstart did not print '{EXPECTED}'")


if __name__ == "__main__":
    main(*sys.argv[1:])
