#!/usr/bin/env bash
# Benchmarks Vantrell against tgt's tgtd on this machine (`make bench`; the build is done by make).
#
# Starts, in a temporary folder: Vantrell with a RAM disk and an image-file disk, tgtd on 127.0.0.1
# with a file-backed LUN on the same image file, and runs each load against the three, interleaved
# (BENCH_ROUNDS rounds, the median of each is printed); the 4 KiB random read at QD 32 also runs with 2, 4
# and 8 sessions (each its own initiator) to show how the targets scale. Then measures one loopback TCP
# stream with iperf3 (the best of its default writes and 1 MiB writes). Prints the side-by-side table and
# the scaling table and writes them as Markdown to BENCH_OUT.
#
# Settings (environment): BENCH_BUILD (build folder, default build/default), BENCH_SECONDS per run (5),
# BENCH_ROUNDS (3), BENCH_RAM_MB (512), BENCH_IMAGE_MB (1024), BENCH_TMP (parent of the temporary
# folder), BENCH_OUT (default <build>/bench-results.md), BENCH_LOADS (names of the loads to run, all by
# default), BENCH_PROFILE=perf|callgrind (runs Vantrell under the profiler; its output stays in BENCH_OUT's
# folder).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD:-$top/build/default}
seconds=${BENCH_SECONDS:-5}
rounds=${BENCH_ROUNDS:-3}
ram_mb=${BENCH_RAM_MB:-512}
image_mb=${BENCH_IMAGE_MB:-1024}
out=${BENCH_OUT:-$build/bench-results.md}
profile=${BENCH_PROFILE:-}
loadgen=$build/bench/vantrell-loadgen
service=$build/bin/VantrellService

ram_target=iqn.2003-06.bench.vantrell:ram
image_target=iqn.2003-06.bench.vantrell:image
tgt_target=iqn.2003-06.bench.tgt:image

# name | loadgen arguments
loads=(
  "read-4k-rand-qd1|--op read --pattern rand --bs 4096 --qd 1"
  "read-4k-rand-qd32|--op read --pattern rand --bs 4096 --qd 32"
  "write-4k-rand-qd1|--op write --pattern rand --bs 4096 --qd 1"
  "write-4k-rand-qd32|--op write --pattern rand --bs 4096 --qd 32"
  "read-128k-seq-qd32|--op read --pattern seq --bs 131072 --qd 32"
  "write-128k-seq-qd32|--op write --pattern seq --bs 131072 --qd 32"
  "read-4k-rand-qd32-2sess|--op read --pattern rand --bs 4096 --qd 32 --sessions 2"
  "read-4k-rand-qd32-4sess|--op read --pattern rand --bs 4096 --qd 32 --sessions 4"
  "read-4k-rand-qd32-8sess|--op read --pattern rand --bs 4096 --qd 32 --sessions 8"
)

die() { echo "bench: $*" >&2; exit 1; }

[ -x "$loadgen" ] || die "$loadgen is missing (build first: make build)"
for tool in tgtd tgtadm iperf3 python3 timeout; do
  command -v "$tool" >/dev/null || die "$tool is missing (bash scripts/deps --bench installs it)"
done
[ "$(id -u)" -eq 0 ] || die "tgtd needs root (its control socket lives in /var/run/tgtd)"

tmp=$(mktemp -d "${BENCH_TMP:-${TMPDIR:-/tmp}}/vantrell-bench-XXXXXX")
vantrell_pid=
tgtd_pid=
tgtd_cport=
iperf_pid=

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  if [ -n "$iperf_pid" ] && kill -0 "$iperf_pid" 2>/dev/null; then
    kill "$iperf_pid" 2>/dev/null || true
    wait "$iperf_pid" 2>/dev/null || true
  fi
  if [ -n "$tgtd_pid" ] && kill -0 "$tgtd_pid" 2>/dev/null; then
    tgtadm -C "$tgtd_cport" --lld iscsi --op delete --mode target --tid 1 --force >/dev/null 2>&1 || true
    tgtadm -C "$tgtd_cport" --op delete --mode system >/dev/null 2>&1 || true
    stop_process "$tgtd_pid" TERM
  fi
  if [ -n "$vantrell_pid" ] && kill -0 "$vantrell_pid" 2>/dev/null; then
    stop_process "$vantrell_pid" INT
  fi
  if [ "$rc" -ne 0 ] && [ -d "$tmp" ]; then
    for log in "$tmp"/*.log; do
      [ -s "$log" ] && { echo "--- last lines of $log" >&2; tail -n 15 "$log" >&2; }
    done
  fi
  rm -rf "$tmp"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Waits up to 20 s for a process to end (after asking it with the signal once), then kills it.
stop_process() {
  local pid=$1 signal=$2 i
  kill -"$signal" "$pid" 2>/dev/null || true
  for ((i = 0; i < 200; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    # tgtd ends on SIGTERM only when its targets are gone; ask once more half-way.
    [ "$i" -eq 100 ] && kill -"$signal" "$pid" 2>/dev/null
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "bench: process $pid did not stop; killing it" >&2
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}

# True when the process itself listens on 127.0.0.1:port (read from /proc: the socket's inode among the
# process's descriptors), so a port someone else holds is not taken for ours.
listening() {
  python3 - "$1" "$2" <<'PY'
import os, sys
pid, port = sys.argv[1], int(sys.argv[2])
inodes = set()
with open('/proc/net/tcp') as table:
    for line in list(table)[1:]:
        f = line.split()
        if f[1] == '0100007F:%04X' % port and f[3] == '0A':
            inodes.add('socket:[%s]' % f[9])
try:
    fds = os.listdir('/proc/%s/fd' % pid)
except OSError:
    sys.exit(1)
for fd in fds:
    try:
        if os.readlink('/proc/%s/fd/%s' % (pid, fd)) in inodes:
            sys.exit(0)
    except OSError:
        pass
sys.exit(1)
PY
}

random_port() { echo $((20000 + RANDOM % 30000)); }

# The image both targets serve: allocated on disk (reads of holes would not touch the file system).
image=$tmp/disk.img
if ! fallocate -l "${image_mb}M" "$image" 2>/dev/null; then
  dd if=/dev/zero of="$image" bs=1M count="$image_mb" status=none
fi
mkdir -p "$tmp/sys"

# --- Vantrell ------------------------------------------------------------------------------------
vantrell_port=
profiler=()
case "$profile" in
  "") ;;
  perf) profiler=(perf record --call-graph dwarf,16384 -F 999 -o "$(dirname "$out")/bench-perf.data" --) ;;
  callgrind) profiler=(valgrind --tool=callgrind "--callgrind-out-file=$(dirname "$out")/bench-callgrind.out") ;;
  *) die "BENCH_PROFILE must be perf or callgrind" ;;
esac

start_service() {
  local port attempt
  cat >"$tmp/vantrell.conf" <<EOF
[parameters]
Interface = 127.0.0.1
[plugins]
addplugin -module:"Sundrel.so" -symlink:"RamDrive" -type:"RAM disk"
addplugin -module:"Pellmar.so" -symlink:"Pellmar" -type:"Image file" -sysfsroot:"$tmp/sys"
[devices]
# Clustered: the multi-session loads log in several sessions at once (a plain disk admits one).
add RamDrive0 $ram_target -size:$ram_mb -clustered:"yes"
add Pellmar0 $image_target -file:"$image" -buffering:"yes" -clustered:"yes"
EOF
  for ((attempt = 0; attempt < 5; attempt++)); do
    port=$(random_port)
    (cd "$tmp" && exec env VANTRELL_SCSI_DEVICES= "${profiler[@]}" "$service" --console -c"$tmp/vantrell.conf" "$port" \
      </dev/null >"$tmp/vantrell-out.log" 2>"$tmp/vantrell.log") &
    vantrell_pid=$!
    local i
    for ((i = 0; i < 300; i++)); do
      kill -0 "$vantrell_pid" 2>/dev/null || break
      grep -q "bind() failed" "$tmp/vantrell.log" && break
      if grep -q "Waiting for a connection at port" "$tmp/vantrell.log"; then
        vantrell_port=$port
        return 0
      fi
      sleep 0.1
    done
    if kill -0 "$vantrell_pid" 2>/dev/null; then stop_process "$vantrell_pid" INT; fi
    vantrell_pid=
    grep -q "bind() failed" "$tmp/vantrell.log" || die "VantrellService did not start"
  done
  die "VantrellService found no free port"
}

[ -x "$service" ] || die "$service is missing (build first: make build)"
start_service
vantrell_kind="VantrellService"

# --- tgtd ----------------------------------------------------------------------------------------
start_tgtd() {
  local attempt port i
  for ((attempt = 0; attempt < 5; attempt++)); do
    port=$(random_port)
    tgtd_cport=$((1000 + RANDOM % 8000))
    # Another tgtd may own the control port's socket: pick another one.
    [ -e "/var/run/tgtd/socket.$tgtd_cport" ] && continue
    tgtd -f -C "$tgtd_cport" --iscsi "portal=127.0.0.1:$port" >"$tmp/tgtd.log" 2>&1 &
    tgtd_pid=$!
    for ((i = 0; i < 100; i++)); do
      kill -0 "$tgtd_pid" 2>/dev/null || break
      if listening "$tgtd_pid" "$port" && tgtadm -C "$tgtd_cport" --op show --mode sys >/dev/null 2>&1; then
        tgtd_port=$port
        tgtadm -C "$tgtd_cport" --lld iscsi --op new --mode target --tid 1 -T "$tgt_target"
        tgtadm -C "$tgtd_cport" --lld iscsi --op new --mode logicalunit --tid 1 --lun 1 -b "$image"
        tgtadm -C "$tgtd_cport" --lld iscsi --op bind --mode target --tid 1 -I ALL
        return 0
      fi
      sleep 0.1
    done
    if kill -0 "$tgtd_pid" 2>/dev/null; then stop_process "$tgtd_pid" TERM; fi
    tgtd_pid=
  done
  die "tgtd did not start"
}
tgtd_port=
start_tgtd

# --- the loads -----------------------------------------------------------------------------------
declare -A result  # result[load,target,round] = "iops mbps p50 p99"

run_load() {
  local name=$1 args=$2 which=$3 round=$4 portal target lun line
  case "$which" in
    ram) portal=127.0.0.1:$vantrell_port target=$ram_target lun=0 ;;
    image) portal=127.0.0.1:$vantrell_port target=$image_target lun=0 ;;
    tgtd) portal=127.0.0.1:$tgtd_port target=$tgt_target lun=1 ;;
  esac
  # shellcheck disable=SC2086
  if ! line=$(timeout $((seconds + 60)) "$loadgen" --portal "$portal" --target "$target" --lun "$lun" \
      $args --seconds "$seconds" --tag $((round + 1)) 2>"$tmp/loadgen.err"); then
    echo "bench: $name on $which failed: $line $(cat "$tmp/loadgen.err")" >&2
    exit 1
  fi
  result[$name,$which,$round]=$(echo "$line" | sed -E 's/.*iops=([0-9.]+) mbps=([0-9.]+) p50_us=([0-9]+) p99_us=([0-9]+).*/\1 \2 \3 \4/')
}

selected=()
for entry in "${loads[@]}"; do
  name=${entry%%|*}
  if [ -z "${BENCH_LOADS:-}" ] || [[ " $BENCH_LOADS " == *" $name "* ]]; then selected+=("$entry"); fi
done
[ ${#selected[@]} -gt 0 ] || die "BENCH_LOADS names no load"

echo "Vantrell: $vantrell_kind on port $vantrell_port; tgtd $(tgtd -V 2>/dev/null | head -n1) on port $tgtd_port"
echo "Runs of ${seconds} s, ${rounds} rounds, targets interleaved; RAM disk ${ram_mb} MiB, image ${image_mb} MiB in $tmp"
for ((round = 0; round < rounds; round++)); do
  for entry in "${selected[@]}"; do
    name=${entry%%|*}
    args=${entry#*|}
    # Alternate the order so none of the three always runs on a warmer or cooler machine.
    if ((round % 2 == 0)); then order=(ram tgtd image); else order=(image tgtd ram); fi
    for which in "${order[@]}"; do
      run_load "$name" "$args" "$which" "$round"
      printf '  round %d %-22s %-6s %s\n' $((round + 1)) "$name" "$which" "${result[$name,$which,$round]}"
    done
  done
done

# --- one loopback TCP stream ---------------------------------------------------------------------
# One stream in MB/s, with the client's extra arguments (none: iperf3's default write size).
iperf_stream() {
  local attempt i port mbps=
  for ((attempt = 0; attempt < 5; attempt++)); do
    port=$(random_port)
    iperf3 -s -1 -B 127.0.0.1 -p "$port" >"$tmp/iperf3-server.log" 2>&1 &
    iperf_pid=$!
    for ((i = 0; i < 50; i++)); do
      listening "$iperf_pid" "$port" && break
      kill -0 "$iperf_pid" 2>/dev/null || break
      sleep 0.1
    done
    if listening "$iperf_pid" "$port"; then
      mbps=$(iperf3 -c 127.0.0.1 -p "$port" -t "$seconds" "$@" -J 2>/dev/null | python3 -c \
        'import json,sys; print("%.1f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 8e6))') || mbps=
      wait "$iperf_pid" 2>/dev/null || true
      iperf_pid=
      [ -n "$mbps" ] && break
      continue
    fi
    if kill -0 "$iperf_pid" 2>/dev/null; then kill "$iperf_pid"; fi
    wait "$iperf_pid" 2>/dev/null || true
    iperf_pid=
  done
  [ -n "$mbps" ] || die "iperf3 did not run"
  echo "$mbps"
}
# The stream's limit shows with large writes; iperf3's default size leaves it well below.
iperf_default=$(iperf_stream)
iperf_large=$(iperf_stream -l 1M)
echo "  loopback stream: $iperf_default MB/s with iperf3's default writes, $iperf_large MB/s with -l 1M"
iperf_mbps=$(python3 -c "import sys; print(max(float(sys.argv[1]), float(sys.argv[2])))" "$iperf_default" "$iperf_large")

# --- the table -----------------------------------------------------------------------------------
python3 - "$out" "$rounds" "$iperf_mbps" "$vantrell_kind" "$seconds" "$iperf_default" "$iperf_large" \
    "${selected[@]%%|*}" <<EOF
import statistics, sys
out, rounds, iperf, kind, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4], sys.argv[5]
iperf_default, iperf_large = float(sys.argv[6]), float(sys.argv[7])
names = sys.argv[8:]
raw = {}
$(for key in "${!result[@]}"; do echo "raw['$key'] = '${result[$key]}'"; done)
def median(name, which, field):
    return statistics.median(float(raw['%s,%s,%d' % (name, which, r)].split()[field]) for r in range(rounds))
lines = []
lines.append('| Load | Figure | Vantrell RAM disk | Vantrell image file | tgtd image file | RAM / tgtd | image / tgtd |')
lines.append('|---|---|---:|---:|---:|---:|---:|')
for name in names:
    large = '128k' in name
    field, unit = (1, 'MB/s') if large else (0, 'IOPS')
    v = [median(name, w, field) for w in ('ram', 'image', 'tgtd')]
    fmt = '%.1f' if large else '%.0f'
    lines.append('| %s | %s | %s | %s | %s | %.2f | %.2f |' % (name, unit, fmt % v[0], fmt % v[1], fmt % v[2],
                 v[0] / v[2] if v[2] else 0, v[1] / v[2] if v[2] else 0))
    p = [(median(name, w, 2), median(name, w, 3)) for w in ('ram', 'image', 'tgtd')]
    lines.append('| | p50 / p99 us | %d / %d | %d / %d | %d / %d | | |' % (p[0] + p[1] + p[2]))
scaling = ['read-4k-rand-qd32'] + ['read-4k-rand-qd32-%dsess' % n for n in (2, 4, 8)]
if scaling[0] in names and any(n in names for n in scaling[1:]):
    lines.append('')
    lines.append('4 KiB random read, QD 32 per session, as sessions are added (IOPS; in brackets: the factor over one session):')
    lines.append('')
    counts = [(1, scaling[0])] + [(n, 'read-4k-rand-qd32-%dsess' % n) for n in (2, 4, 8) if 'read-4k-rand-qd32-%dsess' % n in names]
    lines.append('| Target | ' + ' | '.join('%d session%s' % (n, '' if n == 1 else 's') for n, _ in counts) + ' |')
    lines.append('|---|' + '---:|' * len(counts))
    for which, label in (('ram', 'Vantrell RAM disk'), ('image', 'Vantrell image file'), ('tgtd', 'tgtd image file')):
        one = median(scaling[0], which, 0)
        cells = ['%.0f (%.2f x)' % (median(name, which, 0), median(name, which, 0) / one if one else 0) for _, name in counts]
        lines.append('| %s | %s |' % (label, ' | '.join(cells)))
lines.append('')
lines.append('One loopback TCP stream (iperf3): %.1f MB/s with its default writes, %.1f MB/s with -l 1M; the limit '
             'below is the better one, %.1f MB/s.' % (iperf_default, iperf_large, iperf))
for name in names:
    if name.startswith('read-128k'):
        for which, label in (('ram', 'RAM disk'), ('image', 'image file')):
            lines.append('Vantrell %s, %s: %.1f MB/s = %.0f%% of the loopback stream.' %
                         (label, name, median(name, which, 1), 100 * median(name, which, 1) / iperf))
lines.append('')
lines.append('Medians of %d interleaved rounds of %s s per load; Vantrell as %s.' % (rounds, seconds, kind))
text = '\n'.join(lines) + '\n'
print()
print(text)
with open(out, 'w') as f:
    f.write(text)
EOF
echo "Table written to $out"
