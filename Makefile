# Thin wrappers over the CMake presets: release, debug, asan, tsan, arm64. For example `make test PRESET=asan`.
PRESET ?= release
JOBS ?= $(shell getconf _NPROCESSORS_ONLN)
SOURCES = $(shell git ls-files '*.h' '*.cpp' '*.inl')

.PHONY: all configure test demo format check-format clean

all: configure
	cmake --build --preset $(PRESET)

configure:
	@scripts/setup $(filter arm64,$(PRESET))
	@cmake --preset $(PRESET) --log-level=WARNING >/dev/null

test: all
	ctest --preset $(PRESET) -j $(JOBS)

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
