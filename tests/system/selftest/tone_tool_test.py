#!/usr/bin/env python3
"""Host-side checks that tone-tool, the self-test's judge, rejects what it must.

A judge that passes everything would make the self-test worthless, so each
case below damages a recording in one way that a faulty device or driver
could, and expects tone-tool to say no.

Usage: tone_tool_test.py TONE_TOOL
TONE_TOOL_EMULATOR, when set, is the command line that runs a cross-built
TONE_TOOL on this machine (qemu-user).
"""
import math
import os
import struct
import subprocess
import sys
import tempfile
import unittest

TOOL = ""
EMULATOR = os.environ.get("TONE_TOOL_EMULATOR", "").split()


def run(*args):
    return subprocess.run([*EMULATOR, TOOL, *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def pcm_of(wav_path):
    with open(wav_path, "rb") as f:
        data = f.read()
    return data[data.index(b"data") + 8:]


class ToolCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def raw(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)


class Contains(ToolCase):
    def setUp(self):
        super().setUp()
        self.played = self.path("tone.wav")
        r = run("gen", self.played, "rate=48000", "channels=2", "seconds=0.5", "freq=1000", "level=0.5", "silence=0.1")
        self.assertEqual(r.returncode, 0, r.stdout)
        self.pcm = pcm_of(self.played).rstrip(b"\0")
        self.pad = b"\0" * 4000

    def verdict(self, recording, channels=2):
        return run("contains", "raw:48000:%d:%s" % (channels, self.raw("rec.raw", recording)), self.played)

    def test_finds_the_tone_among_silence(self):
        r = self.verdict(self.pad + self.pcm + self.pad)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn("at frame 1000", r.stdout)

    def test_rejects_damage(self):
        mid = len(self.pcm) // 2 & ~3
        damaged = {
            "one bit flipped": self.pcm[:mid] + bytes([self.pcm[mid] ^ 1]) + self.pcm[mid + 1:],
            "one frame dropped": self.pcm[:mid] + self.pcm[mid + 4:],
            "one frame of silence inserted": self.pcm[:mid] + b"\0" * 4 + self.pcm[mid:],
            "the end cut off": self.pcm[:-400],
            "channels swapped": b"".join(self.pcm[i + 2:i + 4] + self.pcm[i:i + 2] for i in range(0, len(self.pcm), 4)),
            "shifted by one sample": b"\0\0" + self.pcm + b"\0\0",
        }
        for what, pcm in damaged.items():
            with self.subTest(what):
                self.assertNotEqual(self.verdict(self.pad + pcm + self.pad).returncode, 0)

    def test_rejects_another_channel_count(self):
        self.assertNotEqual(self.verdict(self.pad + self.pcm, channels=1).returncode, 0)


class Measure(ToolCase):
    @staticmethod
    def tone(rate=16000, freq=1000.0, level=1.0, seconds=1.0, gap=None):
        n = int(rate * seconds)
        samples = [int(32767 * level * math.sin(2 * math.pi * freq * i / rate)) for i in range(n)]
        if gap:
            start, length = gap
            samples[start:start + length] = [0] * length
        return b"\0" * 800 + struct.pack("<%dh" % n, *samples) + b"\0" * 800

    def verdict(self, data, *want):
        return run("measure", "raw:16000:1:" + self.raw("mic.raw", data), *want)

    def test_accepts_the_tone_asked_for(self):
        r = self.verdict(self.tone(), "freq=1000", "level=1")
        self.assertEqual(r.returncode, 0, r.stdout)

    def test_rejects_what_is_not_that_tone(self):
        cases = {
            "another frequency": (self.tone(freq=1050.0), "freq=1000", "level=1"),
            "half the level": (self.tone(level=0.5), "freq=1000", "level=1"),
            "a 2 ms silent gap": (self.tone(gap=(8000, 32)), "freq=1000", "level=1"),
            "only silence": (b"\0" * 32000, "freq=1000", "level=1"),
        }
        for what, (data, *want) in cases.items():
            with self.subTest(what):
                self.assertNotEqual(self.verdict(data, *want).returncode, 0)


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main()
