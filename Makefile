# Thin front end over CMake. `make` builds the program into build/dova;
# `make test` builds and runs every test; `make sanitize` does the same
# under AddressSanitizer and UBSan in build-asan/.
JOBS ?= $(shell nproc)

.PHONY: all deps build test sanitize bench fuzz clean

all: build

deps:
	@sh tools/install-deps.sh

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build -j $(JOBS)

test: build
	ctest --test-dir build --output-on-failure -j $(JOBS)

sanitize: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g" -DDOVA_SANITIZE=ON >/dev/null
	cmake --build build-asan -j $(JOBS)
	ctest --test-dir build-asan --output-on-failure -j $(JOBS)

bench: deps
	@[ -f /usr/include/benchmark/benchmark.h ] || apt-get install -y -qq --no-install-recommends libbenchmark-dev
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DDOVA_BENCH=ON -DDOVA_TESTS=OFF >/dev/null
	cmake --build build-bench -j $(JOBS)

clean:
	rm -rf build build-asan build-bench build-fuzz
