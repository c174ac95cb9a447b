// The window after a stall in which an xrun line counts as its result, and
// the xrun lines of a log matched to the stalls that explain them.
#include "stall_match.h"

#include <cstdlib>
#include <cstring>

namespace sysdrive {

namespace {

// Looks at the first `n` characters only; the caller keeps `n` within the string.
bool digits(const std::string &s, std::size_t n) {
    if (n == 0) {
        return false;
    }
    for (std::size_t k = 0; k < n; ++k) {
        if (s[k] < '0' || s[k] > '9') {
            return false;
        }
    }
    return true;
}

}  // namespace

// The digit check tells the two underruns apart: "1002000000 wait underrun" also ends in "
// underrun", but "1002000000 wait" is no number. `stamp_ns` may be null and is left alone for
// kNone.
Xrun xrun_kind(const std::string &line, uint64_t *stamp_ns) {
    static const struct {
        const char *suffix;
        Xrun kind;
    } kinds[] = {{" wait underrun", Xrun::kWaitUnderrun}, {" underrun", Xrun::kUnderrun}, {" overrun", Xrun::kOverrun}};
    for (const auto &k : kinds) {
        const std::size_t n = std::strlen(k.suffix);
        if (line.size() > n && line.compare(line.size() - n, n, k.suffix) == 0 && digits(line, line.size() - n)) {
            if (stamp_ns != nullptr) {
                *stamp_ns = std::strtoull(line.c_str(), nullptr, 10);
            }
            return k.kind;
        }
    }
    return Xrun::kNone;
}

// For a stall ending at 1000 ms, a line explained at once may be stamped 995 to 1020 ms, one after
// a failed write 1095 to 1130 ms. The result points into `stalls`, so that vector must outlive it
// unchanged.
const Stall *stall_explaining(uint64_t stamp_ns, bool after_write_failed, const std::vector<Stall> &stalls,
                              uint64_t least_ns) {
    const uint64_t after_least = after_write_failed ? 100000000ULL : 0;
    const uint64_t after_most = after_write_failed ? 130000000ULL : 20000000ULL;
    const Stall *cause = nullptr;
    for (const Stall &st : stalls) {
        // The probe's allowance is added to the stamp, not taken from the stall's end, so the
        // unsigned values cannot wrap below zero.
        const bool in_time = stamp_ns + kProbeBehindNs >= st.to_ns + after_least && stamp_ns <= st.to_ns + after_most;
        // A line before the probe's wake-up shows the guest ran by then.
        const uint64_t held_to = stamp_ns < st.to_ns ? stamp_ns : st.to_ns;
        // A stall from 1000 to 1082 ms with a line at 1079 ms counts as 79 ms, too short when 80
        // are asked. The last match in list order wins.
        if (in_time && held_to >= st.from_ns + least_ns) {
            cause = &st;
        }
    }
    return cause;
}

std::vector<XrunLine> explain_xruns(const std::vector<std::string> &lines, const std::vector<Stall> &stalls,
                                    uint64_t least_ns, uint64_t from_ns, uint64_t to_ns) {
    std::vector<XrunLine> found;
    for (const std::string &text : lines) {
        XrunLine x;
        x.kind = xrun_kind(text, &x.stamp_ns);
        // The window takes in from_ns but not to_ns, so adjoining windows never count a line
        // twice.
        if (x.kind == Xrun::kNone || x.stamp_ns < from_ns || x.stamp_ns >= to_ns) {
            continue;
        }
        x.text = text;
        x.cause = stall_explaining(x.stamp_ns, x.kind == Xrun::kUnderrun, stalls, least_ns);
        found.push_back(x);
    }
    return found;
}

std::vector<XrunStretch> xrun_stretches(const std::vector<XrunLine> &lines, const std::vector<Stall> &stalls) {
    std::vector<XrunStretch> stretches;
    for (const XrunLine &x : lines) {
        if (x.cause == nullptr) {
            continue;
        }
        // Grow the explaining stall, both ways, by every stall that begins
        // within the gap of the stretch's end or ends within it of its start.
        uint64_t from = x.cause->from_ns, to = x.cause->to_ns;
        // Repeats until a pass adds nothing, because a stall passed over earlier may touch the
        // stretch once it has grown. With a gap of 2 ms, 2531-2687 takes in 2688-2865, but a stall
        // from 2869 stays apart. Only a stall that widens the stretch counts as growth, so the
        // loop ends.
        for (bool grew = true; grew;) {
            grew = false;
            for (const Stall &st : stalls) {
                if (st.from_ns <= to + kChainGapNs && st.to_ns + kChainGapNs >= from &&
                    (st.from_ns < from || st.to_ns > to)) {
                    from = st.from_ns < from ? st.from_ns : from;
                    to = st.to_ns > to ? st.to_ns : to;
                    grew = true;
                }
            }
        }
        const bool capture = x.kind == Xrun::kOverrun;
        XrunStretch *same = nullptr;
        for (XrunStretch &s : stretches) {
            // Lines from one chain of stalls grow to the same start, so start and side identify
            // the stretch. Overruns at 1010 and 1015 ms after a stall from 900 to 1000 give one
            // stretch, 900 to 1015.
            same = s.from_ns == from && s.capture == capture ? &s : same;
        }
        const uint64_t end = x.stamp_ns > to ? x.stamp_ns : to;
        if (same == nullptr) {
            stretches.push_back(XrunStretch{capture, from, end});
        } else if (end > same->to_ns) {
            same->to_ns = end;
        }
    }
    return stretches;
}

}  // namespace sysdrive
