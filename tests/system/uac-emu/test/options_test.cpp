// The command line, as the system tests write it.
#include "options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace uacemu {
namespace {

// Returns the parser's message, empty on success. The strings are a local copy that ends with this
// call, so values kept in `o` must not point into argv.
std::string parse(std::vector<std::string> args, Options& o) {
  args.insert(args.begin(), "uac-emu");
  std::vector<char*> argv;
  // Pointers are taken only after the program name is inserted, since the insertion can move the
  // strings. The closing null is not counted in argc, as in main().
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return parse_options(static_cast<int>(args.size()), argv.data(), o);
}

TEST(Options, DefaultsAreAMono48kHeadsetWithAToneAndWavRecording) {
  Options o;
  ASSERT_EQ(parse({}, o), "");
  EXPECT_EQ(o.shape.product, "USB Headset");
  EXPECT_EQ(o.shape.pairs, 1u);
  EXPECT_EQ(o.shape.playback_channels, 1u);
  EXPECT_EQ(o.shape.rates, std::vector<std::uint32_t>{48000});
  EXPECT_EQ(o.audio.mic, MicKind::Tone);
  EXPECT_EQ(o.audio.tone_amplitude, 1.0);
  EXPECT_EQ(o.audio.record, RecordKind::Wav);
  EXPECT_EQ(o.report_clock_s, 0);
}

TEST(Options, TheShapesOfTheSystemTestsParse) {
  Options o;
  // Both spellings are covered, the value as the next argument and the value after an equals sign.
  ASSERT_EQ(parse({"--product", "Jabra SPEAK 510", "--manufacturer=Acme", "--playback-channels", "2",
                   "--capture-channels", "1", "--rates", "16000,48000", "--pairs", "4", "--record", "raw",
                   "--results", "/tmp/r", "--mic", "echo", "--report-clock", "10", "--rt-priority", "0",
                   "--vid", "0x1234", "--no-mixer", "--port", "3"},
                  o),
            "");
  EXPECT_EQ(o.shape.product, "Jabra SPEAK 510");
  EXPECT_EQ(o.shape.manufacturer, "Acme");
  EXPECT_EQ(o.shape.playback_channels, 2u);
  EXPECT_EQ(o.shape.capture_channels, 1u);
  EXPECT_EQ(o.shape.rates, (std::vector<std::uint32_t>{16000, 48000}));
  EXPECT_EQ(o.shape.pairs, 4u);
  EXPECT_EQ(o.shape.vendor_id, 0x1234);
  EXPECT_FALSE(o.shape.mixer);
  EXPECT_EQ(o.audio.record, RecordKind::Raw);
  EXPECT_EQ(o.audio.results_dir, "/tmp/r");
  EXPECT_EQ(o.audio.mic, MicKind::Echo);
  EXPECT_EQ(o.report_clock_s, 10);
  EXPECT_EQ(o.rt_priority, 0);
  EXPECT_EQ(o.port, 3);

  // A fresh Options for each command line, so values from the one before cannot satisfy these
  // checks.
  Options f;
  ASSERT_EQ(parse({"--mic-file", "/x.raw", "--tone-freq", "440", "--tone-amplitude", "0.25"}, f), "");
  EXPECT_EQ(f.audio.mic, MicKind::File) << "a file given is the source";
  EXPECT_EQ(f.audio.mic_file, "/x.raw");
  EXPECT_EQ(f.audio.tone_hz, 440);
  EXPECT_EQ(f.audio.tone_amplitude, 0.25);

  Options u;
  // The value -1000 begins with a dash and must still be read as the value of --clock-ppm, not as
  // another option.
  ASSERT_EQ(parse({"--bits", "24", "--no-microphone", "--playback-channels", "6", "--rates", "44100", "--clock-ppm",
                   "-1000"},
                  u),
            "");
  EXPECT_EQ(u.shape.bits, 24u);
  EXPECT_TRUE(u.shape.speaker);
  EXPECT_FALSE(u.shape.microphone);
  EXPECT_EQ(u.shape.playback_channels, 6u);
  EXPECT_EQ(u.clock_ppm, -1000);
  Options m;
  ASSERT_EQ(parse({"--no-speaker"}, m), "");
  EXPECT_FALSE(m.shape.speaker);
}

TEST(Options, MistakesAreRefusedWithTheirReason) {
  // Each row is one command line with one reason to fail: a value out of range (0x10000 is one
  // more than 16 bits hold), text where a number belongs, an unknown word, a missing value, or a
  // combination that leaves nothing to do, such as neither speaker nor microphone. One bad entry
  // spoils a whole list of rates, and the file source is refused when no file is named.
  const std::vector<std::vector<std::string>> bad = {
      {"--pairs", "8"},
      {"--pairs", "two"},
      {"--rates", "16000,abc"},
      {"--rates", "4000"},
      {"--playback-channels", "9"},
      {"--bits", "20"},
      {"--clock-ppm", "20000"},
      {"--no-speaker", "--no-microphone"},
      {"--record", "mp3"},
      {"--mic", "file"},
      {"--mic", "noise"},
      {"--tone-amplitude", "1.5"},
      {"--vid", "0x10000"},
      {"--bogus"},
      {"--product"},
      {"stray"},
  };
  for (const auto& args : bad) {
    // Parsed into a new Options each time, so no row depends on what an earlier one left behind.
    Options o;
    EXPECT_NE(parse(args, o), "") << args[0];
  }
  Options o;
  EXPECT_NE(parse({"--pairs", "8"}, o).find("--pairs"), std::string::npos) << "names the option";
}

TEST(Options, HelpDocumentsEveryOption) {
  Options o;
  // Asking for help is no error: the message stays empty and the help flag carries the request.
  ASSERT_EQ(parse({"--help"}, o), "");
  EXPECT_TRUE(o.help);
  const std::string text = usage();
  // The space after "--mic " keeps "--mic-file" from matching in its place. The signal names are
  // searched for too, so the text has to cover them along with the options.
  for (const char* opt : {"--manufacturer", "--product", "--serial", "--vid", "--pairs", "--playback-channels",
                          "--capture-channels", "--rates", "--bits", "--no-speaker", "--no-microphone", "--no-mixer", "--clock-ppm", "--record", "--results", "--mic ",
                          "--tone-freq", "--tone-step", "--tone-amplitude", "--mic-file", "--report-clock",
                          "--rt-priority", "--vhci", "--port", "SIGUSR1", "SIGUSR2", "SIGTERM"})
    EXPECT_NE(text.find(opt), std::string::npos) << opt;
}

}  // namespace
}  // namespace uacemu
