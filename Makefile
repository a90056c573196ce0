# make run       install what is missing, build, run comhost in the foreground (ARGS="..." adds options)
# make demo      install what is missing, build, run the demonstration (COM1 and COM2 talking)
# make test      install what is missing, build, run every test (in both scheduler modes)
# make test-tsan the same tests in the thread-sanitizer build
# make test-asan the same tests in the address+undefined sanitizer build
# make fuzz      the libFuzzer targets (clang); make fuzz-ci runs each FUZZ_SECONDS
# make soak      the soak run, DURATION seconds (default 600)
JOBS ?= $(shell nproc)
MAKEFLAGS += --no-print-directory
CMAKE_FLAGS ?=

ARGS ?=
FUZZ_SECONDS ?= 30
DURATION ?= 600

.PHONY: all deps build build-tsan build-asan run demo test test-tsan test-asan bench fuzz fuzz-ci soak clean

all: build

deps:
	@bash scripts/deps.sh

build: deps
	cmake -S . -B build $(CMAKE_FLAGS) >/dev/null
	cmake --build build -j $(JOBS)

run: build
	bash scripts/run-comhost.sh build $(ARGS)

demo: build
	bash scripts/run-demo.sh build

# The whole suite under each scheduler: every thread of the machine a fiber
# of one host thread (the default), then one host thread each.
test: build
	cd build && ctest --output-on-failure -j $(JOBS)
	cd build && COMPORT_SCHEDULER=threads ctest --output-on-failure -j $(JOBS)

build-tsan: deps
	cmake -S . -B build-tsan -DSANITIZE=thread $(CMAKE_FLAGS) >/dev/null
	cmake --build build-tsan -j $(JOBS)

test-tsan: build-tsan
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --output-on-failure -j $(JOBS)

build-asan: deps
	cmake -S . -B build-asan -DSANITIZE=address $(CMAKE_FLAGS) >/dev/null
	cmake --build build-asan -j $(JOBS)

test-asan: build-asan
	cd build-asan && ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1" ctest --output-on-failure -j $(JOBS)

bench: build
	bash scripts/run-bench.sh build

fuzz: deps
	cmake -S . -B build-fuzz -DSANITIZE=fuzzer -DCMAKE_CXX_COMPILER=clang++ $(CMAKE_FLAGS) >/dev/null
	cmake --build build-fuzz -j $(JOBS)

fuzz-ci: fuzz
	bash scripts/run-fuzz.sh build-fuzz $(FUZZ_SECONDS)

soak: build
	build/bench/soak/soak $(DURATION)

clean:
	rm -rf build build-tsan build-asan build-fuzz
