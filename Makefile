# make demo | make test: each installs what it needs on a fresh machine first.
# The Python packages go into a project virtual environment ($(VENV)), made
# from $(PYTHON): an interpreter that refuses pip installs of its own (PEP 668,
# such as Debian's /usr/bin/python3) serves as well as any.
PYTHON ?= python3
VENV ?= .venv
JOBS ?= $(shell nproc)
BUILD ?= build
BUILD_CUDA ?= build-cuda
BUILD_INSTALL ?= build-install
APT_PACKAGES = build-essential cmake ninja-build ccache libgtest-dev libboost-context-dev \
               libsuitesparse-dev libopenblas-dev liblapack-dev \
               python3-dev python3-venv python3-pip
PY_PACKAGES = nanobind==2.9.2 scikit-build-core==0.11.6 numpy scipy pytest
CUDSS_WHEEL = nvidia-cudss-cu13==1.0.0.35
VENV_PYTHON = $(CURDIR)/$(VENV)/bin/python
PIP = -m pip install -q --disable-pip-version-check

.PHONY: deps configure build test demo check-install check-cuda bench install clean

deps:
	@missing=$$(for p in $(APT_PACKAGES); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null \
	    | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing Debian packages: $$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing >/dev/null; \
	fi
	@test -x $(VENV_PYTHON) || $(PYTHON) -m venv $(VENV)
	@$(VENV_PYTHON) $(PIP) $(PY_PACKAGES)

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$(VENV_PYTHON) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure
	PYTHONPATH=$(CURDIR)/$(BUILD) $(VENV_PYTHON) -m pytest -q tests/python

# The module alone: the tests and benches in the same tree wait for `make test`.
demo: configure
	@cmake --build $(BUILD) -j $(JOBS) --target _zerbal_cuda
	PYTHONPATH=$(CURDIR)/$(BUILD) $(VENV_PYTHON) examples/quickstart.py

# The README's install as a new user runs it: pip builds the host backend
# into a fresh virtual environment (its own build folder, no pip cache, as in
# check-cuda below), and the installed module must import and run the
# quickstart from a folder outside the checkout, without PYTHONPATH.
check-install: deps
	rm -rf $(BUILD_INSTALL)
	$(PYTHON) -m venv $(BUILD_INSTALL)/venv
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(BUILD_INSTALL)/venv/bin/python $(PIP) --no-cache-dir . \
	  -C build-dir=$(BUILD_INSTALL)/pip
	@$(PYTHON) .ci/check_install.py $(BUILD_INSTALL)/venv examples/quickstart.py

# The README's GPU recipe for one architecture, as a new user runs it: pip
# builds and installs the cuda backend into a fresh virtual environment that
# holds the cuDSS wheel (compiling every source and linking the module, never
# running it); the installed module must then find the wheel's libcudss
# through its own RUNPATH, without LD_LIBRARY_PATH, and every symbol it needs.
# No pip cache: pip may file a wheel built from a folder under the folder's
# name and hand it back to the next build from there instead of compiling.
check-cuda: deps
	rm -rf $(BUILD_CUDA)/venv
	$(PYTHON) -m venv $(BUILD_CUDA)/venv
	$(BUILD_CUDA)/venv/bin/python $(PIP) $(CUDSS_WHEEL)
	PATH="$$(dirname $$(command -v nvcc || echo /usr/local/cuda/bin/nvcc)):$$PATH" \
	  CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(BUILD_CUDA)/venv/bin/python $(PIP) --no-cache-dir . \
	  -C cmake.define.ZERBAL_BACKEND=cuda -C cmake.define.CMAKE_CUDA_ARCHITECTURES=80 \
	  -C build-dir=$(BUILD_CUDA)/pip
	@$(PYTHON) .ci/check_cuda_module.py $(BUILD_CUDA)/venv

bench: build
	@for b in $(BUILD)/bench_*; do echo "== $$b"; $$b; done

install: deps
	$(VENV_PYTHON) -m pip install .

clean:
	rm -rf $(BUILD) $(BUILD_CUDA) $(BUILD_INSTALL) $(VENV)
