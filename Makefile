# make demo   - build the module and run the demo sweeps (writes out/sweep/*.png, out/demo.png)
# make test   - build, then run the C++ unit tests (ctest) and the Python tests (pytest)
# make build  - build the module into build/ (build/filmstack.*.so)
# make test-ft - the same tests on the free-threaded interpreter (cp314t)
#
# Each target runs through tools/env.sh: on a host without Python 3.14, NumPy
# and pybind11 3 it works inside a Debian sid root filesystem made once.

PY ?= python3.14
FTPY ?= python3.14t
BUILD ?= build
BUILD_TYPE ?= Release
ENV := tools/env.sh

.PHONY: demo test build clean _build _demo _test

demo:
	$(ENV) $(MAKE) --no-print-directory _demo
test:
	$(ENV) $(MAKE) --no-print-directory _test
build:
	$(ENV) $(MAKE) --no-print-directory _build
clean:
	rm -rf $(BUILD) out

_build:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DPython_EXECUTABLE=$$(command -v $(PY)) -DFILMSTACK_TESTS=ON >/dev/null
	cmake --build $(BUILD)

_demo: _build
	MPLBACKEND=Agg PYTHONPATH=$(CURDIR)/$(BUILD):$(CURDIR)/python $(PY) -m filmstack_tools --default --plot --out out/sweep
	MPLBACKEND=Agg PYTHONPATH=$(CURDIR)/$(BUILD):$(CURDIR)/python $(PY) examples/demo.py
	MPLBACKEND=Agg PYTHONPATH=$(CURDIR)/$(BUILD):$(CURDIR)/python $(PY) examples/inside.py
	$(MAKE) --no-print-directory _demo-ar _demo-edge _demo-chirped _demo-colour _demo-fit \
	  _demo-tolerance _demo-torch _demo-retarder _demo-manufacture

# The design and characterisation demonstrations, one command each.
RUN = MPLBACKEND=Agg PYTHONPATH=$(CURDIR)/$(BUILD):$(CURDIR)/python $(PY) -m filmstack_tools
.PHONY: demo-ar demo-edge demo-chirped demo-colour demo-fit demo-tolerance demo-torch _demo-ar \
  _demo-edge _demo-chirped _demo-colour _demo-fit _demo-tolerance _demo-torch
demo-ar demo-edge demo-chirped demo-colour demo-fit demo-tolerance demo-torch:
	$(ENV) $(MAKE) --no-print-directory _build _$@
_demo-ar:
	$(RUN).apps.design examples/design/ar_coating.toml --out out/design/ar
_demo-edge:
	$(RUN).apps.design examples/design/edge_filter.toml --out out/design/edge
_demo-chirped:
	$(RUN).apps.design examples/design/chirped_mirror.toml --budget 20s --out out/design/chirped
_demo-colour:
	$(RUN).apps.design examples/design/colour_coating.toml --budget 15s --out out/design/colour
_demo-fit:
	$(RUN).apps.fit examples/fit/sio2_on_si.toml examples/fit/reflectance.csv --vary d1 --out out/fit/reflectance
	$(RUN).apps.fit examples/fit/sio2_on_si.toml examples/fit/ellipsometry.csv --vary d1 --out out/fit/ellipsometry
	$(RUN).apps.joint examples/fit/joint/joint.toml --out out/fit/joint
_demo-tolerance: _demo-ar
	$(RUN).apps.tolerance out/design/ar.toml --wavelengths 400:700:2 --sigma-nm 1 --sigma-rel 0.01 \
	  --trials 300 --targets examples/design/ar_coating.toml --out out/design/ar_tolerance

# From design to coater: a narrow-band filter made under turning-point and under
# time termination (their yields side by side), and what a failed run deposited.
.PHONY: demo-manufacture _demo-manufacture
demo-manufacture:
	$(ENV) $(MAKE) --no-print-directory _build _$@
MANUFACTURE = $(RUN).apps.manufacture simulate examples/manufacturing/narrowband.toml \
  examples/manufacturing/narrowband_targets.toml --monitor-wavelength 550 --runs 500 --seed 1 \
  --thickness-noise 0.005 --signal-noise 0.0005
_demo-manufacture:
	$(MANUFACTURE) --strategy turning-point --out out/manufacture/turning-point
	$(MANUFACTURE) --strategy time --out out/manufacture/time
	$(RUN).apps.manufacture reverse examples/manufacturing/narrowband.toml \
	  examples/manufacturing/measured.csv --out out/manufacture/reverse

# An anisotropic film: the Jones and Mueller matrices of a quarter-wave retarder on glass.
.PHONY: demo-retarder _demo-retarder
demo-retarder:
	$(ENV) $(MAKE) --no-print-directory _build _$@
_demo-retarder:
	$(RUN) examples/anisotropic/retarder.toml --wavelengths 420:780:2 --angles 0,30 \
	  --plot-angles 0,30 --quantities jones,mueller --plot --out out/retarder

# filmstack inside PyTorch: inverse design by Adam, a training set and a surrogate.
_demo-torch:
	MPLBACKEND=Agg PYTHONPATH=$(CURDIR)/$(BUILD):$(CURDIR)/python $(PY) examples/torch_design.py
	MPLBACKEND=Agg PYTHONPATH=$(CURDIR)/$(BUILD):$(CURDIR)/python $(PY) examples/torch_dataset.py

_test: _build
	ctest --test-dir $(BUILD) --output-on-failure -j2
	PYTHONPATH=$(CURDIR)/$(BUILD):$(CURDIR)/python $(PY) -m pytest

# The free-threaded interpreter: build both modules for cp314t, run the C++
# tests and the whole pytest suite on it (comparing its grids bit for bit with
# the regular build's), then install with pip on it and run the suite again.
.PHONY: test-ft _test-ft
test-ft:
	$(ENV) $(MAKE) --no-print-directory _test-ft
_test-ft: _build
	@command -v $(FTPY) >/dev/null || { echo "test-ft: $(FTPY) not found (tools/env.sh installs it" \
	  "from ../shared/toolchains)" >&2; exit 1; }
	cmake -S . -B build-ft -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DPython_EXECUTABLE=$$(command -v $(FTPY)) -DFILMSTACK_TESTS=ON >/dev/null
	cmake --build build-ft
	ctest --test-dir build-ft --output-on-failure -j2
	PYTHONPATH=$(CURDIR)/$(BUILD):$(CURDIR)/python $(PY) tools/reference_grid.py build-ft/reference-cp314.npz
	FILMSTACK_REFERENCE_GRID=$(CURDIR)/build-ft/reference-cp314.npz \
	  PYTHONPATH=$(CURDIR)/build-ft:$(CURDIR)/python $(FTPY) -m pytest -p no:cacheprovider
	rm -rf /tmp/filmstack-pip-ft && $(FTPY) -m pip install --quiet --root-user-action=ignore --no-build-isolation --no-deps \
	  --no-index --target /tmp/filmstack-pip-ft .
	FILMSTACK_REFERENCE_GRID=$(CURDIR)/build-ft/reference-cp314.npz \
	  PYTHONPATH=/tmp/filmstack-pip-ft $(FTPY) -m pytest -q -p no:cacheprovider

# The documentation site, from docs/ into build/docs/html (warnings are errors;
# the gallery's examples run and make their figures).
.PHONY: docs _docs
docs:
	$(ENV) $(MAKE) --no-print-directory _docs
_docs: _build
	rm -rf $(BUILD)/docs docs/auto_gallery docs/generated
	MPLBACKEND=Agg PYTHONPATH=$(CURDIR)/$(BUILD):$(CURDIR)/python FILMSTACK_BUILD=$(BUILD) \
	  $(PY) -m sphinx -W --keep-going -q -b html docs $(BUILD)/docs/html
	FILMSTACK_DOCS_HTML=$(CURDIR)/$(BUILD)/docs/html $(PY) -m pytest -q -p no:cacheprovider \
	  tests/docs
	@echo "docs: $(BUILD)/docs/html/index.html"

# Formatting and static checks of our C++ sources.
.PHONY: lint _lint
lint:
	$(ENV) $(MAKE) --no-print-directory _lint
_lint: _build
	clang-format --dry-run --Werror src/*/*.cpp src/*/*.hpp tests/cpp/*.cpp tests/cpp/*.hpp tests/cpp/scalar/*.cpp tests/cpp/scalar/*.hpp
	clang-tidy -p $(BUILD) --quiet src/optics/*.cpp src/sweep/*.cpp src/bindings/*.cpp
	cd python && MYPYPATH=../src/bindings $(PY) -m mypy --strict filmstack_tools

# Install with pip (no network: build dependencies come from the environment)
# into a scratch folder and run the Python tests against that install.
.PHONY: pip-check _pip-check
pip-check:
	$(ENV) $(MAKE) --no-print-directory _pip-check
_pip-check:
	rm -rf /tmp/filmstack-pip && $(PY) -m pip install --quiet --no-build-isolation --no-deps \
	  --target /tmp/filmstack-pip .
	PYTHONPATH=/tmp/filmstack-pip $(PY) -m pytest -q -p no:cacheprovider

# Benchmark (not a test): optimised module and C++ floor microbenchmark, one run.
.PHONY: bench _bench
# The baseline of the grid benchmark: the revision before the vector arithmetic
# was extended to every grid shape and quantity, exported from git.
BENCH_BASE ?= 8af972b
bench:
	rm -rf build-base-src && mkdir -p build-base-src && git archive $(BENCH_BASE) | tar -x -C build-base-src
	$(ENV) $(MAKE) --no-print-directory _bench
_bench:
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DPython_EXECUTABLE=$$(command -v $(PY)) -DFILMSTACK_BENCH=ON >/dev/null
	cmake --build build-bench
	PYTHONPATH=$(CURDIR)/build-bench:$(CURDIR)/python $(PY) bench/bench.py build-bench/bench/floor_bench
	PYTHONPATH=$(CURDIR)/build-bench:$(CURDIR)/python $(PY) bench/inside_bench.py
	PYTHONPATH=$(CURDIR)/build-bench:$(CURDIR)/python $(PY) bench/aniso_bench.py
	PYTHONPATH=$(CURDIR)/build-bench:$(CURDIR)/python $(PY) bench/design_bench.py
	PYTHONPATH=$(CURDIR)/build-bench:$(CURDIR)/python $(PY) bench/batch_bench.py
	PYTHONPATH=$(CURDIR)/build-bench:$(CURDIR)/python $(PY) bench/design_suite.py
	PYTHONPATH=$(CURDIR)/build-bench:$(CURDIR)/python $(PY) bench/manufacturing_bench.py
	PYTHONPATH=$(CURDIR)/build-bench:$(CURDIR)/python $(PY) bench/memory_bench.py
	PYTHONPATH=$(CURDIR)/build-bench:$(CURDIR)/python $(PY) bench/one_angle_bench.py
	cmake -S build-base-src -B build-base -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DPython_EXECUTABLE=$$(command -v $(PY)) >/dev/null
	cmake --build build-base
	$(PY) bench/grid_bench.py $(CURDIR)/build-bench $(CURDIR)/build-base

# Reliability: the C++ tests and the whole pytest suite against an ASan+UBSan
# build (halt on the first error), then the C++ tests under valgrind memcheck.
.PHONY: sanitize _sanitize
sanitize:
	$(ENV) $(MAKE) --no-print-directory _sanitize
_sanitize: _build
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFILMSTACK_SANITIZE=ON \
	  -DFILMSTACK_TESTS=ON -DPython_EXECUTABLE=$$(command -v $(PY)) >/dev/null
	cmake --build build-asan
	ASAN_OPTIONS=halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --test-dir build-asan --output-on-failure -j2
	LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libstdc++.so)" FILMSTACK_SANITIZED=1 \
	  ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:allocator_may_return_null=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  PYTHONPATH=$(CURDIR)/build-asan:$(CURDIR)/python $(PY) -m pytest -q -p no:cacheprovider
	for t in $(BUILD)/tests/cpp/*_test; do \
	  valgrind --tool=memcheck --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite \
	    -q $$t --gtest_brief=1 || exit 1; done
	@echo "valgrind memcheck: 0 errors in $$(ls $(BUILD)/tests/cpp/*_test | wc -l) test programs"

# Distributed throughput (not a test): local call against a two-worker local cluster.
.PHONY: bench-dask _bench-dask
bench-dask:
	$(ENV) $(MAKE) --no-print-directory _bench-dask
_bench-dask: _build
	PYTHONPATH=$(CURDIR)/$(BUILD):$(CURDIR)/python $(PY) bench/dask_bench.py
