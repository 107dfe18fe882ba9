# Set-up, build, run and test on a Debian or Ubuntu machine.
#   make run   installs what is missing, builds and starts Ulvenor
#   make test  installs what is missing, builds with warnings as errors and
#              runs the whole suite twice: plain, then under ASan and UBSan

PACKAGES := cmake make g++ qt6-base-dev qt6-base-dev-tools libgl-dev \
            qt6-qpa-plugins fonts-liberation perl
# Only the tests need these: btrfs, to see copy-on-write-off files saved.
TEST_PACKAGES := btrfs-progs
JOBS     := $(shell nproc 2>/dev/null || echo 2)
SUDO     := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

BUILD      := build
BUILD_SAN  := build-sanitize

.PHONY: all deps deps-test install-missing build run test test-plain test-sanitize bench clean

all: build

deps:
	@$(MAKE) --no-print-directory install-missing WANTED="$(PACKAGES)"

deps-test:
	@$(MAKE) --no-print-directory install-missing WANTED="$(PACKAGES) $(TEST_PACKAGES)"

install-missing:
	@missing=""; for p in $(WANTED); do \
	    dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	    echo "Installing:$$missing"; \
	    $(SUDO) apt-get update -q && \
	    DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -q --no-install-recommends $$missing; \
	fi

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DULVENOR_WERROR=ON

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# Help reads help.html from the working directory: start where it lives.
run: build
	./$(BUILD)/ulvenor

test-plain: deps-test build
	cd $(BUILD) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS)

test-sanitize: deps-test
	cmake -S . -B $(BUILD_SAN) -DCMAKE_BUILD_TYPE=Debug -DULVENOR_WERROR=ON -DULVENOR_SANITIZE=ON
	cmake --build $(BUILD_SAN) -j $(JOBS)
	cd $(BUILD_SAN) && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS)

test: test-plain test-sanitize

bench: build
	$(BUILD)/bench/bench_documents

clean:
	rm -rf $(BUILD) $(BUILD_SAN)
