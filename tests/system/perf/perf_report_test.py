#!/usr/bin/env python3
"""Host-side checks of perf_report.py: that it pairs each SSW read with the
write that completed the period, computes the /proc figures from their
differences, and that its check refuses a report with a figure missing,
impossible or measured on another period or buffer.

Usage: perf_report_test.py
"""
import json
import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import perf_report  # noqa: E402  (the module beside this file)

MS = 1_000_000  # ns


def write(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def trace_lines(*events):
    return "# dropped 0\n" + "".join(f"{ns} {unit} {fifo} {op} {count} {index}\n"
                                     for ns, unit, fifo, op, count, index in events)


class PickUp(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.path = os.path.join(self.dir.name, "trace")

    def test_each_read_waits_from_the_write_that_made_its_period_whole(self):
        write(self.path, trace_lines(
            (100 * MS, 0, "ssw", "w", 240, 240),   # half a period: not yet readable
            (102 * MS, 0, "ssw", "w", 240, 480),   # period 1 whole
            (102 * MS + 500_000, 0, "ssw", "r", 480, 480),
            (110 * MS, 0, "ssw", "w", 960, 1440),  # periods 2 and 3 at once
            (111 * MS, 0, "ssw", "r", 480, 960),
            (114 * MS, 0, "ssw", "r", 480, 1440),
            (105 * MS, 1, "ssw", "r", 480, 480),   # another unit
            (109 * MS, 0, "ssr", "w", 480, 480),   # the other FIFO
        ))
        delays = perf_report.pickup_delays(self.path)
        self.assertEqual([round(d, 6) for _, d in delays], [0.5, 1.0, 4.0])
        self.assertAlmostEqual(delays[0][0], 0.1025)

    def test_a_read_ahead_of_every_write_is_refused(self):
        write(self.path, trace_lines((100 * MS, 0, "ssw", "w", 480, 480), (99 * MS, 0, "ssw", "r", 480, 480)))
        with self.assertRaises(perf_report.Bad):
            perf_report.pickup_delays(self.path)

    def test_percentiles_are_nearest_rank(self):
        d = perf_report.distribution(list(range(100, 0, -1)))
        self.assertEqual((d["n"], d["min"], d["p50"], d["p99"], d["max"]), (100, 1, 50, 99, 100))
        self.assertEqual(perf_report.distribution([7.0])["p99"], 7.0)


LEAD_OF = {"lib": 2, "lib_trace": 2, "loop_lead0": 0, "loop_lead1": 1, "tone_lead0": 0, "tone_lead1": 1,
           "tone_lead2": 2, "tone_prefill2": 1, "tone_prefill4": 1}
FILL_OF = {"tone_prefill2": 2, "tone_prefill4": 4}
# The device queues the host's status lines show, by run (median: the middle one).
STATUS_QUEUES = {"tone_prefill2": ("-", "19", "23", "21"), "tone_prefill4": ("41", "40", "39")}


def fake_raw(raw, alsaloop_period=480):
    """What measure writes, for every run, with known differences."""
    write(os.path.join(raw, "info"), "kernel test\ncpus 2\nclk_tck 100\nclocksource hpet\nalsa_utils 1.2.8\n"
          "seconds 10\nlead_seconds 10\nsettle 1\nrate 48000\nperiod 480\nbuffer 3840\nalsaloop_latency_us 70000\n")
    runs = perf_report.ALL_RUNS
    for run, pid in zip(runs, range(10, 10 * (len(runs) + 1), 10)):
        host = run in LEAD_OF
        threads0 = [(pid, "alsa-usb-host" if host else run)]
        if host:
            threads0 += [(pid + 2, "ALSAUsbToCssHdl"), (pid + 3, "ALSACssToUsbHdl")]

        def snap(t, uptime, scale):
            user, system = {"alsaloop": (4, 6), "copier": (2, 3)}.get(run, (20, 30))
            lines = [f"pid {pid}", f"time_us {int(t * 1e6)}", f"uptime_s {uptime}",
                     f"process {int(user * scale)} {int(system * scale)}"]
            for k, (tid, comm) in enumerate(threads0):
                # Over the window each thread runs (k + 1) * 100 ms and switches 1000 + 10 times.
                lines.append(f"thread {tid} {int(5 * (k + 1) * scale)} {int(5 * (k + 1) * scale)} "
                             f"{int((k + 1) * 100e6 * scale)} {int(1000 * scale)} {int(10 * scale)} {comm}")
            lines.append(f"playback {int(48000 * 10 * scale)} {int(48000 * 10 * scale) + 3360}")
            return "\n".join(lines) + "\n"
        write(os.path.join(raw, f"{run}.snap0"), snap(1000.0, 50.0, 0))
        write(os.path.join(raw, f"{run}.snap1"), snap(1010.0, 60.0, 1))
        # For the host also the SSW write index, between two hw_ptr readings
        # 2 ms apart, and its read index, such that the delay is 10 ms a
        # period of the fill (80 ms by default) + 10 ms a period of lead both
        # by the place in the stream and by SSW, the period the pump holds and
        # the device's queue, which holds a period less than the fill.
        fill = FILL_OF.get(run, 8)
        queue = "".join(f"{48000 * i} {48000 * i + 480 * (fill - 1)}" + (
            f" {48000 * i + 48 + 480 * LEAD_OF[run]} {48000 * i + 96} {48000 * i + 48}" if host else "") + "\n"
            for i in range(1, 11))
        write(os.path.join(raw, f"{run}.queue"), queue)
        period = alsaloop_period if run == "alsaloop" else 480
        write(os.path.join(raw, f"{run}.hw_params"),
              f"## pcm0p/sub0/hw_params\nchannels: 1\nrate: 48000 (48000/1)\nperiod_size: {period}\n"
              "buffer_size: 3840\n## pcm0p/sub0/sw_params\navail_min: 480\n"
              f"## pcm0c/sub0/hw_params\nperiod_size: {period}\nbuffer_size: 3840\n## pcm0c/sub0/sw_params\n"
              "avail_min: 480\n")
        write(os.path.join(raw, f"{run}.tone"), "tone 1000.0 Hz (want 1000.0), peak 0.500 (want 0.500)\nstatus 0\n")
        write(os.path.join(raw, f"{run}.cmd"),
              f"{run} command" + (f" --prefill {FILL_OF[run]}" if run in FILL_OF else "") + "\n")
        write(os.path.join(raw, f"{run}.status"), "0\n")
        stdout = ""
        if host:
            # SSW after the host's turns: 10 ms a period of lead and the period the turn brings.
            stdout = (f"Summary: 12.00 s on card 0\n    SSW after each of 1200 turns: {480 * (LEAD_OF[run] + 1)}.0 "
                      f"samples on average ({10 * (LEAD_OF[run] + 1)}.00 ms)\n")
        elif run == "copier":
            stdout = "plain-copy: 1000 periods copied, 3 xruns\n"
        write(os.path.join(raw, f"{run}.stdout"), stdout)
        stderr = "underrun for playback hw:headset,0,0\n" if run == "alsaloop" else ""
        if host:
            stderr = "".join(f"{k + 1}.0s  out 100 in 100 periods  SSW 10% SSR 0%  queue "
                             f"{q if q == '-' else q + ' ms'}  library underruns 0 overruns 0\n"
                             for k, q in enumerate(STATUS_QUEUES.get(run, ("70",))))
        write(os.path.join(raw, f"{run}.stderr"), stderr)
        if host:
            write(os.path.join(raw, f"{run}.log"), "resetting all the pcm channels\n123 underrun\n456 overrun\n")
    # Periods read 0.5 ms after they were whole, inside the window (uptime 50 to 60 s) and one outside.
    events = []
    for k in range(1, 11):
        events.append((50 * 10**9 + k * 10 * MS, 0, "ssw", "w", 480, 480 * k))
        events.append((50 * 10**9 + k * 10 * MS + 500_000, 0, "ssw", "r", 480, 480 * k))
    events.append((61 * 10**9, 0, "ssw", "w", 480, 480 * 11))
    events.append((61 * 10**9 + 3 * MS, 0, "ssw", "r", 480, 480 * 11))
    write(os.path.join(raw, "lib_trace.trace"), trace_lines(*events))


class Report(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.raw = os.path.join(self.dir.name, "raw")
        self.out = os.path.join(self.dir.name, "out")
        os.makedirs(self.raw)

    def report(self):
        with open(os.path.join(self.out, "report.json"), encoding="utf-8") as f:
            return json.load(f)

    def test_figures_come_from_the_differences_over_the_window(self):
        fake_raw(self.raw)
        perf_report.make(self.raw, self.out)
        r = self.report()
        lib = r["runs"]["lib"]
        self.assertAlmostEqual(lib["audio_s"], 10.0)
        self.assertAlmostEqual(lib["cpu_ms_per_audio_s"], 50.0)  # 50 ticks of 10 ms over 10 s
        self.assertAlmostEqual(lib["run_ms_per_audio_s"], 60.0)  # 100 + 200 + 300 ms over 10 s
        pump = next(t for t in lib["threads"] if t["comm"] == "ALSACssToUsbHdl")
        self.assertEqual(pump["role"], perf_report.PUMPS["ALSACssToUsbHdl"])
        # 1000 voluntary switches are the thread's wakeups, its 10 involuntary ones preemptions.
        self.assertAlmostEqual(pump["wakeups_per_s"], 100.0)
        self.assertAlmostEqual(pump["preemptions_per_s"], 1.0)
        self.assertAlmostEqual(lib["queue_ms"]["mean"], 70.0)
        self.assertAlmostEqual(pump["wakeups_per_period"], 1.0)
        self.assertAlmostEqual(pump["preemptions_per_period"], 0.01)
        self.assertEqual([r["runs"][run]["xrun_lines"] for run in ("lib", "alsaloop", "copier")], [2, 1, 3])
        self.assertAlmostEqual(r["ratio"]["process_cpu"], 5.0)  # 50 against alsaloop's 10 ms/s
        self.assertAlmostEqual(r["ratio"]["process_run_time"], 6.0)  # 60 against 10 ms/s
        self.assertAlmostEqual(r["pumps_run_ms_per_audio_s"], 50.0)
        self.assertAlmostEqual(r["ratio"]["process_cpu_copier"], 10.0)  # 50 against the copier's 5 ms/s
        self.assertAlmostEqual(r["ratio"]["pumps_run_time_copier"], 5.0)  # 50 against its one thread's 10 ms/s
        rows = {(row["mode"], row["lead"]): row for row in r["leads"]}
        self.assertEqual(sorted(rows), [("loopback", 0), ("loopback", 1), ("loopback", 2), ("tone", 0), ("tone", 1),
                                        ("tone", 2)])
        self.assertEqual(rows[("loopback", 2)]["run"], "lib")
        self.assertAlmostEqual(rows[("tone", 2)]["delay_ms"], 100.0)
        self.assertAlmostEqual(rows[("loopback", 0)]["delay_ms"], 80.0)
        self.assertAlmostEqual(rows[("loopback", 0)]["delay_read_spread_ms"], 2.0)
        self.assertAlmostEqual(rows[("tone", 1)]["ssw_after_turn_ms"], 20.0)
        self.assertAlmostEqual(rows[("loopback", 0)]["host_thread_wakeups_per_period"], 1.0)
        self.assertAlmostEqual(rows[("loopback", 0)]["host_thread_preemptions_per_period"], 0.01)
        self.assertEqual(r["pickup_ms"]["window"]["n"], 10)
        self.assertAlmostEqual(r["pickup_ms"]["window"]["max"], 0.5)
        self.assertAlmostEqual(r["pickup_ms"]["run"]["max"], 3.0)
        self.assertEqual(perf_report.check(self.out), [])

    def test_an_xrun_that_resets_hw_ptr_after_the_last_sample_leaves_the_wall_clock_for_the_audio(self):
        # The stream was prepared again after the queue's last sample: hw_ptr
        # at the window's end stands behind it, 192 frames past snap0's.
        fake_raw(self.raw)
        path = os.path.join(self.raw, "tone_prefill2.snap1")
        write(path, "".join(("playback 192 1152" if l.startswith("playback ") else l) + "\n"
                            for l in perf_report.read_lines(path)))
        perf_report.make(self.raw, self.out)
        runs = self.report()["runs"]
        self.assertAlmostEqual(runs["tone_prefill2"]["audio_s"], 10.0)
        self.assertEqual(runs["tone_prefill2"]["audio_from"], "wall clock (hw_ptr restarted)")
        self.assertEqual(runs["tone_lead1"]["audio_from"], "hw_ptr")
        self.assertEqual(perf_report.check(self.out), [])

    def test_xruns_that_reset_hw_ptr_between_every_sample_leave_the_wall_clock_for_the_audio(self):
        # Several xruns a second (the fill of 2 on snd-aloop in a loaded
        # guest): each reading finds hw_ptr a little further on after its
        # latest reset, so it never goes back, but it moved by 1344 frames
        # (0.028 s) over a window of 10 s.
        fake_raw(self.raw)
        for name, playback in (("snap0", "playback 384 960"), ("snap1", "playback 1728 2400")):
            path = os.path.join(self.raw, f"tone_prefill2.{name}")
            write(path, "".join((playback if l.startswith("playback ") else l) + "\n"
                                for l in perf_report.read_lines(path)))
        write(os.path.join(self.raw, "tone_prefill2.queue"), "768 1440 138720 960 136800\n" * 10)
        perf_report.make(self.raw, self.out)
        runs = self.report()["runs"]
        self.assertAlmostEqual(runs["tone_prefill2"]["audio_s"], 10.0)
        self.assertEqual(runs["tone_prefill2"]["audio_from"], "wall clock (hw_ptr restarted)")
        self.assertEqual(perf_report.check(self.out), [])

    def test_check_refuses_what_a_fair_complete_report_cannot_hold(self):
        fake_raw(self.raw, alsaloop_period=960)
        perf_report.make(self.raw, self.out)
        problems = perf_report.check(self.out)
        self.assertTrue(any("alsaloop playback PCM ran with period 960" in p for p in problems), problems)

        fake_raw(self.raw)
        perf_report.make(self.raw, self.out)
        r = self.report()
        r["runs"]["lib"]["threads"][0]["wakeups_per_s"] = -3.0
        del r["pickup_ms"]["window"]["p99"]
        r["ratio"]["process_cpu"] = None
        r["runs"]["alsaloop"]["tone"]["frequency_hz"] = 500.0
        del r["leads"][4]
        r["leads"][0]["delay_ms"] = None
        with open(os.path.join(self.out, "report.json"), "w", encoding="utf-8") as f:
            json.dump(r, f)
        problems = perf_report.check(self.out)
        for expected in ("wakeups_per_s is -3.0", "pick-up window: missing percentiles",
                         "ratio process_cpu is None", "alsaloop output tone frequency is 500.0",
                         "lead table: no row for tone lead 1", "lead table loopback 0 delay_ms is None"):
            self.assertTrue(any(expected in p for p in problems), f"{expected!r} not in {problems}")

        os.remove(os.path.join(self.out, "report.json"))
        self.assertEqual(len(perf_report.check(self.out)), 1)

    def test_fill_table_takes_each_runs_fill_for_the_delay_and_the_status_lines_queue(self):
        fake_raw(self.raw)
        # An xrun's recovery before the window: the pump's new silence moved
        # the host's samples a second on in the device's stream, and SSW's
        # indices with them; what stands before the last sample did not change.
        path = os.path.join(self.raw, "tone_prefill4.queue")
        lines = [[int(x) for x in line.split()] for line in perf_report.read_lines(path)]
        write(path, "".join(f"{h} {a} {w + 48000} {h2} {r + 48000}\n" for h, a, w, h2, r in lines))
        # At a fill of 2 one sample's read index came after a write and a
        # read that put it past the write index read just before: SSW counts
        # as empty then, not as 2^32 samples.
        path = os.path.join(self.raw, "tone_prefill2.queue")
        lines = [[int(x) for x in line.split()] for line in perf_report.read_lines(path)]
        lines[0][4] = lines[0][2] + 480
        write(path, "".join(" ".join(str(x) for x in line) + "\n" for line in lines))
        perf_report.make(self.raw, self.out)
        r = self.report()
        rows = {row["prefill"]: row for row in r["prefills"]}
        self.assertEqual(sorted(rows), [2, 4, 8])
        self.assertEqual(rows[8]["run"], "tone_lead1")
        # The pump's silence is the fill's periods, then the lead's period.
        # At 2, nine samples of 30 ms and the one with SSW empty, 20 ms.
        for fill, delay in ((2, 29.0), (4, 50.0), (8, 90.0)):
            self.assertAlmostEqual(rows[fill]["delay_ms"], delay, msg=f"fill {fill}")
        self.assertAlmostEqual(rows[2]["delay_min_ms"], 20.0)
        self.assertAlmostEqual(rows[2]["stream_delay_ms"], 30.0)
        self.assertAlmostEqual(rows[4]["stream_delay_ms"], 1050.0)
        self.assertAlmostEqual(rows[2]["playback_queue_ms"], 10.0)
        self.assertEqual([rows[f]["status_queue_ms"] for f in (2, 4, 8)], [21.0, 40.0, 70.0])
        self.assertAlmostEqual(rows[2]["playback_pump_wakeups_per_period"], 1.0)
        self.assertEqual(rows[4]["xrun_lines"], 2)
        with open(os.path.join(self.out, "report.md"), encoding="utf-8") as f:
            text = f.read()
        # The place in the stream is not shown for a run with xrun lines (the fake's have two).
        self.assertIn("| 2 | 29.0 (20.0-30.0) | - (xruns) | 10.00 |", text)
        self.assertEqual(perf_report.check(self.out), [])

        # A host whose status line never read its queue, or a missing fill, is refused.
        del r["prefills"][1]
        r["prefills"][0]["status_queue_ms"] = None
        with open(os.path.join(self.out, "report.json"), "w", encoding="utf-8") as f:
            json.dump(r, f)
        problems = perf_report.check(self.out)
        for expected in ("fill table: no row for --prefill 4", "fill table 2 status_queue_ms is None"):
            self.assertTrue(any(expected in p for p in problems), f"{expected!r} not in {problems}")


class ThreadRole(unittest.TestCase):
    def test_each_host_thread_by_its_name(self):
        cases = (("lib", 10, "alsa-usb-host", "the host's main thread"),
                 ("tone_prefill2", 11, "host-console", "the host's console writer"),
                 ("lib", 12, "host-lib-reader", "the host's library-output reader"),
                 ("lib", 13, "host-queue", "the host's device-queue reader"),
                 ("loop_lead0", 14, "ALSAUsbLines", "the library's line writer"),
                 ("lib", 15, "ALSACssToUsbHdl", "the playback pump"),
                 ("lib", 16, "worker", "another thread of the host (worker)"),
                 ("copier", 20, "plain-copy", "the copier's one thread"))
        for run, tid, comm, role in cases:
            with self.subTest(comm=comm):
                got = perf_report.thread_role(run, tid, comm, 10 if run != "copier" else 20)
                self.assertTrue(got.startswith(role), got)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
