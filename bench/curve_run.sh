#!/usr/bin/env bash
# How the manager's cost grows with the fleet: bench/scale_run.sh at each size (one run per size,
# each world in a network namespace of its own, as scale_run.sh makes it), the figures gathered into
# one results file, a Markdown table for bench/README.md and two plots.
#   bench/curve_run.sh [SIZE ...]            default 1000 2500 5000 10000
#   CURVE_PLOT_ONLY=1 bench/curve_run.sh     table and plots again from the results file
# Each size runs the manifest path with AA_TIME_SCALE = 0.01 x size / 1,000 (a 9 s resync at 1,000
# clusters, 90 s at 10,000: the interval grows with the fleet so that one resync ends before the
# next starts at every size; the simulated hour is four resyncs at every size); 1,000 also runs the
# package path on a world of 1,000 of its own. A size run again replaces its row.
# Writes bench/curve_results.tsv (one row per size, the keys scale_run.sh writes to
# SCALE_RUN_RESULTS, plus run_wall_s), bench/curve_table.md, bench/curve_memory.png and
# bench/curve_time.png; each run's output goes to $CURVE_LOG_DIR (default /tmp/curve-logs).
# Needs: what scale_run.sh needs (the build's attach-sim and auto-attach-manager, kubectl, curl, jq,
# openssl, python3, unshare), and gnuplot for the plots (Debian: apt-get install gnuplot-nox). The
# 10,000-cluster world takes about 1 GiB of memory (attach-sim with 10,000 API servers and agents) and
# the whole run at 10,000 about 12-14 minutes (1,000: 2; 2,500: 4; 5,000: 6).
set -euo pipefail
cd "$(dirname "$0")/.."
out=bench/curve_results.tsv
logs=${CURVE_LOG_DIR:-/tmp/curve-logs}
mkdir -p "$logs"
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1000 2500 5000 10000)

if [ -z "${CURVE_PLOT_ONLY:-}" ]; then
  for n in "${sizes[@]}"; do
    scale=$(awk -v n="$n" 'BEGIN {printf "%g", 0.01 * n / 1000}')
    pkg=0
    [ "$n" -eq 1000 ] && pkg=1000
    kv="$logs/results-$n.kv"
    : > "$kv"
    echo "== $(date -u +%FT%TZ) $n clusters (package path: $pkg), AA_TIME_SCALE=$scale, load $(cut -d' ' -f1-3 /proc/loadavg)"
    start=$(date +%s.%N)
    SCALE_RUN_RESULTS="$kv" bash bench/scale_run.sh "$n" "$pkg" "$scale" 20 > "$logs/scale_run-$n.log" 2>&1 ||
      { echo "scale_run.sh $n failed; its output:" >&2; tail -20 "$logs/scale_run-$n.log" >&2; exit 1; }
    printf 'run_wall_s\t%s\n' "$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN {printf "%.0f", b - a}')" >> "$kv"
    cat "$logs/scale_run-$n.log"
    # Merge: this size's row replaces any earlier one.
    python3 - "$out" "$kv" <<'EOF'
import csv, sys
out, kv = sys.argv[1], sys.argv[2]
rows = {}
try:
    with open(out, newline="") as f:
        for r in csv.DictReader(f, delimiter="\t"):
            rows[int(r["clusters"])] = r
except FileNotFoundError:
    pass
new = dict(line.rstrip("\n").split("\t", 1) for line in open(kv) if "\t" in line)
rows[int(new["clusters"])] = new
keys = []
for r in rows.values():
    keys += [k for k in r if k not in keys]
with open(out, "w", newline="") as f:
    w = csv.DictWriter(f, keys, delimiter="\t", restval="", lineterminator="\n")
    w.writeheader()
    for n in sorted(rows):
        w.writerow(rows[n])
EOF
  done
fi

# ---- the table and the plots ------------------------------------------------------------------
plot_dir=$(mktemp -d)
trap 'rm -rf "$plot_dir"' EXIT
python3 - "$out" "$plot_dir/curve.dat" bench/curve_table.md <<'EOF'
import csv, sys
out, dat, table = sys.argv[1:4]
rows = sorted(csv.DictReader(open(out, newline=""), delimiter="\t"), key=lambda r: int(r["clusters"]))
def nums(r, k):
    return [float(x) for x in r.get(k, "").split()] if r.get(k) else []
def f(r, k, fmt="{:.2f}"):
    v = r.get(k, "")
    try:
        return fmt.format(float(v))
    except ValueError:
        return v or "-"
with open(dat, "w") as d:
    d.write("# clusters anon_attach file_attach rss_attach json goal anon_hour_max rss_hour_max cold resync sync\n")
    for r in rows:
        j = float(r["cached_json_mib"])
        d.write(" ".join(str(x) for x in [
            r["clusters"], r["attach_anon_mib"], r["attach_file_mib"], r["attach_rss_mib"], j, 1.5 * j + 4,
            max(nums(r, "hour_anon_mib") or [float("nan")]), max(nums(r, "hour_rss_mib") or [float("nan")]),
            r["cold_s"], r["resync_s"], r.get("cache_sync_s", "nan")]) + "\n")
lines = ["| clusters | " + " | ".join(r["clusters"] for r in rows) + " |",
         "|---|" + "---|" * len(rows)]
def row(title, fn):
    lines.append(f"| {title} | " + " | ".join(fn(r) for r in rows) + " |")
row("AA_TIME_SCALE (resync interval)", lambda r: f"{r['time_scale']} ({float(r['time_scale']) * 900:.0f} s)")
row("load average: before / cold start / resync / hour", lambda r: " / ".join(r.get(k, "-") for k in ("load_before", "cold_load", "resync_load", "hour_load")))
row("cold start to all READY, s", lambda r: f(r, "cold_s", "{:.1f}"))
row("manager CPU for it, s (attach-sim's)", lambda r: f"{f(r, 'cold_mgr_cpu_s')} ({f(r, 'cold_sim_cpu_s', '{:.1f}')})")
row("cold start, clusters/s", lambda r: f"{int(r['clusters']) / float(r['cold_s']):.0f}")
row("one resync, s", lambda r: f(r, "resync_s"))
row("one resync, clusters/s", lambda r: r["resync_rate"])
row("`openssl s_time -new`, handshakes/s", lambda r: r["handshakes_rate"])
row("ratio (goal >= 0.6)", lambda r: r["resync_ratio"])
row("resync CPU, manager / attach-sim, s", lambda r: f"{f(r, 'resync_mgr_cpu_s')} / {f(r, 'resync_sim_cpu_s')}")
row("cache sync at a restart (/readyz 200), s", lambda r: f(r, "cache_sync_s"))
row("workers started at a restart, s", lambda r: f(r, "workers_start_s"))
row("cached JSON, MiB", lambda r: f(r, "cached_json_mib"))
row("RssAnon after the attach, MiB (goal 1.5 x JSON + 4)", lambda r: f"{f(r, 'attach_anon_mib')} ({1.5 * float(r['cached_json_mib']) + 4:.2f})")
row("RssFile after the attach, MiB", lambda r: f(r, "attach_file_mib"))
row("RSS after the attach, MiB", lambda r: f(r, "attach_rss_mib"))
row("RssAnon at the hour's four resyncs, MiB", lambda r: r.get("hour_anon_mib", "-").replace(" ", ", "))
row("RssFile at the hour's four resyncs, MiB", lambda r: r.get("hour_file_mib", "-").replace(" ", ", "))
row("RSS / RssAnon after a restart's sync, MiB", lambda r: f"{f(r, 'sync_rss_mib')} / {f(r, 'sync_anon_mib')}")
row("threads", lambda r: r.get("attach_threads", "-"))
row("service requests per cluster (min 4)", lambda r: r["svc_per_cluster"])
row("workload API requests per cluster (min 12)", lambda r: r["workload_per_cluster"])
row("supervisor requests per cluster (min 0-3)", lambda r: r["supervisor_per_cluster"])
row("hour: reconciles, CPU s per 1,000", lambda r: f"{r.get('hour_reconciles', '-')}, {r.get('hour_cpu_per_1000', '-')}")
row("world start / seed, s; attach-sim RSS after seed, MiB", lambda r: f"{f(r, 'manifest_world_start_s', '{:.1f}')} / {f(r, 'manifest_seed_s', '{:.1f}')}; {f(r, 'manifest_sim_rss_mib', '{:.0f}')}")
row("whole run (wall), s", lambda r: r.get("run_wall_s", "-"))
pkg = [r for r in rows if r.get("pkg_clusters")]
for r in pkg:
    lines.append("")
    lines.append(f"Package path, {r['pkg_clusters']} clusters: cold start {f(r, 'pkg_cold_s', '{:.1f}')} s, manager CPU "
                 f"{f(r, 'pkg_cold_mgr_cpu_s')} s (load {r.get('pkg_cold_load', '-')}), RSS {f(r, 'pkg_rss_mib')} MiB "
                 f"(anon {f(r, 'pkg_anon_mib')}); per cluster: service {r['pkg_svc_per_cluster']}, workload "
                 f"{r['pkg_workload_per_cluster']}, supervisor {r['pkg_supervisor_per_cluster']} requests.")
open(table, "w").write("\n".join(lines) + "\n")
print("\n".join(lines))
EOF
if command -v gnuplot > /dev/null; then
  gnuplot <<EOF
set terminal pngcairo size 900,560 noenhanced font "sans,10"
set key top left
set grid
set xlabel "clusters"
set xtics (1000, 2500, 5000, 10000)
set output "bench/curve_memory.png"
set title "auto-attach-manager: resident memory after the attach (anon = written, file = mapped)"
set ylabel "MiB"
plot "$plot_dir/curve.dat" using 1:4 with linespoints lw 2 title "RSS total", \
     "" using 1:2 with linespoints lw 2 title "RssAnon (written)", \
     "" using 1:7 with linespoints dt 2 title "RssAnon, highest over the simulated hour", \
     "" using 1:3 with linespoints lw 2 title "RssFile (mapped files)", \
     "" using 1:5 with linespoints lw 2 title "cached JSON", \
     "" using 1:6 with lines dt 3 lw 2 title "goal for RssAnon: 1.5 x JSON + 4 MiB"
set output "bench/curve_time.png"
set title "auto-attach-manager: time against clusters (one worker)"
set ylabel "seconds"
plot "$plot_dir/curve.dat" using 1:9 with linespoints lw 2 title "cold start to every record READY", \
     "" using 1:10 with linespoints lw 2 title "one fleet-wide resync", \
     "" using 1:11 with linespoints lw 2 title "cache sync at a restart (/readyz)", \
     120 with lines dt 3 title "goal: cold start at 10,000 within 120 s"
EOF
  echo "plots: bench/curve_memory.png bench/curve_time.png"
else
  echo "gnuplot not found: no plots (apt-get install gnuplot-nox)" >&2
fi
