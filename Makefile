# Front door. `make test` and `make demo` install what is missing, build and run.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
CTEST_FLAGS ?=
FUZZ_SECONDS ?= 60

.PHONY: all deps build test bench asan tsan demo fuzz package clean

all: build

deps:
	@scripts/deps.sh

build: deps
	cmake -S . -B build -G Ninja $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

test: build
	cd build && ctest --output-on-failure -j $(JOBS) $(CTEST_FLAGS)

# The sanitizer runs leave out the tests that install (nosan) and the outage
# drill (drill: minutes of waiting per case that a sanitizer adds nothing to).
asan: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVANTOR_SANITIZE=address $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) -LE 'nosan|drill' $(CTEST_FLAGS)

tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTOR_SANITIZE=thread $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure -j $(JOBS) -L unit $(CTEST_FLAGS)
	# The node itself under the sanitizer, serving several peers at once.
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure -j $(JOBS) -R '^ServeTest\.' $(CTEST_FLAGS)

bench: deps
	cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTOR_BENCH=ON -DVANTOR_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build-release -j $(JOBS)
	scripts/netns-run scripts/bench.sh build-release

# libFuzzer targets of the parsers that read outside input, built with clang
# (ASan + UBSan) in build-fuzz and run FUZZ_SECONDS seconds each.
fuzz: deps
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVANTOR_FUZZ=ON $(CMAKE_FLAGS)
	cmake --build build-fuzz -j $(JOBS) --target vantor_fuzz_targets
	scripts/fuzz.sh build-fuzz $(FUZZ_SECONDS)

# Debian package of the node, its tools and the SDK (build/vantor_*.deb).
package: build
	cd build && cpack -G DEB

demo: build
	scripts/netns-run scripts/demo.sh build

clean:
	rm -rf build build-asan build-tsan build-release build-fuzz
