#!/usr/bin/env python3
"""drift-judge on made-up runs: it must pass a good run, fail a bad one,
leave out only the seconds around a held-back window of the emulator's,
and call a run it cannot judge inconclusive.

Usage: drift_judge_test.py DRIFT_JUDGE TONE_PITCH
"""
import math
import os
import shutil
import subprocess
import sys
import tempfile
import wave
from array import array

SECONDS = 120
SETTLE = 10          # DRIFT_SETTLE_SECONDS for these runs
WAV_RATE = 8000      # the judge reads the rate from the file: a small one keeps the files small
PERIOD = 480


def write_tone(path, hz, gap_at=None):
    """A 16-bit mono tone of `hz` at -6 dBFS; 20 ms of silence at `gap_at` seconds."""
    samples = array("h", (int(16384 * math.sin(2 * math.pi * hz * i / WAV_RATE)) for i in range(SECONDS * WAV_RATE)))
    if gap_at is not None:
        start = int(gap_at * WAV_RATE)
        for i in range(start, start + WAV_RATE // 50):
            samples[i] = 0
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(WAV_RATE)
        w.writeframes(samples.tobytes())


def make_run(root, name, rate=1000, delivered=None, stalls=(), xruns_at=(), ssw_at=None, speaker_ppm=0.0,
             gap_at=None):
    """A directory as drift-check leaves it for one rate.

    stalls: the ends (in s) of the emulator's 5 s windows with 40 frames
    without a packet; xruns_at: the seconds at which the library's count of
    xrun lines grows; ssw_at: {second: (low, high)} fills of SSW before its
    writes (960 +-200 otherwise); speaker_ppm: how far the speaker's tone
    is off the pitch the device's rate gives; gap_at: a 20 ms gap in it."""
    d = os.path.join(root, name)
    os.makedirs(d)
    delivered = rate if delivered is None else delivered
    with open(os.path.join(d, "emu.log"), "w") as f:
        for n in range(1, SECONDS // 5 + 2):
            frames = round(5000 * (1 + delivered * 1e-6))
            packets = frames - (40 if 5 * n in stalls else 0)
            f.write(f"uac-emu: clock: {frames} frames in 5.000 s of CLOCK_MONOTONIC (x frames/s, ratio r); "
                    f"wakeups 5000, late 0; packets/s speaker 1000 microphone 1000 ({packets} and {packets}); "
                    f"ends at {5 * n} s\n")
    xruns = 0
    lines = []
    for t in range(1, SECONDS + 1):
        if t in xruns_at:
            xruns += 1
        lo, hi = (ssw_at or {}).get(t, (760, 1160))
        lines.append(f"{t}.0s  out {100 * t} in {100 * t} periods  SSW 30% SSR 30%  queue 90 ms  "
                     f"comp SSW 960 ({rate:+d} ppm, corr {rate:+d}, before {lo}..{hi}) "
                     f"SSR 1200 ({rate:+d} ppm, corr {rate:+d}, before 1000..1400)  "
                     f"library underruns {xruns} overruns 0  host late 0 dropped 0")
    with open(os.path.join(d, "err"), "w") as f:
        f.write("\r".join(lines) + "\n")
    with open(os.path.join(d, "out"), "w") as f:
        f.write("  unit 0 (48000 Hz playback, 48000 Hz capture): periods\n")
        f.write("    compensation: SSW full on 0 turns, SSR short by 0 samples, the speaker resampled on 7900 turns\n")
        f.write(f"  library: {xruns} underruns, 0 wait underruns, 0 overruns\n")
    with open(os.path.join(d, "rc"), "w") as f:
        f.write("0\n")
    # The tones the device's rate gives, on the file's own time base.
    write_tone(os.path.join(d, "speaker.wav"), 1000 / (1 + delivered * 1e-6) * (1 + speaker_ppm * 1e-6), gap_at)
    write_tone(os.path.join(d, "mic.wav"), 1000 * (1 + delivered * 1e-6))
    return d


def main():
    judge, tone_pitch = sys.argv[1], sys.argv[2]
    env = dict(os.environ, TONE_PITCH=tone_pitch, DRIFT_SETTLE_SECONDS=str(SETTLE))
    # A held-back window ending at 30 s leaves out 18 to 70 s (7 s before the
    # window's start, 40 s after its end).
    cases = [
        # name, run settings, expected exit status, text the output must hold
        ("clean", {}, 0, "over 110 s"),
        ("held back, all of it inside the seconds left out",
         {"stalls": (30,), "xruns_at": (32,), "ssw_at": {t: (100, 2500) for t in range(26, 70)}, "gap_at": 60},
         0, "judged over the 57 s of 110"),
        ("an xrun after the seconds left out", {"stalls": (30,), "xruns_at": (90,)}, 1,
         "in the seconds judged: 90"),
        ("a gap after the seconds left out", {"stalls": (30,), "gap_at": 100}, 1, "FAIL: the speaker's tone has no gap"),
        ("a fill out before the seconds left out", {"stalls": (30,), "ssw_at": {15: (960, 1600)}}, 1,
         "FAIL: SSW before each turn's write"),
        ("an xrun, nothing held back", {"xruns_at": (5,)}, 1, "FAIL: no underrun or overrun line"),
        ("the speaker 800 ppm off", {"speaker_ppm": 800}, 1, "FAIL: the speaker's tone is at the corrected pitch"),
        ("held back everywhere", {"stalls": tuple(range(5, SECONDS + 5, 5))}, 77, "INCONCLUSIVE"),
        ("the device far off the rate set", {"delivered": -5000}, 77, "INCONCLUSIVE the emulated device delivered"),
    ]
    root = tempfile.mkdtemp()
    failures = 0
    try:
        for i, (name, settings, want, text) in enumerate(cases):
            d = make_run(root, f"case{i}", **settings)
            run = subprocess.run([judge, d, str(SECONDS), "1000"], env=env, capture_output=True, text=True)
            if run.returncode != want or text not in run.stdout:
                failures += 1
                print(f"FAIL: {name}: exit status {run.returncode} (wanted {want}), "
                      f"{'without' if text not in run.stdout else 'with'} '{text}'; its output:\n{run.stdout}{run.stderr}")
            else:
                print(f"ok: {name}")
    finally:
        shutil.rmtree(root)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
