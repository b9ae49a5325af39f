# Single entry point. `make test` installs dependencies, configures, builds and runs every test.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
CTEST_ARGS ?=
# What the ThreadSanitizer run covers: the concurrent parts (client, edge, TCP and HTTP forwarding).
TSAN_TESTS ?= Client|Edge|Tcp|Http|HTTP|Forwarding|Channel|Context|Inspector|CallbackGate|Spawn|RunWorker|RunCoordinator|RunTunnels

.PHONY: all deps configure build test chaos soak test-asan test-tsan fuzz bench bench-tcp bench-http bench-static demo clean format format-check naming-check

all: build

deps:
	./scripts/install-deps

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

configure: deps $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 300 -LE chaos $(CTEST_ARGS)

# The chaos tests at full size (edge killed 20 times, 5,000 idle connections...), one at a time,
# with their figures (bytes sent, delivered, lost; memory and descriptors) in the output.
chaos: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure --verbose -L chaos $(CTEST_ARGS)

# An HTTP tunnel under mixed load for SOAK_MINUTES (default 10), with a line of figures a minute.
soak: build
	bench/soak.sh $(BUILD_DIR)

# Same suite under AddressSanitizer + UndefinedBehaviorSanitizer, in its own build directory.
test-asan:
	LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0 $(MAKE) test BUILD_DIR=build-asan CMAKE_FLAGS="-DCMAKE_BUILD_TYPE=Debug -DVANTRO_SANITIZE=address,undefined -DVANTRO_BUILD_BENCH=OFF"

test-tsan:
	$(MAKE) test BUILD_DIR=build-tsan CMAKE_FLAGS="-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTRO_SANITIZE=thread -DVANTRO_BUILD_BENCH=OFF" CTEST_ARGS="-R '$(TSAN_TESTS)'"

# libFuzzer over every fuzz target (clang build in build-fuzz), FUZZ_SECONDS each; a crash fails.
FUZZ_SECONDS ?= 60
fuzz:
	FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) scripts/fuzz

bench: build
	$(BUILD_DIR)/bench/protocol_bench

# Throughput, latency, setup rate and memory of TCP tunnels against direct and socat baselines.
bench-tcp: build
	bench/tcp_tunnel.sh $(BUILD_DIR)

# Request rate, latency and large-body streaming of HTTP tunnels against the origin, with wrk.
bench-http: build
	bench/http_tunnel.sh $(BUILD_DIR)

bench-static: build
	bench/static_site.sh $(BUILD_DIR)

# An HTTP tunnel on this machine: edge, local web app and `vantro http`; prints the URL to open.
demo:
	BUILD_DIR=$(BUILD_DIR) scripts/demo.sh

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

# What CI checks: every C++ file already formatted.
format-check: deps
	clang-format --dry-run -Werror $$(git ls-files '*.cpp' '*.hpp')

# What CI checks: the naming rules of .clang-tidy over every source (clang-tidy 16).
naming-check: configure
	scripts/naming-check $(BUILD_DIR)

clean:
	rm -rf build build-asan build-tsan build-fuzz
