# The front door: `make run` and `make test` work on a fresh Debian 12 machine as root.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
DATA ?= ./data
ADDR ?= :8090

RELEASE := build/release
DEBUG := build/debug
BENCH := build/bench
FUZZ := build/fuzz

.PHONY: all bootstrap build run test bench fuzz format format-check lint clean

all: build

bootstrap:
	@scripts/bootstrap

$(RELEASE)/build.ninja:
	cmake -S . -B $(RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVEL_TESTS=OFF

$(DEBUG)/build.ninja:
	cmake -S . -B $(DEBUG) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVEL_SANITIZE=ON

build: bootstrap $(RELEASE)/build.ninja
	cmake --build $(RELEASE) -j $(JOBS) --target orvel

run: build
	$(RELEASE)/src/orvel serve -addr $(ADDR) -data $(DATA)

# Installs the binary and the systemd unit (contrib/systemd): `make install`, or
# `make install PREFIX=/usr DESTDIR=/tmp/pkg` for a package. Then, on the machine:
# settings in /etc/orvel/orvel.env (from the example), `systemctl daemon-reload` and
# `systemctl enable --now orvel`.
PREFIX ?= /usr/local
DESTDIR ?=
UNITDIR ?= $(PREFIX)/lib/systemd/system
.PHONY: install
install: build
	install -D -m 0755 $(RELEASE)/src/orvel $(DESTDIR)$(PREFIX)/bin/orvel
	install -d -m 0755 $(DESTDIR)$(UNITDIR)
	sed 's|/usr/local/bin/orvel|$(PREFIX)/bin/orvel|' contrib/systemd/orvel.service \
	  > $(DESTDIR)$(UNITDIR)/orvel.service
	chmod 0644 $(DESTDIR)$(UNITDIR)/orvel.service
	install -D -m 0644 contrib/systemd/orvel.env.example \
	  $(DESTDIR)$(PREFIX)/share/doc/orvel/orvel.env.example

test: bootstrap format-check $(DEBUG)/build.ninja
	cmake --build $(DEBUG) -j $(JOBS)
	cd $(DEBUG) && ctest --output-on-failure -j $(JOBS)

bench:
	@scripts/bootstrap bench
	cmake -S . -B $(BENCH) -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVEL_TESTS=OFF -DORVEL_BENCH=ON
	cmake --build $(BENCH) -j $(JOBS)
	bench/run-all $(BENCH)

# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS (default 20).
FUZZ_SECONDS ?= 20
fuzz:
	@scripts/bootstrap fuzz
	CXX=clang++-16 cmake -S . -B $(FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEL_FUZZ=ON
	cmake --build $(FUZZ) -j $(JOBS)
	fuzz/run-all $(FUZZ) $(FUZZ_SECONDS)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

# Fails when a source file differs from what `make format` would make of it.
format-check:
	clang-format --dry-run --Werror $$(git ls-files '*.cpp' '*.hpp')

# clang-tidy 16 (older ones cannot read the <expected> of this standard library), over
# the compile commands of a clang configuration, which it understands fully.
LINT := build/lint
lint:
	@scripts/bootstrap lint fuzz
	CXX=clang++-16 cmake -S . -B $(LINT) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVEL_TESTS=OFF >/dev/null
	clang-tidy-16 -p $(LINT) --quiet $$(git ls-files 'src/*.cpp')

clean:
	rm -rf build
