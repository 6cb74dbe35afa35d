# Set-up for a fresh machine:
#   make run   install what is missing, build, start the service in this console
#   make test  install what is missing, build both presets, run every test
JOBS ?= $(shell nproc)

.PHONY: deps build build-asan build-fuzz test test-default test-asan fuzz run bench clean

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

test: test-default test-asan fuzz

build-fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)

# Each fuzz target for a bounded time (FUZZ_SECONDS, default 25); a crash fails.
fuzz: build-fuzz
	bash fuzz/run.sh build/fuzz

run: build
	bash scripts/run

bench: build
	bash scripts/deps --bench
	bash bench/run.sh

clean:
	rm -rf build
