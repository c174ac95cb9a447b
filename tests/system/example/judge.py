#!/usr/bin/env python3
"""Makes and judges the sound of the minimal host's run on snd-aloop.

  judge.py noise OUT SECONDS           a mono S16_LE noise file, no sample 0
  judge.py speaker REC RATE PLAYED [SECONDS]
                                       REC holds the host's tone exactly (and
                                       for about SECONDS)
  judge.py microphone SRC REC RECORDED REC holds a piece of SRC exactly
  judge.py span REC RATE SECONDS BELOW ABOVE
                                       REC is whole 10 ms periods at RATE and
                                       lasts SECONDS, at most BELOW seconds
                                       less and ABOVE more

Exact means: after leading silence, one unbroken run of samples equal to
the source, from its first sample on for the tone, then only silence.  A
lost, repeated or changed sample ends the run early.  The noise source is
aperiodic, so a piece of it is found in exactly one place.

The run must hold all the host handed over: of the PLAYED samples of tone
only the end that was still in SSW or in the device buffer when the unit
was closed may be missing (SSW_HELD periods and the 80 ms buffer, one
period more in the pump's hands), and so the tone heard lasts SECONDS less
at most that much; the RECORDED samples must all be in the file, all but
LEAD_IN periods of leading silence from the source.  The microphone's file
is the measure of how long the unit streamed: the device delivers it on
its own clock from connect to close.  Exit 0 when the recording passes, 1
with the reason when it does not.
"""
import array
import random
import sys

TONE_HZ = 441
AMPLITUDE = 8000
RATE_NOISE = 48000
SSW_HELD = 2          # periods SSW may hold: the lead and a turn's period not yet taken
BUFFER_PERIODS = 8    # the device buffer: 80 ms
LEAD_IN = 8           # periods of silence allowed before the microphone's sound


def tone(n, rate):
    """The host's tone_sample(), with C's division towards zero."""
    k = (n % rate) * TONE_HZ % rate
    q, r = 4 * k, rate
    if q < r:
        return AMPLITUDE * q // r
    if q < 3 * r:
        v = AMPLITUDE * (2 * r - q)
        return v // r if v >= 0 else -((-v) // r)
    return -(AMPLITUDE * (4 * r - q) // r)


def load(path):
    a = array.array('h')
    with open(path, 'rb') as f:
        a.frombytes(f.read())
    if sys.byteorder != 'little':
        a.byteswap()
    return a


def fail(why):
    print('judge: FAIL: ' + why)
    sys.exit(1)


def first_sound(rec):
    return next((i for i, v in enumerate(rec) if v != 0), None)


def run_then_silence(rec, start, expected_at, whole=None, tail=0):
    """Length of the run from rec[start] matching expected_at(0, 1, ...);
    fails unless only silence follows it, or, when the run is `whole`
    samples long, up to `tail` samples of any sound and then silence."""
    n = 0
    while start + n < len(rec) and rec[start + n] == expected_at(n):
        n += 1
    rest = rec[start + n:]
    if n == whole:
        rest = rest[tail:]
    if any(rest):
        j = next(i for i, v in enumerate(rest) if v != 0)
        fail('the run breaks after %d samples: sample %d is %d, expected %d'
             % (n, start + n, rec[start + n], expected_at(n)) +
             ('' if j == 0 else ' (%d samples of silence, then sound again)' % j))
    return n


def noise(out, seconds):
    """Full-scale noise from a seeded generator (quick also in an emulated
    guest: the bytes come from C), with every sample 0 made 1."""
    raw = bytearray(random.Random(12345).randbytes(2 * int(seconds * RATE_NOISE)))
    pos = raw.find(b'\0\0')
    while pos >= 0:
        if pos % 2 == 0:
            raw[pos] = 1  # little-endian: the low byte
        pos = raw.find(b'\0\0', pos + 1)
    with open(out, 'wb') as f:
        f.write(raw)


def speaker(rec_path, rate, played, seconds=None):
    rec = load(rec_path)
    start = first_sound(rec)
    if start is None:
        fail('the speaker recording is silent')
    # The tone's sample 0 is 0: its first sound is sample 1.
    table = [tone(i, rate) for i in range(rate)]  # one second holds whole cycles
    period = rate // 100
    # When the whole tone was heard, the device ran dry before the close
    # dropped it, and snd-aloop, which notices that only at its next timer
    # tick, has passed on up to a tick (at most a period) of what its buffer
    # held before.
    n = run_then_silence(rec, start, lambda i: table[(i + 1) % rate], played - 1, period)
    missing = played - (n + 1)
    held = (SSW_HELD + BUFFER_PERIODS + 1) * period
    if missing < 0 or missing > held or n < rate:
        fail('%d samples of the tone exact, of %d played' % (n + 1, played))
    if seconds is not None and n + 1 < seconds * rate - held:
        fail('%d samples of the tone exact: %.3f s of %g s asked for' % (n + 1, (n + 1) / rate, seconds))
    print('judge: speaker: the tone from its first sample, %d of %d played samples exact, then silence'
          % (n + 1, played))


def microphone(src_path, rec_path, recorded):
    src, rec = load(src_path), load(rec_path)
    start = first_sound(rec)
    if start is None:
        fail('the microphone recording is silent')
    raw, key = src.tobytes(), rec[start:start + 32].tobytes()
    hits, pos = [], raw.find(key)
    while pos >= 0:
        if pos % 2 == 0:
            hits.append(pos // 2)
        pos = raw.find(key, pos + 1)
    if len(hits) != 1:
        fail('the recording\'s first 32 samples are found %d times in the source' % len(hits))
    at = hits[0]
    n = run_then_silence(rec, start, lambda i: src[at + i] if at + i < len(src) else None)
    if start + n != len(rec):
        fail('the recording ends in silence after %d samples' % n)
    if len(rec) != recorded or start > LEAD_IN * RATE_NOISE // 100 or n < RATE_NOISE:
        fail('%d samples in the file, %d of them a piece of the source after %d of silence; %d recorded'
             % (len(rec), n, start, recorded))
    print('judge: microphone: %d of %d recorded samples an exact piece of the source from its sample %d'
          % (n, recorded, at))


def span(rec_path, rate, seconds, below, above):
    rec = load(rec_path)
    period = rate // 100
    if len(rec) % period != 0:
        fail('%d samples in the file: not a whole number of %d-sample periods' % (len(rec), period))
    got = len(rec) / rate
    if not seconds - below <= got <= seconds + above:
        fail('the file lasts %.3f s, expected %.3f s (%.3f s less to %.3f s more)' % (got, seconds, below, above))
    print('judge: span: %d periods, %.3f s (expected %.3f s, %.3f less to %.3f more)'
          % (len(rec) // period, got, seconds, below, above))


def main(argv):
    if len(argv) == 4 and argv[1] == 'noise':
        noise(argv[2], float(argv[3]))
    elif len(argv) in (5, 6) and argv[1] == 'speaker':
        speaker(argv[2], int(argv[3]), int(argv[4]), float(argv[5]) if len(argv) == 6 else None)
    elif len(argv) == 5 and argv[1] == 'microphone':
        microphone(argv[2], argv[3], int(argv[4]))
    elif len(argv) == 7 and argv[1] == 'span':
        span(argv[2], int(argv[3]), float(argv[4]), float(argv[5]), float(argv[6]))
    else:
        print(__doc__)
        sys.exit(2)


if __name__ == '__main__':
    main(sys.argv)
