# Set-up for a fresh machine:
#   make run   install what is missing, build, start the service in this console
#   make test  install what is missing, build both presets, run every test
JOBS ?= $(shell nproc)

.PHONY: deps build build-asan test test-default test-asan run bench clean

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

test: test-default test-asan

run: build
	bash scripts/run

bench: build
	bash bench/run.sh

clean:
	rm -rf build
