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
             gap_at=None, startup=False, late_at=(), ssr_at=None, short=0, measured=None, waits=None):
    """A directory as drift-check leaves it for one rate.

    stalls: the ends (in s) of the emulator's 5 s windows with 40 frames
    without a packet; xruns_at: the seconds at which the library's count of
    xrun lines grows; ssw_at: {second: (low, high, mean)} fills of SSW
    before its writes (760..1160, mean 960, otherwise); speaker_ppm: how far
    the speaker's tone is off the pitch the device's rate gives; gap_at: a
    20 ms gap in it; startup: the emulator's clock ran two windows and a
    half before the streams started, as it does in the guest; late_at: the
    seconds at which the host's own count of late turns grows; ssr_at: as
    ssw_at, for SSR (1000..1400, mean 1200, otherwise); short: the samples
    SSR was short over the whole run; measured: the rate the compensator
    shows (the rate set, otherwise); waits: {second: ms} the capture pump's
    longest wait between two writes into SSR (10.1 ms otherwise)."""
    d = os.path.join(root, name)
    os.makedirs(d)
    delivered = rate if delivered is None else delivered
    measured = rate if measured is None else measured
    with open(os.path.join(d, "emu.log"), "w") as f:
        if startup:
            f.write("uac-emu: clock: 5000 frames in 5.000 s of CLOCK_MONOTONIC (x frames/s, ratio r); "
                    "wakeups 5000, late 0; packets/s speaker 0 microphone 0 (0 and 0); ends at 5 s\n")
        for n in range(1, SECONDS // 5 + 2):
            frames = round(5000 * (1 + delivered * 1e-6))
            packets = frames - (40 if 5 * n in stalls else 0) - (2500 if startup and n == 1 else 0)
            f.write(f"uac-emu: clock: {frames} frames in 5.000 s of CLOCK_MONOTONIC (x frames/s, ratio r); "
                    f"wakeups 5000, late 0; packets/s speaker 1000 microphone 1000 ({packets} and {packets}); "
                    f"ends at {5 * n} s\n")
    xruns = late = 0
    lines = []
    for t in range(1, SECONDS + 1):
        if t in xruns_at:
            xruns += 1
        if t in late_at:
            late += 1
        lo, hi, mean = (ssw_at or {}).get(t, (760, 1160, 960))
        rlo, rhi, rmean = (ssr_at or {}).get(t, (1000, 1400, 1200))
        wait = (waits or {}).get(t, 10.1)
        lines.append(f"{t}.0s  out {100 * t} in {100 * t} periods  SSW 30% SSR 30%  queue 90 ms  capture gap {wait} ms  "
                     f"comp SSW 960 ({measured:+d} ppm, corr {rate:+d}, before {lo}..{hi} mean {mean}) "
                     f"SSR 1200 ({rate:+d} ppm, corr {rate:+d}, before {rlo}..{rhi} mean {rmean})  "
                     f"library underruns {xruns} overruns 0  host late {late} dropped 0")
    with open(os.path.join(d, "err"), "w") as f:
        f.write("\r".join(lines) + "\n")
    with open(os.path.join(d, "out"), "w") as f:
        f.write("  unit 0 (48000 Hz playback, 48000 Hz capture): periods\n")
        f.write(f"    compensation: SSW full on 0 turns, SSR short by {short} samples, the speaker resampled on 7900 turns\n")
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
        ("clean, tones whose every cycle is exact", {"rate": 0}, 0, "no cycle more than 0.000 samples off"),
        ("clean, the emulator's clock started before the streams", {"startup": True}, 0, "over 110 s"),
        ("one turn a period out, the second's mean at the target", {"ssw_at": {50: (760, 1640, 965)}}, 0,
         "over 110 s"),
        ("the host's own turn late, the fills out only in the 40 s after it",
         {"late_at": (60,), "xruns_at": (70,), "ssw_at": {t: (100, 2500, 1500) for t in (59, 60, 63, 100)}}, 0,
         "judged over the 68 s of 110"),
        ("the host's own turn late, a fill out 41 s after it",
         {"late_at": (60,), "ssw_at": {101: (1500, 1600, 1550)}}, 1, "FAIL: SSW before each turn's write"),
        ("held back, all of it inside the seconds left out",
         {"stalls": (30,), "xruns_at": (32,), "ssw_at": {t: (100, 2500, 1300) for t in range(26, 70)}, "gap_at": 60},
         0, "judged over the 57 s of 110"),
        ("an xrun after the seconds left out", {"stalls": (30,), "xruns_at": (90,)}, 1,
         "in the seconds judged: 90"),
        ("a gap after the seconds left out", {"stalls": (30,), "gap_at": 100}, 1, "FAIL: the speaker's tone has no gap"),
        ("a second's mean fill out before the seconds left out",
         {"stalls": (30,), "ssw_at": {15: (1400, 1800, 1700)}}, 1, "FAIL: SSW before each turn's write"),
        # At 300 ppm the staircase's second step has come 67 s after the
        # start: a second's mean may be a period and a half off until then.
        ("300 ppm, a second's mean 1.3 periods off before two steps can have come",
         {"rate": 300, "ssw_at": {50: (1500, 1650, 1584)}}, 0, "before 67 s: from 960 to 1584"),
        ("300 ppm, the same after", {"rate": 300, "ssw_at": {90: (1500, 1650, 1584)}}, 1,
         "FAIL: SSW before each turn's write"),
        # The rate shown: 250 ppm and a tenth allowed, 450 before the
        # staircase can have stepped twice (200 s at 100 ppm).
        # (The emulator's log rounds 100 ppm of 5000 frames to none.)
        ("100 ppm, the rate shown 400 ppm off before two steps", {"rate": 100, "measured": 400}, 0,
         "the compensator measured +400 ppm (the device delivered 0.0, 460 allowed, the staircase's two steps"),
        ("1000 ppm, the rate shown 400 ppm off", {"measured": 1400}, 1, "FAIL: the compensator measured +1400 ppm"),
        ("300 ppm, SSR 1.6 periods off before", {"rate": 300, "ssr_at": {50: (300, 1000, 432)}}, 1,
         "FAIL: SSR before each turn's read"),
        ("one turn two periods out", {"ssw_at": {50: (760, 1930, 970)}}, 1, "FAIL: SSW before each turn's write"),
        ("the host's own turns late all along", {"late_at": tuple(range(20, 120, 8))}, 77,
         "INCONCLUSIVE"),
        ("an xrun, nothing held back", {"xruns_at": (5,)}, 1, "FAIL: no underrun or overrun line"),
        ("SSR short only while the loop settled", {"short": 194, "ssr_at": {5: (290, 971, 700)}}, 0,
         "ok: no SSW overflow and no short SSR read in the seconds judged"),
        ("SSR short in the seconds judged", {"short": 194, "ssr_at": {50: (300, 1400, 1100)}}, 1,
         "FAIL: no SSW overflow and no short SSR read in the seconds judged"),
        # The capture pump two periods late or more: SSR's dip and short
        # read in the second before to 3 s after it are the machine's.
        ("SSR short where the capture pump waited three periods",
         {"short": 194, "ssr_at": {51: (291, 1400, 1180)}, "waits": {50: 31.5}}, 0,
         "between the capture pump's writes in 1 s (50 s: 31.5 ms); judged over the 105 s of 110"),
        # The recordings run a little behind the status line's clock: a
        # gap the wait of the line of 50 s made may be heard before 49 s.
        ("a gap in the tone just before the second of the capture pump's wait",
         {"short": 194, "ssr_at": {50: (291, 1400, 1180)}, "waits": {50: 31.5}, "gap_at": 48.94}, 0,
         "ok: the speaker's tone has no gap or click"),
        ("SSR short 4 s after the capture pump waited",
         {"short": 194, "ssr_at": {54: (291, 1400, 1180)}, "waits": {50: 31.5}}, 1,
         "FAIL: no SSW overflow and no short SSR read in the seconds judged"),
        ("SSR short where the capture pump waited less than two periods",
         {"short": 194, "ssr_at": {50: (291, 1400, 1180)}, "waits": {50: 19.9}}, 1,
         "FAIL: no SSW overflow and no short SSR read in the seconds judged"),
        ("the capture pump waited so long that an xrun came: 40 s left out",
         {"xruns_at": (50,), "waits": {50: 95.0}, "ssr_at": {t: (300, 2500, 1700) for t in range(51, 91)}}, 0,
         "judged over the 68 s of 110"),
        ("the speaker 800 ppm off", {"speaker_ppm": 800}, 1, "FAIL: the speaker's tone is at the corrected pitch"),
        ("held back everywhere", {"stalls": tuple(range(5, SECONDS + 5, 5))}, 77, "INCONCLUSIVE"),
        ("the device far off the rate set", {"delivered": -5000}, 77, "INCONCLUSIVE the emulated device delivered"),
    ]
    root = tempfile.mkdtemp()
    failures = 0
    try:
        for i, (name, settings, want, text) in enumerate(cases):
            d = make_run(root, f"case{i}", **settings)
            run = subprocess.run([judge, d, str(SECONDS), str(settings.get("rate", 1000))], env=env,
                                 capture_output=True, text=True)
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
