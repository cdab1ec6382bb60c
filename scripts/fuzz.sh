#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang (AddressSanitizer,
# leak checking and UndefinedBehaviorSanitizer on) into out-fuzz/, and runs
# each from its seed corpus for a bounded time (VP_FUZZ_SECONDS, default 10).
# Prints one line per target, "fuzz NAME: passed" or "fuzz NAME: failed", and
# fails when any target finds something. Findings are kept in out-fuzz/findings.
# Names given as arguments (e.g. "rules settings") limit the run to those targets.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=$top/out-fuzz
seconds=${VP_FUZZ_SECONDS:-10}
mkdir -p "$out/findings"

flags=(-std=c++17 -O1 -g -fno-exceptions -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -I"$top/src" -I"$top/tools/agent" -I"$top/tests/support")
pure=$(sed -n '/VORLIXPROTECT_PURE_SOURCES="/,/"/p' "$top/config.m4" | grep -o 'src/[^ ]*\.cc')
agent=(frame.cc format.cc json_util.cc event_view.cc scenario.cc utf8_check.cc)

declare -A sources
sources[utf8]="src/events/utf8.cc tools/agent/utf8_check.cc"
sources[base64]="src/channel/base64.cc"
sources[balance]="src/channel/frame.cc"
sources[settings]="$pure"
sources[verdict]="src/channel/actions.cc src/channel/base64.cc"
sources[json_check]="src/events/json_check.cc src/events/utf8.cc"
sources[json_writer]="src/events/json_writer.cc src/events/utf8.cc"
sources[rules]="src/policy/rules.cc src/intercept/function_rows.cc"
sources[stream_path]="src/policy/stream_path.cc"
sources[agent_frames]="$(printf 'tools/agent/%s ' "${agent[@]}")"

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  names=(utf8 base64 balance settings verdict json_check json_writer rules stream_path agent_frames)
fi

status=0
for name in "${names[@]}"; do
  if [ -z "${sources[$name]+set}" ]; then
    echo "fuzz $name: no such target"
    status=1
    continue
  fi
  files=()
  for f in ${sources[$name]}; do files+=("$top/$f"); done
  if ! clang++ "${flags[@]}" "$top/tests/fuzz/fuzz_$name.cc" "${files[@]}" -lcjson -o "$out/fuzz_$name" \
      >"$out/build_$name.log" 2>&1; then
    cat "$out/build_$name.log"
    echo "fuzz $name: failed"
    status=1
    continue
  fi
  work=$(mktemp -d)
  cp "$top/tests/fuzz/corpus/$name/"* "$work/" 2>/dev/null
  if (cd "$out/findings" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
      "$out/fuzz_$name" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=1024 \
      -artifact_prefix="$out/findings/$name-" -print_final_stats=0 "$work" >"$out/run_$name.log" 2>&1); then
    echo "fuzz $name: passed"
  else
    tail -n 40 "$out/run_$name.log"
    echo "fuzz $name: failed"
    status=1
  fi
  rm -rf "$work"
done
exit $status
