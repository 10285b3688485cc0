# Two entry points: `make run ARGS='...'` and `make test`. Both install what they
# need first (scripts/install-deps is quick when everything is present): `run` and
# `release` what building and running need, `test` that and the tests' peers.
JOBS ?= $(shell nproc)
RELEASE_DIR := build/release
TEST_DIR := build/asan
# The sanitizer build compiles at -Og with line tables only: stack traces keep
# their file and line, the code runs near -O1's speed (the suite takes a few
# per cent longer), and the sanitizers' checks, optimised at -O1, cost twice
# the compile time there.
TEST_OPT := -Og -g1 -DNDEBUG

.PHONY: deps deps-test release run test clean format

deps:
	@scripts/install-deps run

deps-test:
	@scripts/install-deps test

release: deps
	@cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(RELEASE_DIR) -j $(JOBS)

run: release
	@$(RELEASE_DIR)/src/ruvazadozod $(ARGS)

test: deps-test
	@cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_SANITIZE=ON \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(TEST_OPT)" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$(TEST_OPT)" >/dev/null
	@cmake --build $(TEST_DIR) -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(TEST_DIR) -j $(JOBS) --output-on-failure

format:
	@git ls-files -z -- '*.h' '*.cpp' | xargs -0 clang-format -i

clean:
	@rm -rf build
