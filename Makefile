# Thin wrappers over the CMake presets: release, debug, asan, tsan, arm64. For example `make test PRESET=asan`.
PRESET ?= release
JOBS ?= $(shell getconf _NPROCESSORS_ONLN)
SOURCES = $(shell git ls-files '*.h' '*.cpp' '*.inl')

.PHONY: all configure test bench demo format check-format tidy clean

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

# clang-tidy with the repository's .clang-tidy on the driver's sources; TIDY_FILES narrows it (a regular expression).
TIDY_FILES ?= $(CURDIR)/src/.*\.cpp$$
tidy:
	@scripts/setup lint
	@cmake --preset $(PRESET) -DCMAKE_EXPORT_COMPILE_COMMANDS=ON --log-level=WARNING >/dev/null
	@run-clang-tidy -quiet -p build/$(PRESET) -j $(JOBS) -extra-arg=-Wno-unknown-warning-option \
		-extra-arg-before=-include$(CURDIR)/scripts/tidy_source_location.h '$(TIDY_FILES)' >build/tidy.log 2>&1 \
		|| { grep -E -A3 '(warning|error):' build/tidy.log; echo "clang-tidy found problems; all of it is in build/tidy.log" >&2; exit 1; }

clean:
	rm -rf build
