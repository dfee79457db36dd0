#!/usr/bin/env bash
# Measures the whole client against its peers in one run and writes the
# "Whole client" section of docs/PERFORMANCE.md (between its markers):
# installs the benchmark dependencies, builds Release in build-bench, starts a
# mosquitto broker on a free loopback port with a temporary configuration,
# runs every bench_client_* program and records their tables; the
# many-clients program's tables go to the "Many clients" section (between
# its own markers).
#   bench/run.sh            full run (about 10 minutes after the build)
#   bench/run.sh --quick    short runs, for a check; the doc is written too
#   bench/run.sh --no-doc   print the tables only
#   IDLE_SECONDS=N          length of the idle window (default 60, quick 5)
#   JOBS=N                  parallel build jobs (default: all cores)
#   CORES=LIST              taskset core list for the brokers and every bench
#                           (default: the 4 most idle cores over a 2 s sample;
#                           CORES=all runs unpinned)
# The machine may be shared: the doc records how many cores were free (at
# least 90% idle in the sample) and which ones the run was pinned to.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-bench"
doc="$root/docs/PERFORMANCE.md"
quick=()
write_doc=1
for arg in "$@"; do
  case "$arg" in
    --quick) quick=(--quick) ;;
    --no-doc) write_doc=0 ;;
    *) echo "run.sh: unknown option '$arg'" >&2; exit 2 ;;
  esac
done
idle_seconds="${IDLE_SECONDS:-$([ ${#quick[@]} -gt 0 ] && echo 5 || echo 60)}"

"$root/scripts/deps.sh" --bench

cmake -S "$root" -B "$build" -G "$(command -v ninja >/dev/null && echo Ninja || echo 'Unix Makefiles')" \
  -DCMAKE_BUILD_TYPE=Release -DTARVO_BUILD_BENCH=ON -DTARVO_BUILD_TESTS=OFF -DTARVO_BUILD_EXAMPLES=OFF >/dev/null
programs=(receive latency login idle send)
cmake --build "$build" -j"${JOBS:-$(nproc)}" --target "${programs[@]/#/bench_client_}" bench_client_many

# Per-core idle share over 2 s, from /proc/stat: "core idle%" lines.
core_idle() {
  local a b
  a="$(grep '^cpu[0-9]' /proc/stat)"; sleep 2; b="$(grep '^cpu[0-9]' /proc/stat)"
  paste <(echo "$a") <(echo "$b") | awk '{ n = NF / 2; t = 0; for (i = 2; i <= n; i++) t += $(i + n) - $i;
    idle = ($(5 + n) + $(6 + n)) - ($5 + $6); sub("cpu", "", $1); printf "%s %d\n", $1, (t > 0 ? 100 * idle / t : 0) }'
}
idle_sample="$(core_idle)"
free_cores="$(echo "$idle_sample" | awk '$2 >= 90' | wc -l)"
cores="${CORES:-$(echo "$idle_sample" | sort -k2,2nr -k1,1n | head -4 | awk '{print $1}' | sort -n | paste -sd, -)}"
pin=()
[ "$cores" = all ] || pin=(taskset -c "$cores")
echo "run.sh: $free_cores of $(nproc) cores free (>= 90% idle); pinned to: $cores" >&2

# Two brokers: defaults except that queued QoS 1 messages are never dropped
# (the text of bench/mqtt_peer.h's Broker::config), and the same with
# TCP_NODELAY on its sockets, for the latency figures.
tmp="$(mktemp -d /tmp/tarvo-bench.XXXXXX)"
broker_pids=()
cleanup() {
  for pid in "${broker_pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  rm -rf "$tmp"
}
trap cleanup EXIT
port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
start_broker() {  # name, extra configuration line; prints the port
  local port="" candidate
  for _ in $(seq 1 50); do
    candidate=$((20000 + RANDOM % 20000))
    if port_free "$candidate"; then port="$candidate"; break; fi
  done
  [ -n "$port" ] || { echo "run.sh: no free port" >&2; exit 1; }
  printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nmax_queued_messages 0\nlog_dest none\n%s' \
    "$port" "$2" >"$tmp/$1.conf"
  "${pin[@]}" mosquitto -c "$tmp/$1.conf" >/dev/null 2>&1 &
  broker_pids+=($!)
  for _ in $(seq 1 100); do port_free "$port" || break; sleep 0.05; done
  port_free "$port" && { echo "run.sh: mosquitto did not start on $port" >&2; exit 1; }
  eval "$1_port=$port"
}
# Thousands of clients of one broker need as many descriptors.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
start_broker plain ""
start_broker nodelay "set_tcp_nodelay true
"
broker_version="$( (mosquitto -h 2>/dev/null || true) | sed -n '1s/mosquitto version //p')"

tables="$tmp/tables.md"
: >"$tables"
started=$(date +%s)
for p in "${programs[@]}"; do
  args=("${quick[@]}" "--mqtt-port=$plain_port" "--mqtt-nodelay-port=$nodelay_port")
  [ "$p" = idle ] && args+=("--seconds=$idle_seconds")
  # The emulator's push server cannot be held to the window and trips the
  # client's write-queue bound at 200 B; the feeder is the load source.
  [ "$p" = receive ] && args+=(--no-emulator)
  echo "run.sh: bench_client_$p ${args[*]}" >&2
  "${pin[@]}" "$build/bench/bench_client_$p" "${args[@]}" | tee -a "$tables"
done
elapsed=$(( $(date +%s) - started ))
many_tables="$tmp/many.md"
many_started=$(date +%s)
echo "run.sh: bench_client_many ${quick[*]} --mqtt-port=$plain_port" >&2
"${pin[@]}" "$build/bench/bench_client_many" "${quick[@]}" "--mqtt-port=$plain_port" | tee "$many_tables"
many_elapsed=$(( $(date +%s) - many_started ))

[ "$write_doc" -eq 1 ] || exit 0

cpu="$(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')"
section="$tmp/section.md"
{
  echo "<!-- whole-client:begin (written by bench/run.sh; edit the script, not this part) -->"
  echo "## Whole client"
  echo
  echo "The whole client as a host feels it, measured in one run against the fair peer"
  echo "(libmosquitto fed directly by a raw MQTT QoS 1 feeder with the same blocks, window"
  echo "and pace as our feeder) and against the floor (what any client of this protocol"
  echo "must spend, measured in the same run). The broker path (libmosquitto through a"
  echo "mosquitto broker) stays as a second row, labelled: there the broker, not the"
  echo "subscriber, bounds the rate."
  echo
  echo "- Machine: $cpu, $(nproc) cores, $(uname -sr); mosquitto and libmosquitto $broker_version."
  echo "- Cores: $free_cores of $(nproc) were free (at least 90% idle over 2 s) when the run began;"
  echo "  the brokers and every bench were pinned with \`taskset -c $cores\`."
  echo "- Command: \`bench/run.sh${quick:+ --quick}\` (Release build in \`build-bench\`; $elapsed s of measurement)."
  echo "  Each program also runs alone, e.g. \`build-bench/bench/bench_client_receive --runs=3\`"
  echo "  (without \`--mqtt-port\` it starts its own broker with the same configuration)."
  echo "- Commit: $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown), $(date -u +%Y-%m-%d)."
  echo "- Broker configuration: defaults, plus \`max_queued_messages 0\` so that a subscriber"
  echo "  which falls behind loses nothing, and \`persistence false\`; the latency table adds a"
  echo "  second broker with \`set_tcp_nodelay true\` and clients with \`MOSQ_OPT_TCP_NODELAY\`."
  echo
  echo "Ratios are tarvo / peer: above 1 is more of the figure (better for rates, worse"
  echo "for times and CPU). Cells are the median of the runs and (min-max) across them."
  echo
  echo "### Headline: against the fair peer and the floor"
  echo
  # The Nagle peer's ratios ("nagle-peer" lines) beside each summary line.
  grep -E '^(summary|nagle-peer) (size|rate)=' "$tables" | sed 's/=/ /g' | awk '
    $1 == "nagle-peer" && $2 == "size" { rate[$3] = $5; cpu[$3] = $7; next }
    $1 == "nagle-peer" && $2 == "rate" { p99[$3] = $5; next }
    $2 == "size" { printf "- Receive, %s B: %s us CPU per message against a floor of %s us (%sx the floor); %sx the messages/s and %sx the CPU per message of libmosquitto fed directly with TCP_NODELAY (%sx and %sx with Nagle on, its default).\n", $3, $5, $7, $9, $11, $13, rate[$3], cpu[$3] }
    $2 == "rate" { printf "- Latency at %s/s: p99 push-to-onMessage %s us, %sx that of libmosquitto fed directly with TCP_NODELAY (%sx with Nagle on).\n", $3, $5, $7, p99[$3] }'
  grep '^summary login_us=' "$tables" | sed 's/=/ /g' | awk '{ printf "- Login: %s us against a floor (connect + 2 round trips, same minimal server) of %s us: %s us over the floor.\n", $3, $5, $7 }'
  echo
  echo "The machine-readable lines the programs end with (with the Nagle peer's ratios):"
  echo
  echo '```'
  grep -E '^(summary|nagle-peer) ' "$tables"
  echo '```'
  echo
  grep -vE '^(summary|nagle-peer) ' "$tables"
  echo "<!-- whole-client:end -->"
} >"$section"

# Replaces the part of the doc between the markers of `name` with `file`
# (appended when the doc has no such part yet).
write_section() {
  local name="$1" file="$2"
  if grep -q "^<!-- $name:begin" "$doc"; then
    awk -v section="$file" -v name="$name" '
      $0 ~ "^<!-- " name ":begin" { while ((getline line < section) > 0) print line; skip = 1; next }
      $0 ~ "^<!-- " name ":end" { skip = 0; next }
      !skip { print }
    ' "$doc" >"$tmp/doc.md"
    cat "$tmp/doc.md" >"$doc"
  else
    { echo; cat "$file"; } >>"$doc"
  fi
}
write_section whole-client "$section"
echo "run.sh: wrote the whole-client section of $doc" >&2

many_section="$tmp/many-section.md"
{
  echo "<!-- many-clients:begin (written by bench/run.sh; edit the script, not this part) -->"
  echo "- Command: \`bench/run.sh${quick:+ --quick}\` ($many_elapsed s), which runs"
  echo "  \`build-bench/bench/bench_client_many${quick:+ --quick} --mqtt-port=P\` against the broker above;"
  echo "  commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown), $(date -u +%Y-%m-%d)."
  echo
  cat "$many_tables"
  echo "<!-- many-clients:end -->"
} >"$many_section"
write_section many-clients "$many_section"
echo "run.sh: wrote the many-clients part of $doc" >&2
