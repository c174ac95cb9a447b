// The descriptors parsed back the way a host reads them: the walk must
// cover wTotalLength exactly, and what it finds (interfaces, alt settings,
// endpoints, formats, the terminal graph) must be the shape asked for.
#include "descriptors.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace uacemu {
namespace {

// Reads descriptors back as a host would and compares the result with the Shape they were built
// from. parse walks a configuration descriptor by its length bytes and sorts what it meets into a
// Parsed: units by id, and streaming interfaces by number and alt setting. The parameterized test
// turns each ShapeCase into a Shape, checks the totals, then follows every stream from its
// interface through the linked terminal to the speaker or microphone. The remaining tests cover
// the device and string descriptors and the limits check_shape sets. Multi-byte fields are
// little-endian, which le16 decodes.
unsigned le16(const std::vector<std::uint8_t>& d, std::size_t at) { return d[at] | static_cast<unsigned>(d[at + 1] << 8); }

// A node of the audio graph, stored under its id in Parsed::units. parse fills it by position, so
// the field order matters.
struct Terminal {
  std::uint8_t subtype;  // 2 input terminal, 3 output terminal, 6 feature unit
  unsigned type = 0;     // terminals: wTerminalType
  unsigned channels = 0; // input terminals
  // Id of the unit that feeds this one; links therefore point upstream only. Input terminals have
  // no source and keep 0.
  std::uint8_t source = 0;
  unsigned config = 0;   // input terminals: wChannelConfig
};

struct AltSetting {
  unsigned endpoints = 0;
  std::uint8_t link = 0;
  unsigned channels = 0, subframe = 0, bits = 0;
  std::vector<std::uint32_t> rates;
  std::uint8_t address = 0, attributes = 0, interval = 0;
  unsigned max_packet = 0;
  bool cs_endpoint_freq_control = false;
};

struct Parsed {
  unsigned total_length = 0, num_interfaces = 0;
  std::vector<unsigned> collection;  // baInterfaceNr of the AC header
  // ac_total is the length the header claims, ac_measured the sum of the descriptors actually
  // walked; the two must agree.
  unsigned ac_total = 0, ac_measured = 0;
  std::map<std::uint8_t, Terminal> units;
  std::map<unsigned, std::map<unsigned, AltSetting>> streaming;  // interface -> alt -> what it holds
};

// Uses EXPECT and ADD_FAILURE rather than ASSERT, which needs a function returning void.
Parsed parse(const std::vector<std::uint8_t>& d) {
  Parsed p;
  EXPECT_EQ(d.at(1), 2);
  p.total_length = le16(d, 2);
  p.num_interfaces = d.at(4);
  // Class-specific and endpoint descriptors do not name their interface; they belong to the last
  // interface descriptor before them, so these three carry that context along.
  int iface = -1, alt = -1, subclass = 0;
  std::size_t at = 0;
  while (at < d.size()) {
    const std::uint8_t len = d[at], type = d.at(at + 1);
    EXPECT_GE(len, 2) << "at " << at;
    // A length of 0 would keep the loop in place forever, and one past the end would lead to reads
    // outside the vector.
    if (len < 2 || at + len > d.size()) { ADD_FAILURE() << "descriptor runs past the end at " << at; break; }
    if (type == 4) {
      iface = d[at + 2];
      alt = d[at + 3];
      subclass = d[at + 6];
      EXPECT_EQ(d[at + 5], 1) << "audio class";
      // Indexing the maps creates the entry, so alt 0 is recorded although it has no endpoint.
      if (subclass == 2) p.streaming[static_cast<unsigned>(iface)][static_cast<unsigned>(alt)].endpoints = d[at + 4];
    } else if (type == 0x24 && subclass == 1) {
      // Type 0x24 means one thing under the control subclass and another under streaming, hence
      // the test on subclass. The header counts itself in its total, so its own length is added
      // too.
      p.ac_measured += len;
      const std::uint8_t sub = d[at + 2];
      if (sub == 1) {
        p.ac_total = le16(d, at + 5);
        // The count of streaming interfaces is at offset 7, and their numbers follow it.
        for (unsigned i = 0; i < d[at + 7]; ++i) p.collection.push_back(d[at + 8 + i]);
      } else if (sub == 2) {
        p.units[d[at + 3]] = {sub, le16(d, at + 4), d[at + 7], 0, le16(d, at + 8)};
      } else if (sub == 3) {
        p.units[d[at + 3]] = {sub, le16(d, at + 4), 0, d[at + 7]};
      } else if (sub == 6) {
        // A feature unit has its source id at offset 4, while an output terminal has it at offset
        // 7.
        p.units[d[at + 3]] = {sub, 0, 0, d[at + 4]};
      }
    } else if (type == 0x24 && subclass == 2) {
      AltSetting& a = p.streaming[static_cast<unsigned>(iface)][static_cast<unsigned>(alt)];
      // Subtype 1 names the terminal this interface is wired to; subtype 2 describes the sample
      // format.
      if (d[at + 2] == 1) a.link = d[at + 3];
      if (d[at + 2] == 2) {
        a.channels = d[at + 4];
        a.subframe = d[at + 5];
        a.bits = d[at + 6];
        // Rates are three bytes each from offset 8, so the second one starts at offset 11.
        for (unsigned i = 0; i < d[at + 7]; ++i)
          a.rates.push_back(static_cast<std::uint32_t>(d[at + 8 + 3 * i] | (d[at + 9 + 3 * i] << 8) | (d[at + 10 + 3 * i] << 16)));
      }
    } else if (type == 5) {
      AltSetting& a = p.streaming[static_cast<unsigned>(iface)][static_cast<unsigned>(alt)];
      EXPECT_EQ(len, 9) << "audio endpoints have bRefresh and bSynchAddress";
      a.address = d[at + 2];
      a.attributes = d[at + 3];
      a.max_packet = le16(d, at + 4);
      a.interval = d[at + 6];
    } else if (type == 0x25) {
      // Bit 0 says the endpoint accepts the sampling frequency control, the request a host uses to
      // choose a rate.
      p.streaming[static_cast<unsigned>(iface)][static_cast<unsigned>(alt)].cs_endpoint_freq_control = d[at + 3] & 1;
    }
    at += len;
  }
  // Lengths that add up put the walk exactly on the end; after the early break this fails as well.
  EXPECT_EQ(at, d.size());
  return p;
}

// The rows are filled by position. The defaults at the end let a row leave out the speaker,
// microphone and bits.
struct ShapeCase {
  const char* name;
  unsigned pairs, play, cap;
  std::vector<std::uint32_t> rates;
  bool mixer;
  bool speaker = true, microphone = true;
  unsigned bits = 16;
  // Test listings name the case instead of dumping its bytes.
  friend std::ostream& operator<<(std::ostream& os, const ShapeCase& c) { return os << c.name; }
};

class ConfigurationDescriptor : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(ConfigurationDescriptor, ParsesBackToTheShape) {
  const ShapeCase& c = GetParam();
  Shape s;
  s.pairs = c.pairs;
  s.playback_channels = c.play;
  s.capture_channels = c.cap;
  s.rates = c.rates;
  s.mixer = c.mixer;
  s.speaker = c.speaker;
  s.microphone = c.microphone;
  s.bits = c.bits;
  // Stops here on a bad row, so that what follows describes only shapes the checker accepts.
  ASSERT_EQ(check_shape(s), "");
  const auto d = configuration_descriptor(s);
  const Parsed p = parse(d);
  std::vector<Dir> dirs;
  if (c.speaker) dirs.push_back(Dir::Playback);
  if (c.microphone) dirs.push_back(Dir::Capture);
  // One streaming interface per pair and direction: four pairs with both directions make 8, and
  // the control interface brings the total to 9.
  const auto n_streaming = static_cast<unsigned>(c.pairs * dirs.size());

  EXPECT_EQ(p.total_length, d.size());
  EXPECT_EQ(p.num_interfaces, 1 + n_streaming);
  EXPECT_EQ(p.ac_total, p.ac_measured) << "AC header wTotalLength";
  std::vector<unsigned> all;
  // Starts at 1 because interface 0 is the control interface.
  for (unsigned i = 1; i <= n_streaming; ++i) all.push_back(i);
  EXPECT_EQ(p.collection, all) << "interfaces numbered without gaps";
  EXPECT_EQ(p.streaming.size(), n_streaming);
  unsigned speakers = 0, microphones = 0;
  for (const auto& [id, u] : p.units) {
    // A speaker is an output terminal and a microphone an input terminal. The USB ends have type
    // 0x0101 and are counted as neither.
    speakers += u.subtype == 3 && u.type == 0x0301 ? 1 : 0;
    microphones += u.subtype == 2 && u.type == 0x0201 ? 1 : 0;
  }
  EXPECT_EQ(speakers, c.speaker ? c.pairs : 0u);
  EXPECT_EQ(microphones, c.microphone ? c.pairs : 0u);

  // Every unit's source exists; feature units only when asked for.
  unsigned features = 0;
  for (const auto& [id, u] : p.units) {
    if (u.subtype == 6) ++features;
    // Input terminals are where a path begins, so only the other units need a source that exists.
    if (u.subtype != 2) {
      EXPECT_TRUE(p.units.count(u.source)) << "unit " << int(id) << " source " << int(u.source);
    }
  }
  EXPECT_EQ(features, c.mixer ? n_streaming : 0u) << "one feature unit per path";

  // The address includes the direction bit, so 0x01 and 0x81 count as two different endpoints.
  std::set<std::uint8_t> addresses;
  for (unsigned pair = 0; pair < c.pairs; ++pair) {
    for (Dir dir : dirs) {
      const Stream st{pair, dir};
      const unsigned ifnum = streaming_interface(s, st);
      SCOPED_TRACE("interface " + std::to_string(ifnum));
      // Guards the at() below, which would throw on a missing interface.
      ASSERT_TRUE(p.streaming.count(ifnum));
      const auto& alts = p.streaming.at(ifnum);
      ASSERT_EQ(alts.size(), 2u);
      EXPECT_EQ(alts.at(0).endpoints, 0u) << "alt 0 is zero-bandwidth";
      const AltSetting& a = alts.at(1);
      EXPECT_EQ(a.endpoints, 1u);
      const unsigned nch = dir == Dir::Playback ? c.play : c.cap;
      EXPECT_EQ(a.channels, nch);
      EXPECT_EQ(a.subframe, c.bits / 8);
      EXPECT_EQ(a.bits, c.bits);
      EXPECT_EQ(a.rates, c.rates);
      EXPECT_EQ(a.attributes & 0x03, 0x01) << "isochronous";
      EXPECT_EQ(a.interval, 1);
      EXPECT_TRUE(a.cs_endpoint_freq_control);
      EXPECT_EQ(bool(a.address & 0x80), dir == Dir::Capture);
      EXPECT_TRUE(addresses.insert(a.address).second) << "endpoint addresses are unique";
      std::uint32_t top = 0;
      for (auto r : c.rates) top = std::max(top, r);
      // Frames per millisecond are rounded up: 44100 Hz gives 45, so two 16-bit channels need at
      // least 180 bytes. A larger packet is allowed, up to the limit checked next.
      EXPECT_GE(a.max_packet, (top + 999) / 1000 * nch * (c.bits / 8));
      EXPECT_LE(a.max_packet, 1023u) << "full-speed isochronous limit";
      // Both lookups must invert the numbering used to build the descriptor, or a request would
      // reach the wrong stream.
      EXPECT_EQ(stream_of_endpoint(s, a.address), st);
      EXPECT_EQ(stream_of_interface(s, ifnum), st);

      // The terminal the interface links to is the USB end of its path.
      ASSERT_TRUE(p.units.count(a.link));
      const Terminal& t = p.units.at(a.link);
      // Seen from inside the device, playback enters from USB through an input terminal and
      // capture leaves through an output terminal.
      EXPECT_EQ(t.subtype, dir == Dir::Playback ? 2 : 3);
      EXPECT_EQ(t.type, 0x0101u);
      // Walk the path to the other end: speaker, or from the microphone.
      if (dir == Dir::Playback) {
        EXPECT_EQ(t.channels, nch);
        // One bit per channel from bit 0 up: 2 channels give 3 and 8 give 255. Mono claims no
        // position.
        EXPECT_EQ(t.config, nch == 1 ? 0u : (1u << nch) - 1) << "one spatial position per channel";
        bool reached_speaker = false;
        // Links point upstream, so the playback path cannot be followed from its USB end. Each
        // speaker is traced back through its feature units instead, and one of them has to arrive
        // at the terminal this interface links to.
        for (const auto& [id, u] : p.units) {
          if (u.subtype != 3 || u.type != 0x0301) continue;
          std::uint8_t at = u.source;
          while (p.units.count(at) && p.units.at(at).subtype == 6) at = p.units.at(at).source;
          reached_speaker = reached_speaker || at == a.link;
        }
        EXPECT_TRUE(reached_speaker);
      } else {
        // Capture can be walked directly, since its USB end is the output terminal and its source
        // leads towards the microphone.
        std::uint8_t at = t.source;
        if (c.mixer) {
          // With a mixer the first unit upstream is the feature unit, which must map back to this
          // same stream.
          EXPECT_EQ(stream_of_feature_unit(s, at), st);
          at = p.units.at(at).source;
        }
        ASSERT_TRUE(p.units.count(at));
        EXPECT_EQ(p.units.at(at).type, 0x0201u) << "microphone";
        EXPECT_EQ(p.units.at(at).channels, nch);
      }
    }
  }
}

// The row name becomes part of the test name, so it has to be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ConfigurationDescriptor,
    ::testing::Values(ShapeCase{"mono16k", 1, 1, 1, {16000}, true},
                      ShapeCase{"speakerphone48k", 1, 2, 1, {48000}, true},
                      ShapeCase{"bothRates", 1, 2, 2, {16000, 48000}, true},
                      ShapeCase{"fourPairs", 4, 1, 1, {16000, 48000}, true},
                      ShapeCase{"noMixer", 2, 2, 1, {44100}, false},
                      ShapeCase{"speakerOnly", 2, 2, 1, {48000}, true, true, false},
                      ShapeCase{"microphoneOnly", 2, 1, 2, {48000}, true, false, true},
                      ShapeCase{"only44100", 1, 2, 1, {44100}, true},
                      ShapeCase{"only24bit", 1, 2, 1, {48000}, true, true, true, 24},
                      ShapeCase{"eightChannelSpeaker", 1, 8, 1, {48000}, true}),
    [](const auto& i) { return std::string(i.param.name); });

// Skips the two bytes of length and type. Code units outside ASCII come out as '#', so this suits
// ASCII strings only.
std::string decode_utf16(const std::vector<std::uint8_t>& d) {
  std::string s;
  for (std::size_t i = 2; i + 1 < d.size(); i += 2) {
    const auto u = static_cast<unsigned>(d[i] | (d[i + 1] << 8));
    s += u < 0x80 ? static_cast<char>(u) : '#';
  }
  return s;
}

TEST(DeviceDescriptor, NamesItsStringsAndTheyReadBack) {
  Shape s;
  s.manufacturer = "Acme";
  s.product = "Jabra SPEAK 510";
  s.vendor_id = 0x1234;
  s.product_id = 0xabcd;
  const auto d = device_descriptor(s);
  ASSERT_EQ(d.size(), 18u);
  EXPECT_EQ(d[0], 18);
  EXPECT_EQ(d[1], 1);
  EXPECT_EQ(le16(d, 2), 0x0200u);
  EXPECT_EQ(d[7], 64) << "bMaxPacketSize0";
  EXPECT_EQ(le16(d, 8), 0x1234u);
  EXPECT_EQ(le16(d, 10), 0xabcdu);
  EXPECT_EQ(d[17], 1) << "one configuration";
  // Bytes 14 to 16 of the device descriptor are string indexes, looked up here as a host would do
  // it.
  const auto manufacturer = string_descriptor(s, d[14]);
  const auto product = string_descriptor(s, d[15]);
  const auto serial = string_descriptor(s, d[16]);
  // Ends the test before the dereferences below if one of the strings is absent.
  ASSERT_TRUE(manufacturer && product && serial);
  EXPECT_EQ(decode_utf16(*manufacturer), "Acme");
  EXPECT_EQ(decode_utf16(*product), "Jabra SPEAK 510");
  EXPECT_EQ((*product)[0], product->size());
  EXPECT_EQ(decode_utf16(*serial), s.serial);

  const auto langs = string_descriptor(s, 0);
  ASSERT_TRUE(langs);
  // String 0 is not text but the list of language ids, here the single entry 0x0409.
  EXPECT_EQ(*langs, (std::vector<std::uint8_t>{4, 3, 0x09, 0x04}));
  EXPECT_FALSE(string_descriptor(s, 4));

  s.serial.clear();
  // Index 0 in this field means that the device has no such string.
  EXPECT_EQ(device_descriptor(s)[16], 0) << "no serial string index without a serial";
}

TEST(DeviceDescriptor, StringsAreUtf16FromUtf8) {
  Shape s;
  s.product = "Caf\xc3\xa9 \xe2\x82\xac";  // "Café €"
  const auto d = string_descriptor(s, kStringProduct);
  ASSERT_TRUE(d);
  // Six code units of two bytes and the 2-byte header make 14. The euro sign, U+20AC, is stored
  // low byte first as ac 20.
  EXPECT_EQ(*d, (std::vector<std::uint8_t>{14, 3, 'C', 0, 'a', 0, 'f', 0, 0xe9, 0, ' ', 0, 0xac, 0x20}));
}

TEST(CheckShape, RejectsWhatCannotBeDescribed) {
  struct Case {
    const char* what;
    // Each lambda captures nothing, so it converts to a plain function pointer. It alters a
    // default Shape just enough for one reason to refuse it.
    void (*spoil)(Shape&);
  };
  const Case cases[] = {
      {"no pairs", [](Shape& s) { s.pairs = 0; }},
      {"eight pairs", [](Shape& s) { s.pairs = 8; }},
      {"nine channels", [](Shape& s) { s.capture_channels = 9; }},
      {"no streams", [](Shape& s) { s.speaker = s.microphone = false; }},
      {"20-bit samples", [](Shape& s) { s.bits = 20; }},
      {"packet over 1023 bytes", [](Shape& s) { s.playback_channels = 8; s.bits = 24; }},
      {"127 characters", [](Shape& s) { s.product.assign(127, 'x'); }},
      {"no rates", [](Shape& s) { s.rates.clear(); }},
      {"rate too low", [](Shape& s) { s.rates = {7999}; }},
      {"rate too high", [](Shape& s) { s.rates = {96001}; }},
      {"empty product", [](Shape& s) { s.product.clear(); }},
  };
  // The unaltered default has to pass, or the rejections below would prove nothing.
  EXPECT_EQ(check_shape(Shape{}), "");
  Shape wide;  // 126 characters of two UTF-8 bytes each: 252 bytes, yet it fits
  wide.product.clear();
  // The limit counts UTF-16 units, not UTF-8 bytes: 2 + 126 * 2 = 254, while 127 characters would
  // need 256, more than the one-byte length can hold.
  for (int i = 0; i < 126; ++i) wide.product += "\xc3\xa9";
  EXPECT_EQ(check_shape(wide), "");
  EXPECT_EQ(string_descriptor(wide, kStringProduct)->at(0), 254) << "the longest string descriptor";
  for (const Case& c : cases) {
    // A new Shape for each case, so that one alteration cannot hide the effect of the next.
    Shape s;
    c.spoil(s);
    EXPECT_NE(check_shape(s), "") << c.what;
  }
}

}  // namespace
}  // namespace uacemu
