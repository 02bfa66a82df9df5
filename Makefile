# make demo | make test: each installs what it needs on a fresh machine first.
PYTHON ?= python3
JOBS ?= $(shell nproc)
BUILD ?= build
BUILD_CUDA ?= build-cuda
APT_PACKAGES = build-essential cmake ninja-build ccache libgtest-dev libboost-context-dev \
               libsuitesparse-dev libopenblas-dev liblapack-dev
PY_PACKAGES = nanobind==2.9.2 scikit-build-core==0.11.6 numpy scipy pytest

.PHONY: deps configure build test test-cpp test-python demo check-cuda bench install clean

deps:
	@missing=$$(for p in $(APT_PACKAGES); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null \
	    | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing Debian packages: $$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing >/dev/null; \
	fi
	@$(PYTHON) -m pip install -q --disable-pip-version-check --root-user-action=ignore $(PY_PACKAGES)

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$$(command -v $(PYTHON)) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure
	PYTHONPATH=$(CURDIR)/$(BUILD) $(PYTHON) -m pytest -q tests/python

# The module alone: the tests and benches in the same tree wait for `make test`.
demo: configure
	@cmake --build $(BUILD) -j $(JOBS) --target _zerbal_cuda
	PYTHONPATH=$(CURDIR)/$(BUILD) $(PYTHON) examples/quickstart.py

# Compiles every source for one GPU architecture and links the module; runs nothing.
check-cuda: deps
	@$(PYTHON) -m pip install -q --disable-pip-version-check --root-user-action=ignore nvidia-cudss-cu13==1.0.0.35
	cmake -S . -B $(BUILD_CUDA) -G Ninja -DZERBAL_BACKEND=cuda -DCMAKE_CUDA_ARCHITECTURES=80 \
	  -DCMAKE_CUDA_COMPILER=$$(command -v nvcc || echo /usr/local/cuda/bin/nvcc) \
	  -DPython_EXECUTABLE=$$(command -v $(PYTHON)) -DZERBAL_BUILD_TESTS=OFF >/dev/null
	cmake --build $(BUILD_CUDA) -j $(JOBS)

bench: build
	@for b in $(BUILD)/bench_*; do echo "== $$b"; $$b; done

install: deps
	$(PYTHON) -m pip install .

clean:
	rm -rf $(BUILD) $(BUILD_CUDA)
