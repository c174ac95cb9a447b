#!/usr/bin/env python3
"""The minimal host's judge on made-up recordings: it passes exact ones and
fails each kind of damage.  Usage: judge_test.py"""
import array
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import judge  # noqa: E402

RATE = 48000
PERIOD = RATE // 100


def raw(samples):
    return array.array('h', samples).tobytes()


def verdict(*args):
    return subprocess.run([sys.executable, os.path.join(HERE, 'judge.py')] + [str(a) for a in args],
                          stdout=subprocess.DEVNULL).returncode


def main():
    failures = 0
    with tempfile.TemporaryDirectory() as d:
        played = 2 * RATE
        tone = [judge.tone(i, RATE) for i in range(played)]
        silence = [0] * (8 * PERIOD)
        heard = tone[:played - 10 * PERIOD]  # the end still in SSW and the device
        speaker_cases = [
            ('exact', 0, silence + heard + silence, played),
            ('a lost period', 1, silence + heard[:RATE // 2] + heard[RATE // 2 + PERIOD:] + silence, played),
            ('a repeated period', 1, silence + heard[:RATE // 2 + PERIOD] + heard[RATE // 2:] + silence, played),
            ('one changed sample', 1, silence + heard[:1000] + [heard[1000] + 1] + heard[1001:] + silence, played),
            ('a gap of silence', 1, silence + heard[:RATE] + silence + heard[RATE:] + silence, played),
            ('the first period missing', 1, silence + heard[PERIOD:] + silence, played),
            ('too much of the end missing', 1, silence + heard[:RATE + RATE // 2] + silence, played),
            # The device ran dry before the close: old buffer contents follow.
            ('all played, then a period of old sound', 0, silence + tone[1:] + tone[1000:1000 + PERIOD] + silence,
             played),
            ('all played, then more than a period of sound', 1,
             silence + tone[1:] + tone[1000:1000 + PERIOD + 1] + silence, played),
            ('a period short of all played, then old sound', 1,
             silence + tone[1:played - PERIOD] + tone[1000:1000 + PERIOD] + silence, played),
        ]
        for name, want, samples, count in speaker_cases:
            path = os.path.join(d, 'speaker.raw')
            with open(path, 'wb') as f:
                f.write(raw(samples))
            got = verdict('speaker', path, RATE, count)
            if got != want:
                print('speaker, %s: judge gives %d, expected %d' % (name, got, want))
                failures += 1
        # With the seconds asked for: a run that played all it counted but
        # counted too few periods streamed too briefly.
        short = tone[:played - RATE // 4]
        for name, want, samples, count in [
            ('as long as asked', 0, silence + heard + silence, played),
            ('a quarter second short', 1, silence + short[:len(short) - 2 * PERIOD] + silence, len(short)),
        ]:
            with open(path, 'wb') as f:
                f.write(raw(samples))
            got = verdict('speaker', path, RATE, count, played // RATE)
            if got != want:
                print('speaker for %d s, %s: judge gives %d, expected %d' % (played // RATE, name, got, want))
                failures += 1

        # How long the microphone's file lasts: 2 s asked, 20 ms less to
        # 30 ms more allowed, whole periods only.
        for name, want, samples in [
            ('exact', 0, 2 * RATE),
            ('two periods less', 0, 2 * RATE - 2 * PERIOD),
            ('three periods more', 0, 2 * RATE + 3 * PERIOD),
            ('three periods less', 1, 2 * RATE - 3 * PERIOD),
            ('four periods more', 1, 2 * RATE + 4 * PERIOD),
            ('a fifth of a second short', 1, 2 * RATE - RATE // 5),
            ('half a period more', 1, 2 * RATE + PERIOD // 2),
        ]:
            path = os.path.join(d, 'span.raw')
            with open(path, 'wb') as f:
                f.write(raw([1] * samples))
            got = verdict('span', path, RATE, 2, 0.02, 0.03)
            if got != want:
                print('span, %s: judge gives %d, expected %d' % (name, got, want))
                failures += 1

        src = os.path.join(d, 'noise.raw')
        judge.noise(src, 3)
        noise = judge.load(src)
        piece = list(noise[5000:5000 + 2 * RATE])
        mic_cases = [
            ('exact', 0, piece),
            ('exact after a period of silence', 0, [0] * PERIOD + piece),
            ('a lost period', 1, piece[:RATE] + piece[RATE + PERIOD:]),
            ('a repeated period', 1, piece[:RATE] + piece[RATE - PERIOD:]),
            ('one changed sample', 1, piece[:7000] + [piece[7000] ^ 4] + piece[7001:]),
            ('silence at the end', 1, piece + [0] * PERIOD),
            ('a long silence first', 1, [0] * (20 * PERIOD) + piece),
        ]
        for name, want, samples in mic_cases:
            path = os.path.join(d, 'mic.raw')
            with open(path, 'wb') as f:
                f.write(raw(samples))
            got = verdict('microphone', src, path, len(samples))
            if got != want:
                print('microphone, %s: judge gives %d, expected %d' % (name, got, want))
                failures += 1
        # A file shorter than what the host says it recorded.
        with open(path, 'wb') as f:
            f.write(raw(piece))
        if verdict('microphone', src, path, len(piece) + PERIOD) != 1:
            print('microphone, fewer samples than recorded: passed')
            failures += 1

        # Excused stretches (FROM TO seconds into the stream): a recording
        # whose exact run ends in one, give or take BREAK_SLACK, is excused
        # (77); a break elsewhere, and every other fault, still fails; a
        # whole recording still passes.
        short_tone = silence + heard[:RATE + RATE // 2] + silence  # exact to 1.5 s, then silence
        lost = silence + heard[:RATE // 2] + heard[RATE // 2 + PERIOD:] + silence  # breaks at 0.5 s
        mic_lost = piece[:RATE] + piece[RATE + PERIOD:]  # breaks at 1.0 s
        E = judge.EXCUSED
        excuse_cases = [
            ('speaker, a lost period in the stretch', E, lost, ['speaker', RATE, played], [(0.45, 0.5)]),
            ('speaker, a lost period just within the slack', E, lost, ['speaker', RATE, played], [(0.74, 0.9)]),
            ('speaker, a lost period before the stretch', 1, lost, ['speaker', RATE, played], [(0.76, 0.9)]),
            ('speaker, a lost period in neither of two stretches', 1, lost, ['speaker', RATE, played],
             [(0.1, 0.2), (1.2, 1.4)]),
            ('speaker, a lost period in the second of two stretches', E, lost, ['speaker', RATE, played],
             [(1.2, 1.4), (0.4, 0.5)]),
            # The tone heard to the stall and silence after (the pump not
            # started again before the close).
            ('speaker, silence from the stretch on', E, short_tone, ['speaker', RATE, played, 2], [(1.45, 1.6)]),
            ('speaker, silence long after the stretch', 1, short_tone, ['speaker', RATE, played, 2], [(0.5, 0.7)]),
            ('speaker, exact with a stretch given', 0, silence + heard + silence, ['speaker', RATE, played, 2],
             [(0.5, 0.7)]),
            ('speaker, more tone than played', 1, silence + tone[1:] + silence, ['speaker', RATE, played - 2 * PERIOD],
             [(0, 3)]),
            ('microphone, a lost period in the stretch', E, mic_lost, ['microphone', src], [(0.9, 1.0)]),
            ('microphone, a lost period outside the stretch', 1, mic_lost, ['microphone', src], [(1.5, 1.7)]),
            ('microphone, a long silence first', 1, [0] * (20 * PERIOD) + piece, ['microphone', src], [(0, 3)]),
            # 2 s asked, 20 ms less allowed: 0.2 s short is excused by a
            # stretch of 0.17 s and the two periods of a restart, not by one
            # of 0.15 s.
            ('span, short by a stretch', E, [1] * (2 * RATE - RATE // 5), ['span'], [(1.0, 1.17)]),
            ('span, short by more than a stretch', 1, [1] * (2 * RATE - RATE // 5), ['span'], [(1.0, 1.15)]),
            ('span, too long with a stretch given', 1, [1] * (2 * RATE + 4 * PERIOD), ['span'], [(1.0, 1.2)]),
            ('span, exact with a stretch given', 0, [1] * (2 * RATE), ['span'], [(1.0, 1.2)]),
        ]
        for name, want, samples, args, excuses in excuse_cases:
            path = os.path.join(d, 'excused.raw')
            with open(path, 'wb') as f:
                f.write(raw(samples))
            if args[0] == 'speaker':
                args = ['speaker', path] + args[1:]
            elif args[0] == 'microphone':
                args = ['microphone', args[1], path, len(samples)]
            else:
                args = ['span', path, RATE, 2, 0.02, 0.03]
            for lo, hi in excuses:
                args += ['--excuse', lo, hi]
            got = verdict(*args)
            if got != want:
                print('%s: judge gives %d, expected %d' % (name, got, want))
                failures += 1
        # The host's count of recorded samples is never excused.
        with open(path, 'wb') as f:
            f.write(raw(mic_lost))
        if verdict('microphone', src, path, len(mic_lost) + PERIOD, '--excuse', 0.9, 1.0) != 1:
            print('microphone, a lost period in the stretch but fewer samples than recorded: not failed')
            failures += 1
    print('judge_test: %s' % ('all verdicts as expected' if failures == 0 else '%d wrong verdicts' % failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
