# make run       install comhost's packages, build comhost, run it in the foreground (ARGS="..." adds options)
# make demo      the same packages and build, run the demonstration (COM1 and COM2 talking)
# make install   build comhost and its man page, install them with the examples under PREFIX (default /usr/local)
# make test      install what the tests need, build the tests, run every test in both scheduler modes
# make test-tsan the same tests in the thread-sanitizer build
# make test-asan the same tests in the address+undefined sanitizer build
# make build     install everything, build everything (tests, benchmarks, comhost)
# make bench     the benchmarks' tables (make build-bench builds them alone)
# make fuzz      the libFuzzer targets (clang); make fuzz-ci runs each FUZZ_SECONDS, JOBS at a time
# make soak      the soak run, DURATION seconds (default 600)
# make simulate  the simulator's scenarios under SEEDS seeds each (default 2000) across SIM_JOBS cores
JOBS ?= $(shell nproc)
# ctest's parallel tests; most wait on paced lines rather than compute.
TEST_JOBS ?= $(JOBS)
MAKEFLAGS += --no-print-directory
CMAKE_FLAGS ?=
PREFIX ?= /usr/local

ARGS ?=
FUZZ_SECONDS ?= 30
DURATION ?= 600

# $(call configure,DIR,FLAGS)
configure = cmake -S . -B $(1) $(2) $(CMAKE_FLAGS) >/dev/null

.PHONY: all deps build build-comhost build-tsan build-asan run demo install test test-tsan test-asan bench build-bench fuzz \
        fuzz-ci soak simulate clean

all: build

deps:
	@bash scripts/deps.sh all

build: deps
	$(call configure,build)
	cmake --build build -j $(JOBS)

# comhost alone: what make run, make demo and make install need.
build-comhost:
	@bash scripts/deps.sh run
	$(call configure,build)
	cmake --build build -j $(JOBS) --target comhost

run: build-comhost
	bash scripts/run-comhost.sh build $(ARGS)

demo: build-comhost
	bash scripts/run-demo.sh build

install: build-comhost
	cmake --build build -j $(JOBS) --target comhost_man
	cmake --install build --prefix $(PREFIX)

# The whole suite under each scheduler: every thread of the machine a fiber
# of one host thread (the default), then one host thread each.
test:
	@bash scripts/deps.sh test
	$(call configure,build)
	cmake --build build -j $(JOBS) --target test_programs
	cd build && ctest --output-on-failure -j $(TEST_JOBS)
	cd build && COMPORT_SCHEDULER=threads ctest --output-on-failure -j $(TEST_JOBS)

# The sanitizer builds build the tests alone, no benchmark.
build-tsan:
	@bash scripts/deps.sh test
	$(call configure,build-tsan,-DSANITIZE=thread)
	cmake --build build-tsan -j $(JOBS) --target test_programs

# The thread sanitizer's exit waits a second while other threads live, by
# default; 50 ms still lets them run into the exit, without the second that
# hundreds of test processes would spend asleep.
test-tsan: build-tsan
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 atexit_sleep_ms=50" \
	  ctest --output-on-failure -j $(TEST_JOBS)

build-asan:
	@bash scripts/deps.sh test
	$(call configure,build-asan,-DSANITIZE=address)
	cmake --build build-asan -j $(JOBS) --target test_programs

test-asan: build-asan
	cd build-asan && ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1" ctest --output-on-failure -j $(TEST_JOBS)

bench: build
	bash scripts/run-bench.sh build

# The benchmarks built, not run: CI's check that they still compile.
build-bench:
	@bash scripts/deps.sh test
	$(call configure,build)
	cmake --build build -j $(JOBS) --target bench_programs

fuzz:
	@bash scripts/deps.sh fuzz
	$(call configure,build-fuzz,-DSANITIZE=fuzzer -DCMAKE_CXX_COMPILER=clang++)
	cmake --build build-fuzz -j $(JOBS) --target fuzzers

fuzz-ci: fuzz
	bash scripts/run-fuzz.sh build-fuzz $(FUZZ_SECONDS) $(JOBS)

soak:
	@bash scripts/deps.sh test
	$(call configure,build)
	cmake --build build -j $(JOBS) --target soak
	build/bench/soak/soak $(DURATION)

# Each scenario under many seeds on the virtual clock with the fiber
# scheduler; a failing seed prints the command that replays it.
SEEDS ?= 2000
SIM_JOBS ?= $(JOBS)
simulate:
	@bash scripts/deps.sh test
	$(call configure,build)
	cmake --build build -j $(JOBS) --target comport_sim
	COMPORT_SCHEDULER=fibers build/bench/sim/comport_sim --seeds $(SEEDS) --jobs $(SIM_JOBS)

clean:
	rm -rf build build-tsan build-asan build-fuzz
