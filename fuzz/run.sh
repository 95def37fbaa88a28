#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a bounded time.
#
#   fuzz/run.sh [SECONDS_PER_TARGET]    default 20; 0 only replays the seeds and regressions
#
# Each target first replays the inputs under fuzz/regressions/<target>/ once, then fuzzes a
# temporary copy of fuzz/corpus/<target>/ (the checked-in seeds stay as they are). An input
# that fails is kept under build/fuzz/artifacts/; copy it into fuzz/regressions/<target>/ so
# it is replayed on every run from then on. Exits non-zero if any target fails.
#
# Needs cmake and clang++ with the libFuzzer runtime (Debian: clang-14 libclang-rt-14-dev).
set -euo pipefail

seconds="${1:-20}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]]; then
    echo "usage: $0 [SECONDS_PER_TARGET]" >&2
    exit 2
fi

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/fuzz"
targets=(line_reader_fuzz split_fuzz version_fuzz proxy_header_fuzz log_escape_fuzz)
declare -A maxLen=(
    [line_reader_fuzz]=140000  # room for a line over kMaxLineBytes, plus the header
    [split_fuzz]=4096
    [version_fuzz]=256
    [proxy_header_fuzz]=2200  # past the longest header (16 + 2048), plus a client line
    [log_escape_fuzz]=1024
)

cxx=""
for candidate in clang++ clang++-14; do
    if command -v "$candidate" >/dev/null; then
        cxx="$(command -v "$candidate")"
        break
    fi
done
if [ -z "$cxx" ]; then
    echo "error: clang++ not found; on Debian: apt-get install clang-14 libclang-rt-14-dev" >&2
    exit 2
fi
command -v cmake >/dev/null || { echo "error: cmake not found" >&2; exit 2; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# A missing libFuzzer runtime otherwise shows up as an obscure link error deep in the build.
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
    > "$work/probe.cpp"
if ! "$cxx" -fsanitize=fuzzer,address,undefined "$work/probe.cpp" -o "$work/probe" 2>"$work/probe.log"; then
    cat "$work/probe.log" >&2
    echo "error: $cxx cannot link libFuzzer; on Debian: apt-get install libclang-rt-14-dev" >&2
    exit 2
fi

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
echo "== building fuzz targets with $cxx =="
if [ -f "$build/CMakeCache.txt" ] && ! grep -q "^CMAKE_CXX_COMPILER:[A-Z]*=$cxx\$" "$build/CMakeCache.txt"; then
    rm -rf "$build"  # configured with another compiler or generator once: start clean
fi
cmake -S "$root/fuzz" -B "$build" "${generator[@]}" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$build"

mkdir -p "$build/artifacts" "$build/logs"
failed=()
summary=()
for target in "${targets[@]}"; do
    binary="$build/$target"
    log="$build/logs/$target.log"
    options=(-max_len="${maxLen[$target]}" -timeout=10 -rss_limit_mb=2048
             -artifact_prefix="$build/artifacts/$target-")

    echo "== $target =="
    regressions=()
    if [ -d "$root/fuzz/regressions/$target" ]; then
        while IFS= read -r -d '' file; do
            regressions+=("$file")
        done < <(find "$root/fuzz/regressions/$target" -type f ! -name '.*' -print0 | sort -z)
    fi
    if [ "${#regressions[@]}" -gt 0 ]; then
        if ! "$binary" "${options[@]}" "${regressions[@]}" >"$log" 2>&1; then
            tail -n 30 "$log"
            failed+=("$target")
            summary+=("$target: FAILED on a regression input (log: $log)")
            continue
        fi
        echo "replayed ${#regressions[@]} regression input(s)"
    fi

    if [ "$seconds" -eq 0 ]; then
        if ! "$binary" "${options[@]}" "$root/fuzz/corpus/$target"/* >"$log" 2>&1; then
            tail -n 30 "$log"
            failed+=("$target")
            summary+=("$target: FAILED on a seed input (log: $log)")
        else
            summary+=("$target: seeds and regressions pass")
        fi
        continue
    fi

    corpus="$work/corpus-$target"
    mkdir -p "$corpus"
    cp "$root/fuzz/corpus/$target"/* "$corpus"/
    if "$binary" "${options[@]}" -max_total_time="$seconds" -print_final_stats=1 \
            "$corpus" >"$log" 2>&1; then
        runs="$(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$log" | tail -n 1)"
        echo "$runs"
        summary+=("$target: ok, ${runs#Done }")
    else
        tail -n 40 "$log"
        crash="$(grep -o "Test unit written to .*" "$log" | tail -n 1 | sed 's/^Test unit written to //')"
        failed+=("$target")
        summary+=("$target: FAILED, input kept as ${crash:-?} (log: $log)")
    fi
done

echo "== summary =="
printf '%s\n' "${summary[@]}"
if [ "${#failed[@]}" -gt 0 ]; then
    echo "failing targets: ${failed[*]}" >&2
    exit 1
fi
