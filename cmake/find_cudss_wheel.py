"""Prints the folder of the nvidia-cudss-cu13 wheel (the one holding
include/cudss.h and lib/), or lists on stderr where it looked and exits 1.

It looks where the build's interpreter imports from, then in the site-packages
of the environment that interpreter belongs to: pip builds in an isolated
environment that imports only the build requirements, but runs the target
environment's interpreter, whose installation paths still name it.
"""
import os
import site
import sys
import sysconfig


def candidates():
    try:
        import nvidia.cu13 as wheel
        yield from wheel.__path__
    except ImportError:
        pass
    # The user's site-packages too, for pip install --user: pip's isolation
    # switches it off for the build alone.
    folders = [sysconfig.get_path("platlib"), sysconfig.get_path("purelib"),
               site.getusersitepackages()]
    for folder in folders:
        yield os.path.join(folder, "nvidia", "cu13")


def main():
    searched = []
    for folder in candidates():
        if os.path.isfile(os.path.join(folder, "include", "cudss.h")):
            print(folder)
            return 0
        if folder not in searched:
            searched.append(folder)
    print("searched: " + ", ".join(searched), file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
