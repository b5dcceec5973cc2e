#!/usr/bin/env bash
# Sets up the machine, builds every configuration and runs every test.
#
#   scripts/test.sh            all stages: fuzz smoke, ThreadSanitizer,
#                              ASan+UBSan, then the plain build (its CTest
#                              summary comes last, before the stage times)
#   STAGES="plain asan" scripts/test.sh   a subset
#   FUZZ_SECONDS=600 scripts/test.sh      longer fuzz runs (default 15 s each)
#   JOBS=3 scripts/test.sh                at most 3 compilers and tests at once
#                                         (default: the cores it may use)
#   ZENDRA_FULL=1 scripts/test.sh         the full counts of the long
#                                         randomised runs (crash rounds etc.)
# Each stage prints its time at its end ("stage NAME: N s"), and a summary
# line closes the run. Exits non-zero when any stage fails.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh || exit 1

jobs=${JOBS:-$(nproc)}
stages=${STAGES:-"fuzz tsan asan plain"}
export FUZZ_SECONDS=${FUZZ_SECONDS:-15}
status=0
# The fuzz and ThreadSanitizer stages build only what they run (the target
# zendra_stage: fuzz targets, or the tests labelled "tsan" and what they
# launch); the ASan stage builds every test and what the tests launch, and no
# program that none of them runs; the plain build builds everything,
# benchmarks and the web UI included.
#
# Sanitizer builds: line tables only, which keeps their reports readable.
# The ASan + UBSan and ThreadSanitizer builds are clang's and unoptimised:
# GCC at -O1 spends two to four times as long on the instrumented coroutine
# code (and GCC at -O0 hardly less), far more than the tests then gain in
# speed. Only the storage engine and its tests, whose randomised runs would
# take minutes longer unoptimised, are built there at -O1. The fuzz build
# (libFuzzer) is clang's at -O1; the plain build is GCC's, the test programs'
# own files at -Og (cmake/zendra.cmake says why).
sanitizer_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")
unoptimised_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 -g1 -DNDEBUG"
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O0 -g1 -DNDEBUG" -DZENDRA_ENGINE_OPTIMIZATION=-O1)

configure_and_build() {  # dir, build target, extra cmake args...
  local dir=$1 target=$2; shift 2
  cmake -S "$root" -B "$dir" -G Ninja -DZENDRA_WERROR=ON "$@" >"$dir.configure.log" 2>&1 \
    || { cat "$dir.configure.log"; return 1; }
  # Progress lines are dropped; compiler messages stay.
  cmake --build "$dir" -j "$jobs" --target "$target" 2>&1 | grep -v '^\[[0-9]*/[0-9]*\] '
  return "${PIPESTATUS[0]}"
}

summary=()
run_stage() {  # name, dir, build target, ctest args, cmake args...
  local name=$1 dir=$2 target=$3 ctest_args=$4; shift 4
  local start=$SECONDS outcome=passed
  echo "=== stage $name ==="
  mkdir -p "$(dirname "$dir")"
  if ! configure_and_build "$dir" "$target" "$@"; then
    echo "stage $name: build failed"
    outcome="build failed"
  else
    # shellcheck disable=SC2086
    (cd "$dir" && ctest --output-on-failure -j "$jobs" $ctest_args) || outcome="tests failed"
  fi
  [ "$outcome" = passed ] || status=1
  echo "stage $name: $((SECONDS - start)) s"
  summary+=("$name $((SECONDS - start)) s ($outcome)")
}

for stage in $stages; do
  case $stage in
    fuzz)
      CC=clang CXX=clang++ run_stage fuzz build/fuzz zendra_stage "-L fuzz" \
        "${sanitizer_flags[@]}" -DZENDRA_FUZZ=ON -DZENDRA_SANITIZE=ON -DZENDRA_BENCH=OFF -DZENDRA_UI=OFF
      ;;
    tsan)
      # The pinned-reader churn test runs on one thread: ThreadSanitizer has
      # nothing to find in it and takes minutes over it; the other stages run it.
      CC=clang CXX=clang++ run_stage tsan build/tsan zendra_stage "-L tsan -E ^Snapshots\.APinnedReader" "${unoptimised_flags[@]}" -DZENDRA_TSAN=ON -DZENDRA_BENCH=OFF -DZENDRA_UI=OFF
      ;;
    asan)
      CC=clang CXX=clang++ run_stage asan build/asan zendra_stage "-LE fuzz" "${unoptimised_flags[@]}" -DZENDRA_SANITIZE=ON -DZENDRA_BENCH=OFF -DZENDRA_UI=OFF
      ;;
    plain)
      run_stage plain build/ci all "-LE fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG"
      ;;
    *) echo "unknown stage $stage"; status=1 ;;
  esac
done

summary_line=$(printf '%s, ' "${summary[@]}")
echo "summary: ${summary_line}total ${SECONDS} s"
exit $status
