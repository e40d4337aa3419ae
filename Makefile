# Shellwick: `make run` starts the program, `make test` runs every test.
# Both install what is missing first (scripts/setup.sh).

BUILD   ?= build
FRONT   := application/frontend
JOBS    ?= 2
BIN     := $(BUILD)/application/shellwick
SYNC    := $(BUILD)/backend/shellwick-sync
# The local sync server's data: an SQLite file and the mail outbox.
SYNC_DATA ?= $${SHELLWICK_DATA_DIR:-$${XDG_CONFIG_HOME:-$$HOME/.config}/shellwick}/sync-server
SYNC_LISTEN ?= 127.0.0.1:8443

.PHONY: all deps frontend build test test-cpp test-frontend test-e2e check-threads run serve sync-server bench fuzz clean

all: build

deps: $(BUILD)/.deps-ok
$(BUILD)/.deps-ok: scripts/setup.sh
	bash scripts/setup.sh
	@mkdir -p $(BUILD) && touch $@

# npm packages, pinned by the lock file.
$(FRONT)/node_modules/.installed: $(FRONT)/package-lock.json $(FRONT)/package.json | deps
	cd $(FRONT) && npm ci --no-audit --no-fund
	@touch $@

frontend: $(FRONT)/node_modules/.installed
	cd $(FRONT) && npm run build

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja

build: frontend $(BUILD)/build.ninja
	ninja -C $(BUILD) -j$(JOBS)

test: build
	$(MAKE) check-threads test-cpp test-frontend test-e2e

test-cpp:
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 300

test-frontend: $(FRONT)/node_modules/.installed
	cd $(FRONT) && npm test

test-e2e: $(FRONT)/node_modules/.installed
	cd $(FRONT) && SHELLWICK_BIN=$(abspath $(BIN)) npm run e2e

# The program built with clang's thread-safety analysis: a lock rule broken
# anywhere (a guarded field touched without its lock) fails here.
check-threads: frontend | deps
	cmake -S . -B $(BUILD)-threads -G Ninja -DSHELLWICK_THREAD_SAFETY=ON \
	  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang
	ninja -C $(BUILD)-threads -j$(JOBS) shellwick

# Opens the window; without a display, serves the page for a browser. A
# local sync server runs beside it unless SHELLWICK_SYNC_URL names one.
run: build
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then \
	  exec scripts/with-sync-server.sh $(SYNC) $(BIN); \
	else \
	  echo "No display: serving the page instead; open the address below in a browser (Ctrl+C stops)."; \
	  exec scripts/with-sync-server.sh $(SYNC) $(BIN) --serve; \
	fi

# A local sync server: SQLite and the mail outbox under SYNC_DATA.
sync-server: $(BUILD)/build.ninja
	ninja -C $(BUILD) -j$(JOBS) shellwick-sync
	$(SYNC) --listen $(SYNC_LISTEN) --data "$(SYNC_DATA)"

serve: build
	$(BIN) --serve

bench: build
	ninja -C $(BUILD) -j$(JOBS) benchmarks
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && "$$b"; done; true

# Coverage-guided fuzzing of the parsers with clang's libFuzzer.
fuzz: | deps
	cmake -S . -B $(BUILD)-fuzz -G Ninja -DSHELLWICK_FUZZ=ON -DSHELLWICK_NATIVE=OFF \
	  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang
	ninja -C $(BUILD)-fuzz -j$(JOBS) fuzzers
	@for f in $(BUILD)-fuzz/fuzz/fuzz_*; do echo "== $$f"; "$$f" -max_total_time=$${FUZZ_SECONDS:-60} fuzz/corpus/$$(basename $$f) || exit 1; done

clean:
	rm -rf $(BUILD) $(BUILD)-fuzz $(BUILD)-threads $(FRONT)/dist
