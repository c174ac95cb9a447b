// Device; see device.hpp.
#include "device.hpp"

#include <cstring>

namespace uacemu {

// Members initialise in declaration order, so controls_ is built from the finished shape_ and not
// from the moved-from parameter. Construction carries on after a failure; the caller learns of it
// through error().
Device::Device(Shape shape, AudioConfig audio)
    : shape_(std::move(shape)), audio_(std::move(audio)), controls_(shape_) {
  out_.reserve(256 * 1024);
  const std::string ext = audio_.record == RecordKind::Wav ? ".wav" : ".raw";
  for (unsigned p = 0; p < shape_.pairs; ++p) {
    const std::string path = audio_.results_dir + "/speaker" + std::to_string(p) + ext;
    // Each pair lives on the heap so that its address stays put when pairs_ grows: the microphone
    // source bound below keeps a pointer to the pair's echo ring.
    auto pair = std::unique_ptr<Pair>(new Pair{
        PairAudio{Recorder(audio_.record, path, shape_.playback_channels, shape_.rates.front()),
                  EchoRing(shape_.playback_channels, shape_.capture_channels, 96000),
                  MicSource(audio_, shape_.capture_channels, p, nullptr), audio_.mic == MicKind::Echo},
        IsoEndpoint(Dir::Playback, frame_bytes(shape_, Dir::Playback), subframe_bytes(shape_)),
        IsoEndpoint(Dir::Capture, frame_bytes(shape_, Dir::Capture), subframe_bytes(shape_))});
    // The source reads the ring of the pair it lives in, so bind it in place.
    pair->audio.mic = MicSource(audio_, shape_.capture_channels, p, &pair->audio.echo);
    // The first failure is the one reported; later ones leave error_ as it is.
    if (!pair->audio.recorder.ok() && error_.empty()) error_ = "cannot create " + path;
    if (!pair->audio.mic.error().empty() && error_.empty()) error_ = pair->audio.mic.error();
    pairs_.push_back(std::move(pair));
  }
}

// The pair must be below shape_.pairs, as the index is not checked.
std::size_t Device::queued(const Stream& s) const {
  return s.dir == Dir::Playback ? pairs_[s.pair]->speaker.queued() : pairs_[s.pair]->microphone.queued();
}

// Appends the answer to out_, except for an isochronous URB that is queued: tick() answers that
// one when its last packet is served. A command that is neither an unlink nor a submit gets no
// reply.
void Device::handle(const usbip::Command& c, const std::uint8_t* payload) {
  if (c.command == usbip::kCmdUnlink) {
    bool found = false;
    // Once one queue has given up the URB, the || keeps the remaining queues from being searched.
    for (auto& p : pairs_)
      found = found || p->speaker.unlink(c.unlink_seqnum) || p->microphone.unlink(c.unlink_seqnum);
    usbip::Reply r;
    r.command = usbip::kRetUnlink;
    r.seqnum = c.seqnum;
    // Status 0 means no queue held the URB, for example because its last packet was already served
    // and its own reply written.
    r.status = found ? usbip::kStatusUnlinked : 0;
    if (found) ++counters_.unlinked;
    // The position is kept as an offset because resize may move the buffer; the pointer is taken
    // afterwards.
    const std::size_t at = out_.size();
    out_.resize(at + usbip::kHeaderSize);
    usbip::encode_reply(r, out_.data() + at);
    return;
  }
  if (c.command != usbip::kCmdSubmit) return;
  if (c.ep == 0) {
    control(c, payload);
    return;
  }
  // Builds the address form that stream_of_endpoint expects: endpoint 1 is 0x01 for OUT and 0x81
  // for IN.
  const auto address = static_cast<std::uint8_t>(c.ep | (c.direction == usbip::kDirIn ? 0x80 : 0));
  const auto s = stream_of_endpoint(shape_, address);
  // An address without a stream stalls; a full queue or a URB that submit() rejects reports no
  // space.
  if (!s) iso_error(c, payload, usbip::kStatusStall);
  else if (!pairs_[s->pair]->endpoint(s->dir).submit(c, payload)) iso_error(c, payload, usbip::kStatusNoSpace);
}

// A URB that cannot be queued is answered at once, with every packet
// failed, in the layout of a completed one: vhci_hcd reads as many packet
// descriptors as the reply announces.
void Device::iso_error(const usbip::Command& c, const std::uint8_t* payload, std::int32_t status) {
  const std::size_t np = c.iso_packets();
  usbip::Reply r;
  r.command = usbip::kRetSubmit;
  r.seqnum = c.seqnum;
  r.status = status;
  r.number_of_packets = c.number_of_packets;
  r.error_count = static_cast<std::int32_t>(np);
  const std::size_t at = out_.size();
  out_.resize(at + usbip::kHeaderSize + np * usbip::kIsoDescriptorSize);
  usbip::encode_reply(r, out_.data() + at);
  // An OUT payload carries its data before the packet descriptors, an IN payload starts with them.
  const std::uint8_t* desc = payload + (c.direction == usbip::kDirOut ? static_cast<std::size_t>(c.buffer_length) : 0);
  for (std::size_t i = 0; i < np; ++i) {
    // Each descriptor goes back with the offset and length the host gave; just the result fields
    // change.
    usbip::IsoPacket p = usbip::decode_iso(desc + i * usbip::kIsoDescriptorSize);
    p.actual_length = 0;
    p.status = status;
    usbip::encode_iso(p, out_.data() + at + usbip::kHeaderSize + i * usbip::kIsoDescriptorSize);
  }
}

void Device::control(const usbip::Command& c, const std::uint8_t* payload) {
  // Any request may change an alt setting or a rate, so the state of every stream is saved first
  // and compared afterwards. Both loops must visit pairs and directions in the same order, since
  // before is read back by position.
  std::vector<StreamState> before;
  for (unsigned p = 0; p < shape_.pairs; ++p)
    for (Dir d : {Dir::Playback, Dir::Capture}) before.push_back(state({p, d}));

  const bool out = c.direction == usbip::kDirOut;
  const std::size_t n = out && c.buffer_length > 0 ? static_cast<std::size_t>(c.buffer_length) : 0;
  ControlResult r = controls_.handle(c.setup, payload, n);
  // The host gets no more than it asked for: a 9-byte read of a longer descriptor returns its
  // first 9 bytes.
  if (!out && r.data.size() > static_cast<std::size_t>(std::max(c.buffer_length, 0)))
    r.data.resize(static_cast<std::size_t>(std::max(c.buffer_length, 0)));
  // The reply waits in out_ until the caller sends it, so the streams have switched before the
  // host sees the request complete.
  submit_reply(c, r.status, r.data);

  std::size_t i = 0;
  for (unsigned p = 0; p < shape_.pairs; ++p)
    for (Dir d : {Dir::Playback, Dir::Capture}) stream_changed({p, d}, before[i++]);
}

void Device::submit_reply(const usbip::Command& c, std::int32_t status, const std::vector<std::uint8_t>& data) {
  usbip::Reply r;
  r.command = usbip::kRetSubmit;
  r.seqnum = c.seqnum;
  r.status = status;
  const bool in = c.direction == usbip::kDirIn;
  // A successful OUT request counts as wholly taken; an IN request reports the bytes that follow
  // the header.
  if (status == 0) r.actual_length = in ? static_cast<std::int32_t>(data.size()) : c.buffer_length;
  r.number_of_packets = c.number_of_packets;
  const std::size_t at = out_.size();
  const std::size_t n = in && status == 0 ? data.size() : 0;
  out_.resize(at + usbip::kHeaderSize + n);
  usbip::encode_reply(r, out_.data() + at);
  if (n) std::memcpy(out_.data() + at + usbip::kHeaderSize, data.data(), n);
}

// A stream starts when its interface goes to alt 1, and starts again when
// its rate changes while streaming (snd-usb-audio sets the rate after
// selecting the alt setting).
void Device::stream_changed(const Stream& s, const StreamState& before) {
  const StreamState now = state(s);
  Pair& p = *pairs_[s.pair];
  // Selecting alt 1 again at an unchanged rate does not restart anything. A rate set during alt 0
  // has no effect here until alt 1 is selected, when the current rate is read.
  if (now.alt == 1 && (before.alt != 1 || before.rate != now.rate)) {
    p.endpoint(s.dir).set_rate(now.rate);
    if (s.dir == Dir::Playback) p.audio.recorder.start(now.rate);
    else p.audio.mic.start(now.rate);
  } else if (now.alt == 0 && before.alt == 1 && s.dir == Dir::Playback) {
    p.audio.recorder.flush();
  }
}

void Device::tick() {
  // Cutting the count to 32 bits is harmless, as serve_frame keeps just the low 11 bits.
  const auto frame = static_cast<std::uint32_t>(counters_.frames);
  for (auto& p : pairs_) {
    // The speaker goes first so that, with echo on, its samples are in the ring before the
    // microphone of the same frame is filled.
    if (p->speaker.serve_frame(frame, p->audio, out_)) ++counters_.packets_out;
    if (p->microphone.serve_frame(frame, p->audio, out_)) ++counters_.packets_in;
  }
  // Frames count even with nothing queued or no host attached; the main loop times its flushes by
  // this number.
  ++counters_.frames;
}

void Device::flush_recordings() {
  for (auto& p : pairs_) p->audio.recorder.flush();
}

// The fresh Controls do not pass through stream_changed, so recordings are flushed here. Counters
// and recorders carry on across connections.
void Device::reset() {
  for (auto& p : pairs_) {
    p->speaker.clear();
    p->microphone.clear();
    p->audio.recorder.flush();
  }
  controls_ = Controls(shape_);
  // Replies meant for the old connection must not reach the next one.
  out_.clear();
}

}  // namespace uacemu
