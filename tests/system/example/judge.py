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
  ... --excuse FROM TO                 (after any of the last three, as often
                                       as needed) the stream may be broken
                                       from FROM to TO seconds after it began:
                                       the stretch from a stall of the guest's
                                       CPUs to the last xrun line it explains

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
its own clock from connect to close.

A recording that fails only because its exact run ends inside an excused
stretch (give or take BREAK_SLACK) is excused: it proves too little, since
the machine running the guest held the pumps back there; after the break
it is not judged.  Of the microphone's file, an excused stretch may also
take its length and two periods more (the period in the pump's hands, the
restart) off the span.  Any other fault fails as before.  Exit 0 when the
recording passes, 77 when it is excused, 1 with the reason when it fails.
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
EXCUSED = 77          # the exit status of a recording excused by a stall
# How far a break may lie outside an excused stretch.  The recording's time
# is counted from the stream's start as the script saw it (at most a few
# tens of milliseconds after connect), and a sample reaches the device's
# other end up to the 80 ms buffer and the pump's start-up fill later.
BREAK_SLACK = 0.25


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
    """Length of the run from rec[start] matching expected_at(0, 1, ...),
    and why it fails: None when only silence follows it, or, when the run
    is `whole` samples long, up to `tail` samples of any sound and then
    silence."""
    n = 0
    while start + n < len(rec) and rec[start + n] == expected_at(n):
        n += 1
    rest = rec[start + n:]
    if n == whole:
        rest = rest[tail:]
    if not any(rest):
        return n, None
    j = next(i for i, v in enumerate(rest) if v != 0)
    return n, ('the run breaks after %d samples: sample %d is %d, expected %d'
               % (n, start + n, rec[start + n], expected_at(n)) +
               ('' if j == 0 else ' (%d samples of silence, then sound again)' % j))


def fail_or_excuse(what, why, broken_at, excuses):
    """Fails for `why`, unless the exact run ended `broken_at` seconds into
    the stream within an excused stretch; then exits EXCUSED."""
    for lo, hi in excuses:
        if lo - BREAK_SLACK <= broken_at <= hi + BREAK_SLACK:
            print('judge: %s: EXCUSED: %s; broken %.3f s into the stream, in the stretch from %.3f to %.3f s that a '
                  'stall of the guest\'s CPUs explains: not judged from there' % (what, why, broken_at, lo, hi))
            sys.exit(EXCUSED)
    if excuses:
        why += '; broken %.3f s into the stream, outside the stretches stalls explain (%s)' % (
            broken_at, ', '.join('%.3f to %.3f s' % e for e in excuses))
    fail(why)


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


def speaker(rec_path, rate, played, seconds=None, excuses=()):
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
    n, why = run_then_silence(rec, start, lambda i: table[(i + 1) % rate], played - 1, period)
    missing = played - (n + 1)
    held = (SSW_HELD + BUFFER_PERIODS + 1) * period
    if missing < 0:
        fail('%d samples of the tone exact, of %d played' % (n + 1, played))
    if why is None and (missing > held or n < rate):
        why = '%d samples of the tone exact, of %d played' % (n + 1, played)
    if why is None and seconds is not None and n + 1 < seconds * rate - held:
        why = '%d samples of the tone exact: %.3f s of %g s asked for' % (n + 1, (n + 1) / rate, seconds)
    if why is not None:
        # The tone's sample k went into SSW k samples after the stream began.
        fail_or_excuse('speaker', why, (n + 1) / rate, excuses)
    print('judge: speaker: the tone from its first sample, %d of %d played samples exact, then silence'
          % (n + 1, played))


def microphone(src_path, rec_path, recorded, excuses=()):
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
    n, why = run_then_silence(rec, start, lambda i: src[at + i] if at + i < len(src) else None)
    if len(rec) != recorded or start > LEAD_IN * RATE_NOISE // 100:
        fail('%d samples in the file, %d of them a piece of the source after %d of silence; %d recorded'
             % (len(rec), n, start, recorded))
    if why is None and start + n != len(rec):
        why = 'the recording ends in silence after %d samples' % n
    if why is None and n < RATE_NOISE:
        why = '%d samples in the file, %d of them a piece of the source after %d of silence' % (len(rec), n, start)
    if why is not None:
        # The file's sample k is what the device took k samples after the
        # stream began.
        fail_or_excuse('microphone', why, (start + n) / RATE_NOISE, excuses)
    print('judge: microphone: %d of %d recorded samples an exact piece of the source from its sample %d'
          % (n, recorded, at))


def span(rec_path, rate, seconds, below, above, excuses=()):
    rec = load(rec_path)
    period = rate // 100
    if len(rec) % period != 0:
        fail('%d samples in the file: not a whole number of %d-sample periods' % (len(rec), period))
    got = len(rec) / rate
    if not seconds - below <= got <= seconds + above:
        why = 'the file lasts %.3f s, expected %.3f s (%.3f s less to %.3f s more)' % (got, seconds, below, above)
        # An overrun drops what the device had captured since the pump's
        # last read, and nothing is captured until the pump restarts it.
        lost = sum(hi - lo + 2 * period / rate for lo, hi in excuses)
        if excuses and seconds - below - lost <= got < seconds - below:
            print('judge: span: EXCUSED: %s; up to %.3f s of it lost in the stretches that stalls of the guest\'s '
                  'CPUs explain (%s)' % (why, lost, ', '.join('%.3f to %.3f s' % e for e in excuses)))
            sys.exit(EXCUSED)
        fail(why)
    print('judge: span: %d periods, %.3f s (expected %.3f s, %.3f less to %.3f more)'
          % (len(rec) // period, got, seconds, below, above))


def main(argv):
    argv, excuses = list(argv), []
    while len(argv) >= 3 and argv[-3] == '--excuse':
        excuses.insert(0, (float(argv[-2]), float(argv[-1])))
        del argv[-3:]
    if len(argv) == 4 and argv[1] == 'noise' and not excuses:
        noise(argv[2], float(argv[3]))
    elif len(argv) in (5, 6) and argv[1] == 'speaker':
        speaker(argv[2], int(argv[3]), int(argv[4]), float(argv[5]) if len(argv) == 6 else None, excuses)
    elif len(argv) == 5 and argv[1] == 'microphone':
        microphone(argv[2], argv[3], int(argv[4]), excuses)
    elif len(argv) == 7 and argv[1] == 'span':
        span(argv[2], int(argv[3]), float(argv[4]), float(argv[5]), float(argv[6]), excuses)
    else:
        print(__doc__)
        sys.exit(2)


if __name__ == '__main__':
    main(sys.argv)
