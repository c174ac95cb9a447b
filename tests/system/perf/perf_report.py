#!/usr/bin/env python3
"""The performance report of run-perf, made from what `measure` wrote.

Usage: perf_report.py make RAW_DIR OUT_DIR
           writes OUT_DIR/report.md, OUT_DIR/report.json and, when gnuplot
           is installed, OUT_DIR/delay.png (the pick-up delay distribution)
       perf_report.py check OUT_DIR
           exit 0 when report.json holds every figure and each is sane
           (present, finite, in its possible range, the same period and
           buffer in both runs); no figure is held against a target

Figures, for each run over the measured window:
  CPU per second of audio   user+sys of the process (/proc/PID/stat) over
                            the audio the playback PCM played (its hw_ptr)
  run time                  the same from the scheduler's exact run time
                            (/proc/PID/task/TID/schedstat), per thread too
  wakeups per second        voluntary context switches of each thread
                            (/proc/PID/task/TID/status): each is the thread
                            going to sleep and being woken again
  preemptions per second    its involuntary context switches: the thread
                            put off its CPU while it ran (by a thread of
                            higher priority, or the scheduler's tick); not
                            a wakeup of its own, and shown apart
  playback queue            appl_ptr - hw_ptr of the playback PCM, sampled
                            each second
and, from the host's FIFO trace, the pick-up delay of each complete period:
from the host's SSW write that made the period whole to the playback pump's
read of it, which comes right before the pump writes it to the device.
Four programs (lib, alsaloop, copier; lib_trace for the delays) with their
ratios, and the lead table: wakeups per period of each pump and of the
host's thread, CPU, and the delay from the host's write into SSW to the
device playing it (SSW write index + the pump's 3840 frames of silence -
hw_ptr, sampled each second) for --ssw-lead 0, 1, 2 in loopback and tone;
and the fill table: the same delay, the playback pump's wakeups and the
xrun lines for the library's playback fill (--prefill) of 2, 4 and 8
periods, tone at lead 1, with the device queue the host's status line showed.
"""
import re
import json
import math
import os
import shutil
import subprocess
import sys

RUNS = ("lib", "lib_trace", "alsaloop", "copier")
# The lead table: (run, mode, lead); lib is the loopback run at the host's
# loopback default, lead 2.
LIB_LEAD = 2
LEADS = (("loop_lead0", "loopback", 0), ("loop_lead1", "loopback", 1), ("lib", "loopback", LIB_LEAD),
         ("tone_lead0", "tone", 0), ("tone_lead1", "tone", 1), ("tone_lead2", "tone", 2))
LEAD_RUNS = tuple(run for run, _, _ in LEADS if run not in RUNS)
# The fill table: (run, periods of the library's playback fill); the tone run
# at lead 1 is the default fill of 8.
PREFILLS = (("tone_prefill2", 2), ("tone_prefill4", 4), ("tone_lead1", 8))
PREFILL_RUNS = tuple(run for run, _ in PREFILLS if run not in RUNS + LEAD_RUNS)
ALL_RUNS = RUNS + LEAD_RUNS + PREFILL_RUNS
TITLES = {"lib": "reference host + libalsa-usb", "lib_trace": "the same with the FIFO trace on",
          "alsaloop": "alsaloop", "copier": "plain copier (poll, readi, writei)"}
for _run, _mode, _lead in LEADS:
    TITLES.setdefault(_run, f"reference host, {_mode}, --ssw-lead {_lead}")
for _run, _fill in PREFILLS:
    TITLES.setdefault(_run, f"reference host, tone, --prefill {_fill}")
# The host's threads besides its main thread (the unit turns) and the
# library's pumps, by the names they give themselves.
HOST_THREADS = {"host-console": "the host's console writer (all it shows)",
                "host-lib-reader": "the host's library-output reader",
                "host-queue": "the host's device-queue reader (the status line's figure)",
                "ALSAUsbLines": "the library's line writer (the pumps' lines)"}
PUMPS = {"ALSACssToUsbHdl": "the playback pump (SSW to USB)", "ALSAUsbToCssHdl": "the capture pump (USB to SSR)"}


class Bad(Exception):
    """Input that measure cannot have written."""


def read_lines(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read().splitlines()


def read_info(path):
    info = {}
    for line in read_lines(path):
        key, _, value = line.partition(" ")
        info[key] = value
    return info


def parse_snap(path):
    snap = {"threads": {}}
    for line in read_lines(path):
        f = line.split()
        if not f:
            continue
        if f[0] == "pid":
            snap["pid"] = int(f[1])
        elif f[0] == "time_us":
            snap["time_s"] = int(f[1]) / 1e6
        elif f[0] == "uptime_s":
            snap["uptime_s"] = float(f[1])
        elif f[0] == "process":
            snap["ticks"] = (int(f[1]), int(f[2]))
        elif f[0] == "thread":
            snap["threads"][int(f[1])] = {
                "ticks": (int(f[2]), int(f[3])),
                "run_ns": int(f[4]),
                "switches": (int(f[5]), int(f[6])),
                "comm": f[7] if len(f) > 7 else "?",
            }
        elif f[0] == "playback":
            snap["playback"] = (int(f[1]), int(f[2]))
    for key in ("pid", "time_s", "uptime_s", "ticks", "playback"):
        if key not in snap:
            raise Bad(f"{path}: no {key} line")
    return snap


def is_host(run):
    return run.startswith(("lib", "loop_", "tone_"))


def thread_role(run, tid, comm, pid):
    if comm in PUMPS:
        return PUMPS[comm]
    if is_host(run):
        if tid == pid:
            return "the host's main thread (unit turns once a period)"
        return HOST_THREADS.get(comm, f"another thread of the host ({comm})")
    if run == "copier":
        return "the copier's one thread (both PCMs)"
    return "alsaloop's one thread (both PCMs)"


def prefill_periods(command, info):
    """The playback fill the command asked of the library: --prefill N, or the whole buffer."""
    found = re.search(r"--prefill[= ](\d+)", command)
    return int(found.group(1)) if found else int(info["buffer"]) // int(info["period"])


def status_queue_ms(raw, run):
    """The median of the device queues the host's status lines showed ("queue N ms"), None without any."""
    figures = sorted(float(m.group(1)) for line in read_lines(os.path.join(raw, f"{run}.stderr"))
                     for m in re.finditer(r"  queue (\d+) ms", line))
    return percentile(figures, 50)


def ssw_after_turns_ms(raw, run):
    """The host's summary: SSW's mean fill right after its turns, in ms."""
    for line in read_lines(os.path.join(raw, f"{run}.stdout")):
        if "SSW after each of" in line and "samples on average (" in line:
            return float(line.rsplit("(", 1)[1].split()[0])
    raise Bad(f"{run}.stdout: no 'SSW after each of' line in the host's summary")


def percentile(sorted_values, p):
    """Nearest rank: the smallest value with at least p % of them at or below it."""
    if not sorted_values:
        return None
    rank = max(1, math.ceil(p / 100 * len(sorted_values)))
    return sorted_values[rank - 1]


def distribution(values):
    v = sorted(values)
    if not v:
        return {"n": 0, "min": None, "p50": None, "p99": None, "max": None, "mean": None}
    return {"n": len(v), "min": v[0], "p50": percentile(v, 50), "p99": percentile(v, 99), "max": v[-1],
            "mean": sum(v) / len(v)}


def pickup_delays(trace_path, unit=0):
    """(read time in s, delay in ms) for each period the playback pump read from SSW.

    A read with index I took the samples up to I; they were all there once a
    write's index reached I, so the first such write made the period whole.
    """
    writes, reads = [], []
    for line in read_lines(trace_path):
        if line.startswith("#") or not line.strip():
            continue
        f = line.split()
        if len(f) != 6:
            raise Bad(f"{trace_path}: bad line {line!r}")
        if int(f[1]) != unit or f[2] != "ssw":
            continue
        (writes if f[3] == "w" else reads).append((int(f[0]), int(f[5])))
    writes.sort()
    reads.sort()
    # One writer and one reader: both indices only grow, so one pass pairs them.
    delays, w = [], 0
    for t_read, index in reads:
        while w < len(writes) and writes[w][1] < index:
            w += 1
        if w == len(writes) or writes[w][0] > t_read:
            raise Bad(f"{trace_path}: SSW read up to {index} at {t_read} ns before any write reached it")
        delays.append((t_read / 1e9, (t_read - writes[w][0]) / 1e6))
    return delays


def hw_params(path):
    """{'p': {...}, 'c': {...}}: the key: value lines of each PCM's hw_params and sw_params."""
    pcms, current = {}, None
    for line in read_lines(path):
        if line.startswith("## "):
            name = line[3:]
            current = pcms.setdefault("p" if "/pcm0p/" in "/" + name else "c", {})
            continue
        key, sep, value = line.partition(":")
        if sep and current is not None:
            current[key.strip()] = value.strip().split(" ")[0]
    return pcms


def xrun_lines(run, raw):
    """The underrun and overrun lines each program printed."""
    if is_host(run):
        lines = read_lines(os.path.join(raw, f"{run}.log"))
        return sum(1 for line in lines if line.partition(" ")[2] in ("underrun", "wait underrun", "overrun"))
    lines = read_lines(os.path.join(raw, f"{run}.stderr")) + read_lines(os.path.join(raw, f"{run}.stdout"))
    if run == "copier":
        counts = [line.split()[-2] for line in lines if line.startswith("plain-copy:") and line.endswith(" xruns")]
        if not counts:
            raise Bad("copier.stdout: no 'plain-copy: ... xruns' line")
        return int(counts[-1])
    return sum(1 for line in lines if "underrun" in line or "overrun" in line)


def tone(raw, run):
    lines = read_lines(os.path.join(raw, f"{run}.tone"))
    status = next((int(l.split()[1]) for l in lines if l.startswith("status ")), None)
    text = next((l for l in lines if not l.startswith("status ")), "")
    freq = None
    if text.startswith("tone "):
        try:
            freq = float(text.split()[1])
        except ValueError:
            freq = None
    return {"line": text, "ok": status == 0, "frequency_hz": freq}


def run_figures(raw, run, info):
    s0 = parse_snap(os.path.join(raw, f"{run}.snap0"))
    s1 = parse_snap(os.path.join(raw, f"{run}.snap1"))
    tck = int(info["clk_tck"])
    rate = int(info["rate"])
    window = s1["time_s"] - s0["time_s"]
    played = s1["playback"][0] - s0["playback"][0]
    queue = []
    last_hw = s0["playback"][0]
    restarted = False
    delay, spread, queued_delay = [], [], []
    with open(os.path.join(raw, f"{run}.cmd"), encoding="utf-8") as f:
        command = f.read().strip()
    # The playback pump's silence ahead of SSW's first sample: its fill.
    prefill = prefill_periods(command, info) * int(info["period"])
    for line in read_lines(os.path.join(raw, f"{run}.queue")):
        f = [int(x) for x in line.split()]
        hw, appl = f[0], f[1]
        restarted = restarted or hw < last_hw
        last_hw = hw
        queue.append((appl - hw) / rate * 1000)
        if len(f) == 5:
            # What stands before the last sample written into SSW: the rest of
            # SSW, the period the pump holds (it reads SSW, then waits in the
            # device's poll for room to write it) and the device's queue.
            # Unlike the place in the stream below, an xrun's recovery does
            # not throw it off.
            # The read index is read after the write index: a write and a read
            # in between can put it ahead, and SSW then held nothing to speak of.
            in_ssw = max(0, ((f[2] - f[4] + 2**31) % 2**32) - 2**31)
            queued_delay.append((in_ssw + int(info["period"]) + (appl - hw)) / rate * 1000)
        if len(f) >= 4 and not restarted:
            # The last sample written into SSW is sample prefill + index of
            # the device's stream: it plays once hw_ptr reaches it.  hw_ptr
            # was read before and after the index.
            hw_mid = (f[0] + f[3]) / 2
            delay.append((f[2] + prefill - hw_mid) / rate * 1000)
            spread.append((f[3] - f[0]) / rate * 1000)
    # A stream prepared again after an xrun has its hw_ptr reset: then the
    # window's wall time stands in for the audio it played.  The reset may
    # come after the last sample of the queue, before the window's end, and
    # with several xruns a second each sample may find hw_ptr a little
    # further on after its latest reset: a hw_ptr that moved by less than
    # half the window's worth was reset on the way.
    restarted = restarted or s1["playback"][0] < last_hw or played < 0.5 * window * rate
    from_wall_clock = played <= 0 or restarted
    audio = window if from_wall_clock else played / rate
    user = (s1["ticks"][0] - s0["ticks"][0]) / tck
    system = (s1["ticks"][1] - s0["ticks"][1]) / tck
    threads, run_total = [], 0.0
    for tid, t1 in sorted(s1["threads"].items()):
        t0 = s0["threads"].get(tid)
        if t0 is None:
            continue
        ticks = (t1["ticks"][0] - t0["ticks"][0] + t1["ticks"][1] - t0["ticks"][1]) / tck
        run_s = (t1["run_ns"] - t0["run_ns"]) / 1e9
        run_total += run_s
        vol = t1["switches"][0] - t0["switches"][0]
        invol = t1["switches"][1] - t0["switches"][1]
        threads.append({
            "tid": tid, "comm": t1["comm"], "role": thread_role(run, tid, t1["comm"], s1["pid"]),
            "cpu_ms_per_s": ticks * 1000 / audio, "run_ms_per_s": run_s * 1000 / audio,
            "wakeups_per_s": vol / window, "voluntary_per_s": vol / window,
            "involuntary_per_s": invol / window, "preemptions_per_s": invol / window,
            "run_us_per_wakeup": run_s * 1e6 / vol if vol else None,
        })
    status_path = os.path.join(raw, f"{run}.status")
    periods_per_s = rate / int(info["period"])
    for t in threads:
        t["wakeups_per_period"] = t["wakeups_per_s"] / periods_per_s
        t["preemptions_per_period"] = t["preemptions_per_s"] / periods_per_s
    return {
        "title": TITLES[run],
        "command": command,
        "window_s": window,
        "audio_s": audio,
        "audio_from": "wall clock (hw_ptr restarted)" if from_wall_clock else "hw_ptr",
        "cpu_ms_per_audio_s": (user + system) * 1000 / audio,
        "user_ms_per_audio_s": user * 1000 / audio,
        "sys_ms_per_audio_s": system * 1000 / audio,
        "run_ms_per_audio_s": run_total * 1000 / audio,
        "threads": threads,
        "queue_ms": distribution(queue) if queue else None,
        "delay_ms": distribution(delay) if delay else None,
        "queued_delay_ms": distribution(queued_delay) if queued_delay else None,
        "delay_read_spread_ms": sum(spread) / len(spread) if spread else None,
        "pcm": hw_params(os.path.join(raw, f"{run}.hw_params")),
        "tone": tone(raw, run),
        "xrun_lines": xrun_lines(run, raw),
        "exit_status": int(read_lines(status_path)[0]) if os.path.exists(status_path) else None,
        "window_uptime_s": (s0["uptime_s"], s1["uptime_s"]),
    }


def fmt(value, digits=2):
    if value is None:
        return "n/a"
    return f"{value:.{digits}f}"


def plot(out, delays_window, stats):
    """delay.png: the window's pick-up delays in 0.1 ms bins.  None without gnuplot."""
    gnuplot = shutil.which("gnuplot")
    if gnuplot is None or not delays_window:
        return None
    bins = {}
    for d in delays_window:
        b = math.floor(d * 10) / 10
        bins[b] = bins.get(b, 0) + 1
    data = os.path.join(out, "delay.dat")
    with open(data, "w", encoding="utf-8") as f:
        f.write("# bin start (ms), periods\n")
        for b in sorted(bins):
            f.write(f"{b:.1f} {bins[b]}\n")
    script = os.path.join(out, "delay.gp")
    png = os.path.join(out, "delay.png")
    with open(script, "w", encoding="utf-8") as f:
        f.write(f"""set terminal pngcairo size 900,500 font ",10"
set output "{png}"
set title "Pick-up delay of a complete period in SSW: {stats['n']} periods (p50 {stats['p50']:.3f} ms, p99 {stats['p99']:.3f} ms, max {stats['max']:.3f} ms)"
set xlabel "delay from the period being whole in SSW to the playback pump's read (ms)"
set ylabel "periods per 0.1 ms"
set logscale y
set xrange [0:*]
set yrange [0.8:*]
set grid
set style fill solid 0.6
set boxwidth 0.09
set arrow from {stats['p50']},graph 0 to {stats['p50']},graph 1 nohead dt 2 lc "dark-green"
set arrow from {stats['p99']},graph 0 to {stats['p99']},graph 1 nohead dt 2 lc "red"
plot "{data}" using ($1+0.05):2 with boxes lc "steelblue" title "periods", \\
     NaN with lines dt 2 lc "dark-green" title "p50", NaN with lines dt 2 lc "red" title "p99"
""")
    done = subprocess.run([gnuplot, script], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0 or not os.path.exists(png):
        raise Bad(f"gnuplot failed: {done.stdout.strip()}")
    return "delay.png"


def by_role(run_figs):
    """The playback pump, the capture pump and the host's main thread of a host run."""
    threads = run_figs["threads"]
    comm = {t["comm"]: t for t in threads}
    main = min(threads, key=lambda t: t["tid"]) if threads else {}
    return comm.get("ALSACssToUsbHdl", {}), comm.get("ALSAUsbToCssHdl", {}), main


def lead_table(raw, runs):
    rows = []
    for run, mode, lead in LEADS:
        x = runs[run]
        play, cap, main = by_role(x)
        ssw_ms = ssw_after_turns_ms(raw, run)
        queue_ms = (x["queue_ms"] or {}).get("mean")
        delay = x["delay_ms"] or {}
        rows.append({
            "run": run, "mode": mode, "lead": lead,
            "playback_pump_wakeups_per_period": play.get("wakeups_per_period"),
            "capture_pump_wakeups_per_period": cap.get("wakeups_per_period"),
            "host_thread_wakeups_per_period": main.get("wakeups_per_period"),
            "host_thread_preemptions_per_period": main.get("preemptions_per_period"),
            "cpu_ms_per_audio_s": x["cpu_ms_per_audio_s"],
            "run_ms_per_audio_s": x["run_ms_per_audio_s"],
            "pumps_run_ms_per_audio_s": sum(t["run_ms_per_s"] for t in x["threads"] if t["comm"] in PUMPS),
            "ssw_after_turn_ms": ssw_ms,
            "playback_queue_ms": queue_ms,
            "delay_ms": delay.get("mean"),
            "delay_min_ms": delay.get("min"),
            "delay_max_ms": delay.get("max"),
            "delay_read_spread_ms": x["delay_read_spread_ms"],
            "tone_ok": x["tone"]["ok"],
            "xrun_lines": x["xrun_lines"],
        })
    return rows


def prefill_table(raw, runs):
    rows = []
    for run, fill in PREFILLS:
        x = runs[run]
        play, _, _ = by_role(x)
        delay = x["queued_delay_ms"] or {}
        rows.append({
            "run": run, "prefill": fill,
            "delay_ms": delay.get("mean"), "delay_min_ms": delay.get("min"), "delay_max_ms": delay.get("max"),
            "stream_delay_ms": (x["delay_ms"] or {}).get("mean"),
            "playback_queue_ms": (x["queue_ms"] or {}).get("mean"),
            "status_queue_ms": status_queue_ms(raw, run),
            "playback_pump_wakeups_per_period": play.get("wakeups_per_period"),
            "avail_min": x["pcm"].get("p", {}).get("avail_min"),
            "xrun_lines": x["xrun_lines"],
            "tone_ok": x["tone"]["ok"],
        })
    return rows


def ratio_of(a, b):
    return a / b if b else None


def make(raw, out):
    info = read_info(os.path.join(raw, "info"))
    runs = {run: run_figures(raw, run, info) for run in ALL_RUNS}
    lib, loop, copier = runs["lib"], runs["alsaloop"], runs["copier"]
    delays = pickup_delays(os.path.join(raw, "lib_trace.trace"))
    w0, w1 = runs["lib_trace"]["window_uptime_s"]
    # The trace's CLOCK_MONOTONIC and /proc/uptime agree in a guest that never suspends.
    in_window = [d for t, d in delays if w0 <= t <= w1]
    pickup = {"window": distribution(in_window), "run": distribution([d for _, d in delays])}
    pumps = sum(t["cpu_ms_per_s"] for t in lib["threads"] if t["comm"] in PUMPS)
    pumps_run = sum(t["run_ms_per_s"] for t in lib["threads"] if t["comm"] in PUMPS)
    report = {
        "info": info,
        "runs": runs,
        "ratio": {
            "process_cpu": ratio_of(lib["cpu_ms_per_audio_s"], loop["cpu_ms_per_audio_s"]),
            "process_run_time": ratio_of(lib["run_ms_per_audio_s"], loop["run_ms_per_audio_s"]),
            "pumps_run_time": ratio_of(pumps_run, loop["run_ms_per_audio_s"]),
            "process_cpu_copier": ratio_of(lib["cpu_ms_per_audio_s"], copier["cpu_ms_per_audio_s"]),
            "process_run_time_copier": ratio_of(lib["run_ms_per_audio_s"], copier["run_ms_per_audio_s"]),
            "pumps_cpu_copier": ratio_of(pumps, copier["cpu_ms_per_audio_s"]),
            "pumps_run_time_copier": ratio_of(pumps_run, copier["run_ms_per_audio_s"]),
        },
        "pumps_cpu_ms_per_audio_s": pumps,
        "pumps_run_ms_per_audio_s": pumps_run,
        "pickup_ms": pickup,
        "leads": lead_table(raw, runs),
        "prefills": prefill_table(raw, runs),
    }
    report["delays_window_ms"] = in_window
    os.makedirs(out, exist_ok=True)
    report["plot"] = plot(out, in_window, pickup["window"])
    with open(os.path.join(out, "report.json"), "w", encoding="utf-8") as f:
        json.dump(report, f, indent=1)
    with open(os.path.join(out, "report.md"), "w", encoding="utf-8") as f:
        f.write(markdown(report))


def markdown(r):
    info, runs, ratio, pk = r["info"], r["runs"], r["ratio"], r["pickup_ms"]
    lib, loop = runs["lib"], runs["alsaloop"]
    m = []
    add = m.append
    add("# libalsa-usb against alsaloop and a plain copier: one copy, four programs\n")
    add(f"One boot of the QEMU guest (kernel {info.get('kernel')}, {info.get('cpus')} emulated CPUs under TCG, "
        f"clock source {info.get('clocksource')}, alsa-utils {info.get('alsa_utils')}). Every run copies the capture "
        "PCM `hw:headset,0,0` of snd-aloop to its playback PCM `hw:headset,0,0`, while a 1 kHz tone is played into "
        "the loop's other end `hw:headset,1,0` and the copy's output is recorded there. "
        f"Each run streams {info.get('settle')} s, then is measured for {info.get('seconds')} s "
        f"(the lead runs for {info.get('lead_seconds', info.get('seconds'))} s). The tone runs of the lead table play "
        "the host's own 1 kHz tone instead of copying."
        + (f" Every run of the reference host has `{info['host_options']}`." if info.get("host_options") else "")
        + "\n")
    add("| run | command | playback period / buffer / avail_min | capture period / buffer / avail_min | channels, rate |")
    add("|---|---|---|---|---|")
    for run in ALL_RUNS:
        x = runs[run]
        p, c = x["pcm"].get("p", {}), x["pcm"].get("c", {})
        add(f"| {x['title']} | `{x['command']}` | {p.get('period_size')} / {p.get('buffer_size')} / "
            f"{p.get('avail_min')} frames | {c.get('period_size')} / {c.get('buffer_size')} / {c.get('avail_min')} "
            f"frames | {p.get('channels')}, {p.get('rate')} Hz |")
    add("\nPeriod, buffer and wake-up threshold (`avail_min`) as the kernel set them (`/proc/asound/.../hw_params` "
        "and `sw_params`, read during each run). "
        f"alsaloop's latency target `-t` is the library's mean playback queue, rounded "
        f"({int(info.get('alsaloop_latency_us', '0')) / 1000:g} ms).\n")

    add("## CPU time per second of streamed audio\n")
    add("| | user+sys (ms/s) | user | sys | scheduler run time (ms/s) | audio measured (s) | window (s) |")
    add("|---|---|---|---|---|---|---|")
    for run in RUNS:
        x = runs[run]
        add(f"| {x['title']} (whole process) | {fmt(x['cpu_ms_per_audio_s'])} | {fmt(x['user_ms_per_audio_s'])} | "
            f"{fmt(x['sys_ms_per_audio_s'])} | {fmt(x['run_ms_per_audio_s'])} | {fmt(x['audio_s'], 3)} "
            f"({x['audio_from']}) | {fmt(x['window_s'], 3)} |")
    add(f"| the library's two pumps alone | {fmt(r['pumps_cpu_ms_per_audio_s'])} | | | "
        f"{fmt(r['pumps_run_ms_per_audio_s'])} | | |")
    add(f"\n**Ratio, reference host + library / alsaloop: {fmt(ratio['process_cpu'])} by user+sys, "
        f"{fmt(ratio['process_run_time'])} by run time; the pumps alone / alsaloop: {fmt(ratio['pumps_run_time'])}.**\n")
    add(f"**Ratio to the plain copier: the whole process {fmt(ratio['process_cpu_copier'])} by user+sys, "
        f"{fmt(ratio['process_run_time_copier'])} by run time; the two pumps {fmt(ratio['pumps_cpu_copier'])} by "
        f"user+sys, {fmt(ratio['pumps_run_time_copier'])} by run time.**\n")
    add("user+sys comes from `/proc/PID/stat` in clock ticks of 1/" + info.get("clk_tck", "?") + " s; the run time is the "
        "scheduler's own nanosecond count (`schedstat`), summed over the threads. Audio is what the playback PCM "
        "played in the window (its `hw_ptr`). The ratio compares the first run with alsaloop; the run with the "
        "FIFO trace shows what the trace's time stamps cost.\n")

    add("## Threads: CPU and wakeups\n")
    add("| run | thread | role | run time (ms/s) | wakeups/s | per period | preemptions/s | per period | run time per wakeup (us) |")
    add("|---|---|---|---|---|---|---|---|---|")
    for run in RUNS:
        for t in runs[run]["threads"]:
            add(f"| {runs[run]['title']} | {t['comm']} ({t['tid']}) | {t['role']} | {fmt(t['run_ms_per_s'])} | "
                f"{fmt(t['wakeups_per_s'], 1)} | {fmt(t['wakeups_per_period'])} | {fmt(t['preemptions_per_s'], 1)} | "
                f"{fmt(t['preemptions_per_period'])} | "
                f"{fmt(t['run_us_per_wakeup'], 0) if t['run_us_per_wakeup'] is not None else '-'} |")
    add("\nWakeups are a thread's voluntary context switches (`/proc/PID/task/TID/status`): each is the thread "
        "going to sleep and being woken again. Preemptions are its involuntary ones: the thread put off its CPU "
        "while it ran, by a thread of higher priority (the host's thread runs below the pumps) or the scheduler; "
        "they cost a switch, but the thread did not wake for them. Both per second of the window; per period: "
        f"divided by the {int(info['rate']) // int(info['period'])} periods of a second.\n")

    add("## The lead in SSW (`--ssw-lead`)\n")
    add("| mode | lead (periods) | playback pump wakeups/period | capture pump | host's thread (preemptions) | process user+sys (ms/s) "
        "| process run time (ms/s) | pumps run time (ms/s) | SSW after the host's turn (ms) | playback queue (ms) "
        "| delay, host's write to playout: mean (min-max) (ms) | output | xrun lines |")
    add("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for row in r["leads"]:
        add(f"| {row['mode']} | {row['lead']} | {fmt(row['playback_pump_wakeups_per_period'])} | "
            f"{fmt(row['capture_pump_wakeups_per_period'])} | {fmt(row['host_thread_wakeups_per_period'])} "
            f"({fmt(row['host_thread_preemptions_per_period'])}) | "
            f"{fmt(row['cpu_ms_per_audio_s'])} | {fmt(row['run_ms_per_audio_s'])} | {fmt(row['pumps_run_ms_per_audio_s'])} | "
            f"{fmt(row['ssw_after_turn_ms'])} | {fmt(row['playback_queue_ms'])} | {fmt(row['delay_ms'], 1)} "
            f"({fmt(row['delay_min_ms'], 1)}-{fmt(row['delay_max_ms'], 1)}) | "
            f"{'tone intact' if row['tone_ok'] else 'TONE DAMAGED'} | {row['xrun_lines']} |")
    add("\nloopback: the host copies SSR into SSW in its turn (`--loopback`); tone: the host feeds SSW one period of "
        "its own tone per turn. The delay is from the host's write of a sample into SSW to the device playing it, "
        "sampled once a second: the playback pump's 80 ms of silence plus unit 0's SSW write index (read from the "
        "host's shared memory) make the last written sample's place in the device's stream, less the playback "
        "PCM's hw_ptr, read right before and after the index (on average "
        f"{fmt(next((row['delay_read_spread_ms'] for row in r['leads'] if row['delay_read_spread_ms'] is not None), None))} "
        "ms apart; their mean is used). It holds what waits in SSW, the period the pump holds while it waits for "
        "room, and the device's queue. In loopback the capture side adds the same for every lead: a period in "
        "the capture device and the wait in SSR until the host's next turn (0 to 10 ms). One unit: the host's "
        "thread serves one unit per turn.\n")

    add("## The library's playback fill (`--prefill`)\n")
    add("| fill (periods) | delay, host's write to playout: mean (min-max) (ms) | the same from the place in the stream (ms) "
        "| playback queue (ms) "
        "| the host's status line: queue (ms, median) | playback pump wakeups/period | avail_min (frames) "
        "| xrun lines | output |")
    add("|---|---|---|---|---|---|---|---|---|")
    for row in r["prefills"]:
        stream = fmt(row['stream_delay_ms'], 1) if row["xrun_lines"] == 0 else "- (xruns)"
        add(f"| {row['prefill']} | {fmt(row['delay_ms'], 1)} ({fmt(row['delay_min_ms'], 1)}-"
            f"{fmt(row['delay_max_ms'], 1)}) | {stream} | {fmt(row['playback_queue_ms'])} | {fmt(row['status_queue_ms'], 0)} | "
            f"{fmt(row['playback_pump_wakeups_per_period'])} | {row['avail_min']} | {row['xrun_lines']} | "
            f"{'tone intact' if row['tone_ok'] else 'TONE DAMAGED'} |")
    add("\nThe host plays its own tone at the default lead (one period in SSW), with `--prefill 2` and `4`; the "
        "fill of 8 is the library's default, the tone run at lead 1 above. The delay is what stands before the "
        "last sample the host wrote, sampled once a second: what is left in unit 0's SSW (its write index less "
        "its read index, from the host's shared memory), the period the pump holds while it waits for room (it reads "
        "SSW, then waits in the device's poll) and the device's queue (`appl_ptr - hw_ptr`); an xrun's recovery "
        "does not throw it off. The next column "
        "is the lead table's way (the place in the device's stream, the pump's silence of that many periods "
        "instead of 80 ms), given only for a run without xrun lines. The playback queue is "
        "`appl_ptr - hw_ptr`; the status line's figure is the kernel's `delay` of the host's substream, which "
        "the host reads itself. xrun lines: the library's underrun and overrun lines over the whole run.\n")

    add("## Pick-up delay of a complete period (playback pump)\n")
    add("From the host's write that made a period whole in SSW to the playback pump's read of it, which the pump "
        "makes right before it writes the period to the device; both time-stamped by the host's FIFO services "
        "(`alsa-usb-host run --fifo-trace`, the second run).\n")
    add("| periods | n | min (ms) | p50 (ms) | p99 (ms) | max (ms) | mean (ms) |")
    add("|---|---|---|---|---|---|---|")
    for key, label in (("window", "in the measured window"), ("run", "the whole run, start-up included")):
        d = pk[key]
        add(f"| {label} | {d['n']} | {fmt(d['min'], 3)} | {fmt(d['p50'], 3)} | {fmt(d['p99'], 3)} | "
            f"{fmt(d['max'], 3)} | {fmt(d['mean'], 3)} |")
    add("")
    if r.get("plot"):
        add(f"![pick-up delay distribution]({r['plot']})\n")
    else:
        add("(No plot: gnuplot is not installed.)\n")

    add("## Playback queue, output and xruns\n")
    add("| run | playback queue mean / min / max (ms) | output recorded at hw:headset,1,0 | underrun/overrun lines | exit status |")
    add("|---|---|---|---|---|")
    for run in ALL_RUNS:
        x = runs[run]
        q = x["queue_ms"] or {}
        add(f"| {x['title']} | {fmt(q.get('mean'), 1)} / {fmt(q.get('min'), 1)} / {fmt(q.get('max'), 1)} | "
            f"{'tone intact' if x['tone']['ok'] else 'TONE DAMAGED'}: {x['tone']['line']} | {x['xrun_lines']} | {x['exit_status']} |")
    add("\nThe queue is `appl_ptr - hw_ptr` of the playback PCM, sampled once a second: the audio written "
        "ahead of the device, the larger part of each copy's latency.\n")

    add("## What the figures say\n")
    add(interpretation(r))
    return "\n".join(m) + "\n"


def interpretation(r):
    runs, ratio, info = r["runs"], r["ratio"], r["info"]
    lib, loop, traced, copier = runs["lib"], runs["alsaloop"], runs["lib_trace"], runs["copier"]
    play, cap, main = by_role(lib)
    top = max(lib["threads"], key=lambda t: t["run_ms_per_s"])
    total = sum(t["run_ms_per_s"] for t in lib["threads"]) or 1
    loop_wakes = sum(t["wakeups_per_s"] for t in loop["threads"])
    copier_wakes = sum(t["wakeups_per_s"] for t in copier["threads"])
    periods_per_s = int(info["rate"]) / int(info["period"])
    leads = {(row["mode"], row["lead"]): row for row in r["leads"]}
    lines = []
    add = lines.append
    add(f"- The reference host with the library (loopback, lead {LIB_LEAD}) spent {fmt(ratio['process_cpu'])} times "
        f"alsaloop's CPU time for the same audio ({fmt(lib['cpu_ms_per_audio_s'])} against "
        f"{fmt(loop['cpu_ms_per_audio_s'])} ms per second, user+sys; {fmt(ratio['process_run_time'])} times by run "
        f"time) and {fmt(ratio['process_cpu_copier'])} times the plain copier's "
        f"({fmt(copier['cpu_ms_per_audio_s'])} ms/s). The two pumps alone ran {fmt(r['pumps_run_ms_per_audio_s'])} "
        f"ms/s: {fmt(ratio['pumps_run_time_copier'])} times the copier by run time, "
        f"{fmt(ratio['pumps_cpu_copier'])} by user+sys. The rest of the process is the host's main thread, the "
        "stand-in for the engine's processing unit (its turn once a period copies SSR to SSW), and the reader of "
        "the library's lines.")
    add(f"- Wakeups per period: playback pump {fmt(play.get('wakeups_per_period'))}, capture pump "
        f"{fmt(cap.get('wakeups_per_period'))}, host's thread {fmt(main.get('wakeups_per_period'))}; the copier's "
        f"one thread {fmt(copier_wakes / periods_per_s)} and alsaloop {fmt(loop_wakes / periods_per_s)} for both "
        f"directions. {top['role'][:1].upper() + top['role'][1:]} took {fmt(100 * top['run_ms_per_s'] / total, 0)} % of the process's run time, "
        f"{fmt(top['run_us_per_wakeup'], 0)} us a wakeup. The library runs two threads where a copier runs one, so "
        "each period costs it at least two wakeups and the FIFO hand-over between them; with the host's thread, "
        "three.")
    for mode in ("loopback", "tone"):
        rows = [leads.get((mode, lead)) for lead in (0, 1, 2)]
        if None in rows:
            continue
        add(f"- The lead, {mode}: the playback pump woke "
            + ", ".join(f"{fmt(x['playback_pump_wakeups_per_period'])} (lead {x['lead']})" for x in rows)
            + " times a period, for a delay from the host's write to the speaker of "
            + ", ".join(f"{fmt(x['delay_ms'], 1)} ms" for x in rows)
            + ". Without a lead the pump finds SSW short of a period whenever the device has room and looks "
            "again every 1 ms until the host's turn brings one; with enough lead it finds a whole period each "
            "time and waits in the device's poll.")
    fills = r.get("prefills") or []
    if fills:
        add("- The library's playback fill (tone, lead 1): "
            + "; ".join(f"{row['prefill']} periods, a delay from the host's write to the speaker of "
                        f"{fmt(row['delay_ms'], 1)} ms, {fmt(row['playback_pump_wakeups_per_period'])} playback pump "
                        f"wakeups a period, {row['xrun_lines']} xrun lines" for row in fills)
            + ". Each period less of fill is about 10 ms less delay; the pump still writes one period per wakeup, "
            "because its wake-up threshold is raised with the fill instead of polling a buffer that always has room.")
    extra = traced["run_ms_per_audio_s"] - lib["run_ms_per_audio_s"]
    add(f"- With the FIFO trace on, the same copy ran {fmt(traced['run_ms_per_audio_s'])} ms/s against "
        f"{fmt(lib['run_ms_per_audio_s'])} without it ({extra * 100 / lib['run_ms_per_audio_s']:+.0f} %): the trace "
        "reads the clock at every transfer (an HPET read under emulation), and runs of this emulated machine also "
        "differ by themselves, so the CPU figures compared are those of the run without the trace.")
    pk = r["pickup_ms"]["window"]
    if pk["n"]:
        late = sum(1 for d in r.get("delays_window_ms", []) if d > 1.5)
        add(f"- Pick-up delay (loopback, lead {LIB_LEAD}, traced run): p50 {fmt(pk['p50'], 3)} ms, p99 {fmt(pk['p99'], 3)} ms, max "
            f"{fmt(pk['max'], 3)} ms over {pk['n']} periods; {late} periods ({fmt(100 * late / pk['n'], 1)} %) "
            "waited more than 1.5 ms. With a lead the period that became whole is not the one the pump takes "
            "next: it waits behind the lead until the device has room, so this figure now mostly shows the lead "
            "itself, not the pump's reaction time (which the benchmark on the fakes measures at lead 0).")
    for run in ALL_RUNS:
        x = runs[run]
        if x["xrun_lines"] or not x["tone"]["ok"]:
            add(f"- {x['title']}: {x['xrun_lines']} underrun/overrun line(s) in its output; the recorded tone "
                f"{'is intact' if x['tone']['ok'] else 'has a gap'} ({x['tone']['line']}). A single run cannot "
                "tell a hiccup of the emulated machine from a property of the program.")
    add("- Caveats: the guest's CPUs are emulated by TCG, which makes system calls, context switches, timer "
        "interrupts and clock reads far dearer than on hardware and inflates every absolute time here; the "
        "ratios and the wakeup counts carry over better than the milliseconds. snd-aloop moves audio on the "
        "guest's timer ticks rather than a device clock, so periods arrive with tick jitter, in every run "
        f"alike. Clock-tick accounting has a resolution of 1/{info.get('clk_tck', '?')} s; the scheduler's run "
        "time is exact. The tone player, the recorder and the sampling script share the guest's two CPUs with "
        "the copy.")
    return "\n".join(lines) + "\n"


def check(out):
    problems = []
    try:
        with open(os.path.join(out, "report.json"), encoding="utf-8") as f:
            r = json.load(f)
        with open(os.path.join(out, "report.md"), encoding="utf-8") as f:
            md = f.read()
    except (OSError, ValueError) as e:
        return [f"no report: {e}"]

    def number(what, value, low=0.0, high=math.inf, low_open=False):
        if not isinstance(value, (int, float)) or isinstance(value, bool) or not math.isfinite(value):
            problems.append(f"{what} is {value!r}, not a number")
        elif value < low or value > high or (low_open and value == low):
            problems.append(f"{what} is {value}, outside {'(' if low_open else '['}{low}, {high}]")

    info = r.get("info", {})
    period, buffer = info.get("period"), info.get("buffer")
    for run in ALL_RUNS:
        x = r.get("runs", {}).get(run)
        if x is None:
            problems.append(f"no {run} run")
            continue
        number(f"{run} window_s", x.get("window_s"), 0, low_open=True)
        number(f"{run} audio_s", x.get("audio_s"), 0.5 * (x.get("window_s") or 0), 1.5 * (x.get("window_s") or 0),
               low_open=True)
        for key in ("cpu_ms_per_audio_s", "run_ms_per_audio_s"):
            number(f"{run} {key}", x.get(key), 0, 1000, low_open=True)
        for key in ("user_ms_per_audio_s", "sys_ms_per_audio_s"):
            number(f"{run} {key}", x.get(key), 0, 1000)
        threads = x.get("threads") or []
        if not threads:
            problems.append(f"{run}: no threads")
        for t in threads:
            for key in ("run_ms_per_s", "wakeups_per_s", "voluntary_per_s", "involuntary_per_s"):
                number(f"{run} thread {t.get('comm')} {key}", t.get(key), 0)
        for d in ("p", "c"):
            pcm = x.get("pcm", {}).get(d, {})
            if pcm.get("period_size") != period or pcm.get("buffer_size") != buffer:
                problems.append(f"{run} {'playback' if d == 'p' else 'capture'} PCM ran with period "
                                f"{pcm.get('period_size')} and buffer {pcm.get('buffer_size')}, not {period} and {buffer}")
        tone_ = x.get("tone", {})
        # A small fill may underrun on a loaded emulated machine, which is what
        # the fill table reports (its xrun lines and output), not a fault of
        # the measurement.
        if run not in PREFILL_RUNS:
            number(f"{run} output tone frequency", tone_.get("frequency_hz"), 900, 1100)
        q = x.get("queue_ms") or {}
        number(f"{run} playback queue mean", q.get("mean"), 0, 200)
        if is_host(run):
            comms = {t.get("comm") for t in threads}
            for pump in PUMPS:
                if pump not in comms:
                    problems.append(f"{run}: no thread {pump}")
            if x.get("exit_status") != 0:
                problems.append(f"{run}: the host exited with {x.get('exit_status')}")
    for key in ("process_cpu", "process_run_time", "pumps_run_time", "process_cpu_copier", "process_run_time_copier",
                "pumps_cpu_copier", "pumps_run_time_copier"):
        number(f"ratio {key}", r.get("ratio", {}).get(key), 0, low_open=True)
    rows = {(row.get("mode"), row.get("lead")): row for row in r.get("leads") or []}
    for _, mode, lead in LEADS:
        row = rows.get((mode, lead))
        if row is None:
            problems.append(f"lead table: no row for {mode} lead {lead}")
            continue
        for key in ("playback_pump_wakeups_per_period", "capture_pump_wakeups_per_period",
                    "host_thread_wakeups_per_period", "playback_queue_ms"):
            number(f"lead table {mode} {lead} {key}", row.get(key), 0)
        for key in ("cpu_ms_per_audio_s", "run_ms_per_audio_s", "pumps_run_ms_per_audio_s"):
            number(f"lead table {mode} {lead} {key}", row.get(key), 0, 1000, low_open=True)
        # The host's SSW holds at least the lead after its turn, at most its ring.
        number(f"lead table {mode} {lead} ssw_after_turn_ms", row.get("ssw_after_turn_ms"), 0, 100)
        number(f"lead table {mode} {lead} delay_ms", row.get("delay_ms"), 0, 300, low_open=True)
    fills = {row.get("prefill"): row for row in r.get("prefills") or []}
    for _, fill in PREFILLS:
        row = fills.get(fill)
        if row is None:
            problems.append(f"fill table: no row for --prefill {fill}")
            continue
        number(f"fill table {fill} delay_ms", row.get("delay_ms"), 0, 300, low_open=True)
        number(f"fill table {fill} playback_pump_wakeups_per_period", row.get("playback_pump_wakeups_per_period"), 0)
        number(f"fill table {fill} playback_queue_ms", row.get("playback_queue_ms"), 0, 200)
        # The host must have read its substream's queue: a "-" throughout is a fault of the status line.
        number(f"fill table {fill} status_queue_ms", row.get("status_queue_ms"), 0, 200)
        number(f"fill table {fill} xrun_lines", row.get("xrun_lines"), 0)
    for key in ("window", "run"):
        d = r.get("pickup_ms", {}).get(key, {})
        number(f"pick-up {key} n", d.get("n"), 1)
        if all(isinstance(d.get(k), (int, float)) for k in ("p50", "p99", "max")):
            if not 0 <= d["p50"] <= d["p99"] <= d["max"]:
                problems.append(f"pick-up {key}: p50 {d['p50']}, p99 {d['p99']}, max {d['max']} out of order")
        else:
            problems.append(f"pick-up {key}: missing percentiles")
    for heading in ("## CPU time per second of streamed audio", "## Threads: CPU and wakeups", "## The lead in SSW",
                    "## The library's playback fill",
                    "## Pick-up delay of a complete period", "## What the figures say"):
        if heading not in md:
            problems.append(f"report.md has no '{heading}'")
    if "n/a" in md:
        problems.append("report.md has a figure n/a")
    plot_name = r.get("plot")
    if plot_name is not None and os.path.getsize(os.path.join(out, plot_name)) == 0:
        problems.append(f"{plot_name} is empty")
    if plot_name is None and shutil.which("gnuplot"):
        problems.append("gnuplot is installed but there is no plot")
    return problems


def main(argv):
    if len(argv) == 4 and argv[1] == "make":
        try:
            make(argv[2], argv[3])
        except (Bad, OSError, KeyError, ValueError, IndexError) as e:
            print(f"perf_report: {e}", file=sys.stderr)
            return 1
        return 0
    if len(argv) == 3 and argv[1] == "check":
        problems = check(argv[2])
        for p in problems:
            print(f"perf_report: check: {p}", file=sys.stderr)
        if not problems:
            print(f"perf_report: check: {os.path.join(argv[2], 'report.md')} has every figure")
        return 1 if problems else 0
    print(__doc__.split("\n\n")[1], file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
