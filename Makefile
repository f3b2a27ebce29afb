# Two entry points: `make run` builds and starts the application, `make test` builds and runs every test.
# Both install what they need first, and do nothing twice.

RELEASE_DIR  := build/release
SANITIZE_DIR := build/sanitize
TSAN_DIR     := build/tsan
FUZZ_SECONDS ?= 60
APP          := $(RELEASE_DIR)/Corvane_artefacts/Release/Standalone/Corvane

# Object files are cached by path relative to the checkout, so a fresh clone reuses them.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: run test deps build package build-sanitize build-tsan test-release test-sanitize test-tsan fuzz bench bench-peers bench-gui bench-render bench-limiter bench-delivery clean

run: build
	@bash scripts/run-app.sh "$(APP)"

# The sanitizer run of the unit tests comes last, so the output ends with a ctest summary.
test: fuzz test-tsan test-release test-sanitize

deps:
	@bash scripts/install-packages.sh
	@bash scripts/fetch-juce.sh

build: deps
	@bash scripts/configure.sh "$(RELEASE_DIR)" -DCMAKE_BUILD_TYPE=Release
	@cmake --build "$(RELEASE_DIR)"

# The Debian package, corvane_<version>-1_<architecture>.deb in the release build folder.
package: build
	@bash scripts/make-package.sh "$(RELEASE_DIR)"

test-release: build
	@ctest --test-dir "$(RELEASE_DIR)" --output-on-failure --timeout 600 --parallel 2 --label-exclude e2e
	@ctest --test-dir "$(RELEASE_DIR)" --output-on-failure --timeout 600 --label-regex e2e

build-tsan: deps
	@bash scripts/configure.sh "$(TSAN_DIR)" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_TSAN=ON
	@cmake --build "$(TSAN_DIR)" --target CorvaneAllTests

test-tsan: build-tsan
	@TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	 ctest --test-dir "$(TSAN_DIR)" --output-on-failure --timeout 600

# One clang build, with ASan and UBSan, for the unit tests and both fuzzers: JUCE compiles once for them.
build-sanitize: deps
	@CC=clang CXX=clang++ bash scripts/configure.sh "$(SANITIZE_DIR)" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_SANITIZE=ON
	@cmake --build "$(SANITIZE_DIR)" --target CorvaneAllTests CorvaneStateFuzzer CorvaneRenderFuzzer

# Any sanitizer report fails the run: UBSan does not recover, ASan aborts, leaks count.
test-sanitize: build-sanitize
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
	 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	 LSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitizers/lsan.supp \
	 ctest --test-dir "$(SANITIZE_DIR)" --output-on-failure --timeout 1200 --parallel 2

# Bounded fuzzing runs of the state restore, seeded with real state blobs, and of the renderer's
# reading path, seeded with small audio files of each format it reads.
fuzz: build-sanitize
	@bash scripts/fuzz.sh "$(SANITIZE_DIR)/tests/fuzz/CorvaneStateFuzzer" "$(FUZZ_SECONDS)" tests/fuzz/corpus "the state restore"
	@bash scripts/fuzz.sh "$(SANITIZE_DIR)/tests/fuzz/CorvaneRenderFuzzer" "$(FUZZ_SECONDS)" tests/fuzz/audio-corpus "audio files through the renderer"

# Repetitions interleaved at random, so the machine's noise falls on Corvane and the floor alike.
bench: deps
	@bash scripts/configure.sh "$(RELEASE_DIR)" -DCMAKE_BUILD_TYPE=Release
	@cmake --build "$(RELEASE_DIR)" --target CorvaneBenchmarks
	@"$(RELEASE_DIR)/bench/CorvaneBenchmarks" --benchmark_repetitions=7 --benchmark_enable_random_interleaving=true \
	  --benchmark_display_aggregates_only=true --benchmark_min_time=0.3

# Corvane's LV2 build against x42-dpl and LSP Limiter on the same signals, through one small lilv host.
# Only the system's LV2 folder is searched, so that an installed Corvane is not measured in this build's place.
bench-peers: deps
	@bash scripts/configure.sh "$(RELEASE_DIR)" -DCMAKE_BUILD_TYPE=Release
	@cmake --build "$(RELEASE_DIR)" --target Corvane_LV2 CorvaneLV2PeerBench
	@LV2_PATH=/usr/lib/lv2 "$(RELEASE_DIR)/bench/CorvaneLV2PeerBench" "$(RELEASE_DIR)/Corvane_artefacts/Release/LV2/Corvane.lv2"

# Offscreen paints of the editor and a meter, then the standalone idling on a virtual display.
bench-gui: deps
	@bash scripts/configure.sh "$(RELEASE_DIR)" -DCMAKE_BUILD_TYPE=Release
	@cmake --build "$(RELEASE_DIR)" --target CorvaneGuiBenchmarks Corvane_Standalone
	@"$(RELEASE_DIR)/bench/CorvaneGuiBenchmarks" --benchmark_repetitions=7 --benchmark_enable_random_interleaving=true \
	  --benchmark_display_aggregates_only=true --benchmark_min_time=0.3
	@bash scripts/measure-idle.sh "$(APP)" 30

# corvane-render on ten minutes of audio beside sox's plain copy, and its memory for one hour against one minute.
bench-render: build
	@LOUDNESS_BENCH="$(RELEASE_DIR)/bench/CorvaneLoudnessBench" bash scripts/bench-render.sh "$(RELEASE_DIR)/render/corvane-render"

# The delivery limiter beside the plug-in's limiter on the same material, interleaved as `make bench` runs.
bench-limiter: deps
	@bash scripts/configure.sh "$(RELEASE_DIR)" -DCMAKE_BUILD_TYPE=Release
	@cmake --build "$(RELEASE_DIR)" --target CorvaneLimiterBench
	@"$(RELEASE_DIR)/bench/CorvaneLimiterBench" --benchmark_repetitions=7 --benchmark_enable_random_interleaving=true \
	  --benchmark_display_aggregates_only=true --benchmark_min_time=0.3

# Deliveries to streaming and podcast beside gain + x42-dpl, LSP Limiter, alimiter and two-pass loudnorm,
# on speech, a pop mix, an acoustic piece and a clipped master the script makes. PEAQ=command adds grades.
bench-delivery: build
	@bash scripts/bench-delivery.sh "$(RELEASE_DIR)/render/corvane-render"

clean:
	rm -rf build
