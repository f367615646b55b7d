# Thin front end over CMake. `make` builds the program into build/dova and
# the libraries; `make test` builds and runs every test; `make install`
# installs into CMake's prefix (/usr/local unless configured otherwise);
# `make sanitize` builds and runs the tests under AddressSanitizer and UBSan
# in build-asan/; `make tsan` builds the tests with clang under
# ThreadSanitizer in build-tsan/ and runs the ones that use threads
# (tools/run-tsan.sh).
JOBS ?= $(shell nproc)

.PHONY: all deps configure build test install sanitize tsan bench fuzz clean

all: build

deps:
	@sh tools/install-deps.sh

configure: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null

# The program, both libraries and the Python module (where Python's headers
# are); the tests are built by `make test`.
build: configure
	cmake --build build -j $(JOBS) --target dova dova_shared dova_static python_module

test: configure
	cmake --build build -j $(JOBS)
	ctest --test-dir build --output-on-failure -j $(JOBS)

install: build
	cmake --install build

sanitize: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g" -DDOVA_SANITIZE=ON >/dev/null
	cmake --build build-asan -j $(JOBS)
	ctest --test-dir build-asan --output-on-failure -j $(JOBS)

tsan:
	sh tools/run-tsan.sh

bench: deps
	@[ -f /usr/include/benchmark/benchmark.h ] || apt-get install -y -qq --no-install-recommends libbenchmark-dev
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DDOVA_BENCH=ON -DDOVA_TESTS=OFF >/dev/null
	cmake --build build-bench -j $(JOBS)

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz
