# Thin wrappers over the CMake presets: release, debug, asan, tsan, arm64. For example `make test PRESET=asan`.
PRESET ?= release
JOBS ?= $(shell getconf _NPROCESSORS_ONLN)
SOURCES = $(shell git ls-files '*.h' '*.cpp' '*.inl')

.PHONY: all configure test bench demo format check-format clean

all: configure
	cmake --build --preset $(PRESET)

configure:
	@scripts/setup $(filter arm64,$(PRESET))
	@cmake --preset $(PRESET) --log-level=WARNING >/dev/null

test: all
	ctest --preset $(PRESET) -j $(JOBS)

# IMAGES names a folder of PNG files to work on; BENCH_FLAGS go to each program.
bench:
	@scripts/setup bench
	@cmake --preset release -DW9X_BENCHMARKS=ON --log-level=WARNING >/dev/null
	cmake --build --preset release --target benchmarks
	@for program in build/release/bin/*_bench; do IMAGES="$(IMAGES)" $$program $(BENCH_FLAGS) || exit; done

demo: configure
	cmake --build --preset $(PRESET) --target demo

format:
	@scripts/setup lint
	@clang-format -i $(SOURCES)

check-format:
	@scripts/setup lint
	@clang-format --dry-run --Werror $(SOURCES)

clean:
	rm -rf build
