// Where the samples of one speaker/microphone pair go and come from.
// Recorder: everything the host plays to the speaker, to a raw S16LE or a
// WAV file.  MicSource: what the microphone delivers, a tone, a raw S16LE
// file (looped), an echo of the speaker, or silence.  Both are called from
// the 1 ms frame loop (iso_stream.cpp), so their per-packet work is a copy
// out of or into buffers prepared when a stream starts; the recorder's
// file writes happen in flush(), which the main loop calls every 100 ms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace uacemu {

enum class RecordKind { None, Raw, Wav };
enum class MicKind { Silence, Tone, File, Echo };

struct AudioConfig {
  RecordKind record = RecordKind::Wav;
  std::string results_dir = ".";
  MicKind mic = MicKind::Tone;
  double tone_hz = 1000;
  double tone_step_hz = 0;  // pair k plays tone_hz + k * tone_step_hz
  double tone_amplitude = 1.0;  // of full scale: 1.0 peaks at +/-32767
  std::string mic_file;  // raw S16LE, interleaved at the capture channel count
};

// Speaker samples, converted to the microphone's channel count, waiting to
// be echoed.  Capture channel c takes playback channel min(c, last).
class EchoRing {
 public:
  EchoRing(unsigned playback_channels, unsigned capture_channels, std::size_t capacity_frames);
  void clear();
  void push(const std::uint8_t* s16le, std::size_t frames);  // playback frames; oldest dropped when full
  std::size_t pop(std::uint8_t* s16le, std::size_t frames);  // capture frames; returns how many were there

 private:
  unsigned in_channels_, out_channels_;
  std::vector<std::int16_t> ring_;  // capture frames
  std::size_t capacity_, head_ = 0, count_ = 0;
};

class Recorder {
 public:
  Recorder() = default;
  // Creates (truncates) the file; a WAV header is written at once and kept
  // up to date at every flush, so the file is valid whenever it is read.
  Recorder(RecordKind kind, const std::string& path, unsigned channels, std::uint32_t rate);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  Recorder(Recorder&& o) noexcept;
  Recorder& operator=(Recorder&& o) noexcept;

  // A stream starts at `rate`.  The WAV header carries the rate of the
  // first stream that recorded anything.
  void start(std::uint32_t rate);
  void write(const std::uint8_t* data, std::size_t n);
  void flush();
  std::uint64_t bytes() const { return written_ + pending_.size(); }
  bool ok() const { return fd_ >= 0 || kind_ == RecordKind::None; }

 private:
  void write_header();
  RecordKind kind_ = RecordKind::None;
  int fd_ = -1;
  unsigned channels_ = 1;
  std::uint32_t rate_ = 48000;
  std::uint64_t written_ = 0;  // data bytes in the file
  std::vector<std::uint8_t> pending_;
};

class MicSource {
 public:
  MicSource(const AudioConfig& cfg, unsigned channels, unsigned pair, EchoRing* echo);
  // Empty if the source could not be prepared (e.g. an unreadable file).
  const std::string& error() const { return error_; }
  // A stream starts: the tone is built for `rate` and starts at phase 0,
  // the file starts from its beginning, the echo starts empty.
  void start(std::uint32_t rate);
  void fill(std::uint8_t* s16le, std::size_t frames);

 private:
  void loop_copy(std::uint8_t* dst, std::size_t bytes);
  MicKind kind_;
  unsigned channels_;
  double hz_, amplitude_;
  EchoRing* echo_;
  std::vector<std::uint8_t> loop_;  // tone cycles or file contents
  std::size_t pos_ = 0;
  std::string error_;
};

// One tone over a whole number of cycles: rate / gcd(rate, hz) frames,
// interleaved S16LE, every channel alike.  Frequency rounded to 1 Hz.
std::vector<std::uint8_t> tone_cycle(std::uint32_t rate, double hz, double amplitude, unsigned channels);

}  // namespace uacemu
