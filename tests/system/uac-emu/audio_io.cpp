// Recorder, MicSource and EchoRing; see audio_io.hpp.
#include "audio_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numeric>

// Moves interleaved 16-bit samples between byte buffers, files and memory. Recorded bytes collect
// in memory and reach the file on a flush, at an offset worked out from what is already written,
// so the WAV header at offset 0 can be rewritten without disturbing the data. Microphone packets
// are cut from a prepared loop, taken from the echo ring, or zeroed. A stream has to be started
// before a tone can be heard, because starting builds the tone for the rate; it also rewinds the
// loop and empties the ring.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "samples are copied as S16LE");

namespace uacemu {

// ---- EchoRing

EchoRing::EchoRing(unsigned playback_channels, unsigned capture_channels, std::size_t capacity_frames)
    : in_channels_(playback_channels),
      out_channels_(capture_channels),
      ring_(capacity_frames * capture_channels),
      capacity_(capacity_frames) {}

void EchoRing::clear() { head_ = count_ = 0; }

// In a full ring the write slot is the oldest frame, so it is overwritten and head_ steps past it:
// with capacity 4, head_ 1 and count_ 4, the slot is (1 + 4) % 4 = 1 and head_ becomes 2. The
// capacity and the playback channel count must both be at least 1.
void EchoRing::push(const std::uint8_t* s16le, std::size_t frames) {
  for (std::size_t f = 0; f < frames; ++f) {
    const std::size_t slot = (head_ + count_) % capacity_;
    for (unsigned c = 0; c < out_channels_; ++c) {
      const unsigned from = std::min(c, in_channels_ - 1);
      std::memcpy(&ring_[slot * out_channels_ + c], s16le + 2 * (f * in_channels_ + from), 2);
    }
    if (count_ < capacity_) ++count_;
    else head_ = (head_ + 1) % capacity_;
  }
}

std::size_t EchoRing::pop(std::uint8_t* s16le, std::size_t frames) {
  const std::size_t n = std::min(frames, count_);
  for (std::size_t f = 0; f < n; ++f) {
    std::memcpy(s16le + 2 * f * out_channels_, &ring_[head_ * out_channels_], 2 * out_channels_);
    head_ = (head_ + 1) % capacity_;
  }
  count_ -= n;
  // A shortfall becomes silence, so the caller's whole buffer is defined: asking for 48 frames
  // when 40 are waiting zeroes the last 8.
  std::memset(s16le + 2 * n * out_channels_, 0, 2 * (frames - n) * out_channels_);
  return n;
}

// ---- Recorder

Recorder::Recorder(RecordKind kind, const std::string& path, unsigned channels, std::uint32_t rate)
    : kind_(kind), channels_(channels), rate_(rate) {
  if (kind_ == RecordKind::None) return;
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pending_.reserve(64 * 1024);
  if (fd_ >= 0 && kind_ == RecordKind::Wav) write_header();
}

Recorder::~Recorder() {
  flush();
  if (fd_ >= 0) ::close(fd_);
}

Recorder::Recorder(Recorder&& o) noexcept { *this = std::move(o); }

Recorder& Recorder::operator=(Recorder&& o) noexcept {
  if (this != &o) {
    // The old file must receive its pending bytes before its descriptor and counters are replaced
    // below.
    if (fd_ >= 0) { flush(); ::close(fd_); }
    kind_ = o.kind_; fd_ = o.fd_; channels_ = o.channels_; rate_ = o.rate_;
    written_ = o.written_; pending_ = std::move(o.pending_);
    // Ownership of the descriptor has moved; with -1 here the source's destructor neither flushes
    // nor closes it.
    o.fd_ = -1; o.kind_ = RecordKind::None;
  }
  return *this;
}

void Recorder::start(std::uint32_t rate) {
  // bytes() includes pending data, so once a sample has been queued the rate stays fixed, even
  // before the first flush.
  if (bytes() == 0 && rate != rate_) {
    rate_ = rate;
    if (fd_ >= 0 && kind_ == RecordKind::Wav) write_header();
  }
}

void Recorder::write(const std::uint8_t* data, std::size_t n) {
  if (fd_ < 0) return;
  pending_.insert(pending_.end(), data, data + n);
}

// The result of a failed write is not retried: the recording is then short,
// which the test comparing it will report.
void Recorder::flush() {
  if (fd_ < 0 || pending_.empty()) return;
  std::size_t done = 0;
  while (done < pending_.size()) {
    // Data starts after the 44-byte header in a WAV file and at 0 in a raw one. The explicit
    // offset is what lets write_header() write at 0 between flushes.
    const auto at = static_cast<off_t>((kind_ == RecordKind::Wav ? 44 : 0) + written_ + done);
    const ssize_t w = ::pwrite(fd_, pending_.data() + done, pending_.size() - done, at);
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
  }
  // Only bytes that reached the file are counted, so the size in the header matches the data even
  // after a short write.
  written_ += done;
  pending_.clear();
  if (kind_ == RecordKind::Wav) write_header();
}

void Recorder::write_header() {
  auto le32 = [](std::uint8_t* p, std::uint32_t v) { for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i)); };
  auto le16 = [](std::uint8_t* p, unsigned v) { p[0] = static_cast<std::uint8_t>(v); p[1] = static_cast<std::uint8_t>(v >> 8); };
  std::uint8_t h[44];
  // The size fields have 32 bits; the cap keeps 36 + data from wrapping when the recording grows
  // past them.
  const auto data = static_cast<std::uint32_t>(std::min<std::uint64_t>(written_, 0xffffffffu - 36));
  std::memcpy(h, "RIFF", 4); le32(h + 4, 36 + data); std::memcpy(h + 8, "WAVEfmt ", 8);
  le32(h + 16, 16); le16(h + 20, 1); le16(h + 22, channels_); le32(h + 24, rate_);
  // Byte rate, then frame size: 48000 Hz stereo gives 192000 and 4.
  le32(h + 28, rate_ * 2 * channels_); le16(h + 32, 2 * channels_); le16(h + 34, 16);
  std::memcpy(h + 36, "data", 4); le32(h + 40, data);
  // A short header write shows as a broken file to whoever reads it.
  [[maybe_unused]] const ssize_t w = ::pwrite(fd_, h, sizeof h, 0);
}

// ---- MicSource

std::vector<std::uint8_t> tone_cycle(std::uint32_t rate, double hz, double amplitude, unsigned channels) {
  const auto f = static_cast<std::uint32_t>(std::lround(std::clamp(hz, 1.0, rate / 2.0)));
  // The shortest loop that ends on a whole cycle, so it repeats without a click: 1000 Hz at 48000
  // takes 48 frames, at 44100 it takes 441 frames holding 10 cycles.
  const std::uint32_t frames = rate / std::gcd(rate, f);
  const double peak = 32767.0 * std::clamp(amplitude, 0.0, 1.0);
  const double pi = std::acos(-1.0);
  std::vector<std::uint8_t> out(std::size_t{frames} * channels * 2);
  for (std::uint32_t n = 0; n < frames; ++n) {
    // n * f kept integral modulo rate so the phase is exact over long cycles.
    const double phase = 2 * pi * static_cast<double>((std::uint64_t{n} * f) % rate) / rate;
    const auto v = static_cast<std::int16_t>(std::lround(peak * std::sin(phase)));
    for (unsigned c = 0; c < channels; ++c) std::memcpy(&out[(std::size_t{n} * channels + c) * 2], &v, 2);
  }
  return out;
}

MicSource::MicSource(const AudioConfig& cfg, unsigned channels, unsigned pair, EchoRing* echo)
    : kind_(cfg.mic),
      channels_(channels),
      hz_(cfg.tone_hz + pair * cfg.tone_step_hz),
      amplitude_(cfg.tone_amplitude),
      echo_(echo) {
  if (kind_ == MicKind::File) {
    std::ifstream in(cfg.mic_file, std::ios::binary | std::ios::ate);
    // The file is opened at its end, so the position is its size; -1 marks a file that did not
    // open.
    const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
    // One read takes a std::streamsize, 32 bits on a 32-bit target.
    const auto count = static_cast<std::streamsize>(size);
    const bool fits = size >= 0 && count == size;
    if (fits) {
      loop_.resize(static_cast<std::size_t>(count));
      in.seekg(0);
      in.read(reinterpret_cast<char*>(loop_.data()), count);
    }
    if (!fits || !in) error_ = "cannot read " + cfg.mic_file;
    // Drops a trailing partial frame, which would shift the channels on each pass of the loop: 10
    // bytes of stereo become 8.
    loop_.resize(loop_.size() - loop_.size() % (2 * channels_));
    if (error_.empty() && loop_.empty()) error_ = cfg.mic_file + " holds no whole frame";
  }
}

void MicSource::start(std::uint32_t rate) {
  pos_ = 0;
  if (kind_ == MicKind::Tone) loop_ = tone_cycle(rate, hz_, amplitude_, channels_);
  if (kind_ == MicKind::Echo && echo_) echo_->clear();
}

// Copies in pieces, wrapping at the loop's end: with a 192-byte loop at pos_ 180, a request for 20
// bytes takes 12, then 8 from the start. loop_ must not be empty, which fill() checks first.
void MicSource::loop_copy(std::uint8_t* dst, std::size_t bytes) {
  while (bytes > 0) {
    const std::size_t n = std::min(bytes, loop_.size() - pos_);
    std::memcpy(dst, loop_.data() + pos_, n);
    dst += n;
    bytes -= n;
    pos_ = (pos_ + n) % loop_.size();
  }
}

void MicSource::fill(std::uint8_t* s16le, std::size_t frames) {
  const std::size_t bytes = frames * 2 * channels_;
  switch (kind_) {
    case MicKind::Tone:
    case MicKind::File:
      // An empty loop, as before the first start() of a tone, falls through to the silence below.
      if (!loop_.empty()) { loop_copy(s16le, bytes); return; }
      break;
    case MicKind::Echo:
      if (echo_) { echo_->pop(s16le, frames); return; }
      break;
    case MicKind::Silence: break;
  }
  std::memset(s16le, 0, bytes);
}

}  // namespace uacemu
