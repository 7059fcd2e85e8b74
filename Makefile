# The two commands of the README: `make demo` and `make test`.
BUILD ?= build
JOBS ?= 2
PYTHON ?= $(shell command -v python3)
export PYTHON

CMAKE_FLAGS = -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVA_WERROR=ON \
  -DKOVA_BUILD_TESTS=ON -DKOVA_BUILD_PYTHON=ON -DKOVA_BUILD_EXAMPLES=ON -DKOVA_BUILD_BENCH=ON \
  -DPython_EXECUTABLE=$(PYTHON)

.PHONY: all deps build test check format format-check tidy test-aarch64 demo bench clean

all: build

deps:
	@scripts/deps.sh

build: deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j$(JOBS)

test: build
	@scripts/run-tests.sh $(BUILD)

# The fast tier: unit tests of the main build only (no sanitizers, fuzzing or stress).
check: build
	@scripts/run-check.sh $(BUILD)

# C++ layout by .clang-format; format-check changes nothing and fails on a difference.
FORMAT_FILES = $(shell git ls-files '*.cpp' '*.h')
format:
	@KOVA_EXTRA_APT="clang-format" scripts/deps.sh
	@clang-format -i $(FORMAT_FILES)

format-check:
	@KOVA_EXTRA_APT="clang-format" scripts/deps.sh
	@clang-format --dry-run -Werror $(FORMAT_FILES)

# The .clang-tidy profile over the library's sources, with the main build's compile commands.
tidy: build
	@KOVA_EXTRA_APT="clang-tidy" scripts/deps.sh
	@cmake -S . -B $(BUILD) -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
	@clang-tidy -p $(BUILD) --quiet $(shell git ls-files 'src/*.cpp') 2>/dev/null

# The C++ tests built for 64-bit Arm and run under qemu-user (not part of `make test`).
test-aarch64:
	@scripts/run-aarch64.sh

# Only what the demo runs: the library and the Python module, not the tests and benchmarks.
DEMO_TARGETS = kovatofcam kova_tofcam_native

demo: deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j$(JOBS) --target $(DEMO_TARGETS)
	@PYTHONPATH=$(BUILD)/python $(PYTHON) examples/demo.py

bench:
	@KOVA_EXTRA_APT="libopencv-imgproc-dev libopencv-core-dev" scripts/deps.sh
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j$(JOBS)
	@scripts/run-bench.sh $(BUILD)

clean:
	rm -rf $(BUILD) build-aarch64
