# Set-up for a fresh machine:
#   make run   install what is missing, build, start the service in this console
#   make console  install what is missing, build, start the management console (needs a display)
#   make test  install what is missing, build the default, asan and tsan presets, run every test in each,
#              then the fuzz targets
JOBS ?= $(shell nproc)

.PHONY: deps build build-asan build-tsan build-fuzz test test-default test-asan test-tsan fuzz run console bench clean

deps:
	bash scripts/deps

build: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

build-asan: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)

test-default: build
	ctest --preset default -j $(JOBS)

test-asan: build-asan
	ctest --preset asan -j $(JOBS)

build-tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)

# ThreadSanitizer over the whole suite (unit, plug-in, end-to-end, load and fault tests). The preset
# writes every report to build/tsan/tsan-report.<pid>, so a race in a service the tests start as a
# child process fails the run too, even when that test passed; the reports are shown here.
TSAN_REPORTS = build/tsan/tsan-report.*
test-tsan: build-tsan
	rm -f $(TSAN_REPORTS)
	ctest --preset tsan -j $(JOBS) || { cat $(TSAN_REPORTS) 2>/dev/null; exit 1; }
	@if ls $(TSAN_REPORTS) >/dev/null 2>&1; then cat $(TSAN_REPORTS); echo "ThreadSanitizer reported the races above"; exit 1; fi

test: test-default test-asan test-tsan fuzz

build-fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)

# Each fuzz target for a bounded time (FUZZ_SECONDS, default 25); a crash fails.
fuzz: build-fuzz
	bash fuzz/run.sh build/fuzz

run: build
	bash scripts/run

# VantrellGUI itself says, in one line, when there is no display to run on (exit code 1).
console: build
	build/default/bin/VantrellGUI

bench: build
	bash scripts/deps --bench
	bash bench/run.sh

clean:
	rm -rf build
