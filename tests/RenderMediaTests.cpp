// The audio of containers read through FFmpeg (MP4, MOV, Matroska, WebM, ADTS AAC), in files made
// by the ffmpeg command itself and held to its own decode: the same samples, bit for bit, and the
// same length, or the length the container gives where it gives one.

#include "RenderTestFiles.h"
#include "render/delivery/CodecEffectEstimator.h"
#include "render/media/MediaDecoder.h"

#include <cstdlib>

namespace
{
bool haveFfmpeg()
{
    // The static runs the command once in the process, on the first call, and each later test
    // reuses the answer. The redirection is shell syntax, which std::system hands to the shell,
    // and a status of 0 means the program started and ended well.
    static const auto have = std::system ("ffmpeg -hide_banner -loglevel quiet -version > /dev/null 2>&1") == 0;
    return have;
}

// The program's standard output; `ok` false when it could not run or failed.
juce::MemoryBlock run (const juce::StringArray& arguments, bool& ok)
{
    juce::ChildProcess process;
    juce::MemoryBlock output;
    // Only standard output is captured, so that messages on standard error cannot end up among raw
    // sample bytes.
    ok = process.start (arguments, juce::ChildProcess::wantStdOut);

    if (! ok)
        return output;

    char buffer[1 << 16];

    // The pipe is emptied to its end before the wait below. A child that writes more than the pipe
    // holds blocks until someone reads, so waiting first could hang until the timeout.
    for (int got; (got = process.readProcessOutput (buffer, sizeof (buffer))) > 0;)
        output.append (buffer, (size_t) got);

    // The wait is at most 120000 ms, two minutes. If it runs out, the exit code is not asked for
    // and `ok` is false; output read so far is still returned.
    ok = process.waitForProcessToFinish (120000) && process.getExitCode() == 0;
    return output;
}

// The output file is put last, after the caller's inputs and codec options. ASSERT_TRUE needs a
// void function and leaves only this one, with the whole command as the failure's message.
void makeWithFfmpeg (const juce::File& file, const juce::StringArray& arguments)
{
    // Without -y ffmpeg would ask before replacing a file, and without -nostdin it would listen to
    // the terminal; either could stall a test.
    juce::StringArray command { "ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y" };
    command.addArray (arguments);
    command.add (file.getFullPathName());
    bool ok = false;
    run (command, ok);
    ASSERT_TRUE (ok) << command.joinIntoString (" ");
}

// ffmpeg's own decode of one stream ("0:a:0", "0:2"), interleaved.
std::vector<float> decodedByFfmpeg (const juce::File& file, const char* map)
{
    bool ok = false;
    // f32le is raw little-endian float without any header, and "-" sends it to standard output. No
    // rate or channel count is given, so ffmpeg keeps the stream's own and the samples can be
    // compared one to one.
    const auto bytes = run ({ "ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-i", file.getFullPathName(),
                              "-map", map, "-f", "f32le", "-" }, ok);
    EXPECT_TRUE (ok) << file.getFileName();
    // The division drops a trailing part of a sample, so the copy below stays within both buffers:
    // 10 bytes give 2 samples and 8 bytes copied.
    std::vector<float> samples (bytes.getSize() / sizeof (float));
    std::memcpy (samples.data(), bytes.getData(), samples.size() * sizeof (float));
    return samples;
}

// ffprobe's time of the stream's first decoded frame, in seconds.
double firstFrameByFfprobe (const juce::File& file, const char* map)
{
    // ffprobe has a single input, so its stream specifier goes without the file index: "0:a:0"
    // becomes "a:0" and "0:2" becomes "2".
    const auto stream = juce::String (map).fromFirstOccurrenceOf ("0:", false, false);
    bool ok = false;
    // The interval "%+#1" stops reading after one packet, and csv=p=0 leaves out the section name,
    // so that the output begins with the bare time.
    const auto said = run ({ "ffprobe", "-v", "error", "-select_streams", stream, "-show_frames", "-read_intervals", "%+#1",
                             "-show_entries", "frame=best_effort_timestamp_time", "-of", "csv=p=0", file.getFullPathName() }, ok);
    EXPECT_TRUE (ok) << file.getFileName();
    // Text without a number reads as 0.
    return said.toString().trim().getDoubleValue();
}

// The input takes ownership of the file stream. Without a stream number the reader chooses for
// itself, and the tests expect the first audio stream.
std::unique_ptr<InputAudio> openInput (const juce::File& file, juce::String& error, std::optional<int> stream = {})
{
    return InputAudio::open (std::make_unique<juce::FileInputStream> (file), error, stream);
}

// The whole input as InputAudio reads it, in pieces of an awkward size, interleaved.
std::vector<float> readAll (InputAudio& input, juce::String& error)
{
    // 1000 is no multiple of AAC's usual 1024 samples to a frame, so pieces end inside codec
    // frames and the reader has to carry the remainder into the next call.
    constexpr int piece = 1000;
    juce::AudioBuffer<float> buffer (input.getNumChannels(), piece);
    std::vector<float> samples;

    for (juce::int64 start = 0;; start += piece)
    {
        const auto got = input.readUpTo (buffer, piece, start, error);

        for (int i = 0; i < got; ++i)
            for (int channel = 0; channel < input.getNumChannels(); ++channel)
                samples.push_back (buffer.getSample (channel, i));

        // A short piece is the only sign of the end, which works for containers that give no
        // length too. An input of exactly 48000 frames takes one more read, which gives 0. A
        // failed read can also end here, so callers look at `error` as well.
        if (got < piece)
            break;
    }

    return samples;
}

// Inputs the tests make: a tone in each channel (a new frequency each) and a test pattern for video.
juce::StringArray tone (int channels, int rate, double seconds)
{
    juce::StringArray expressions;

    // Amplitudes go 0.5, 0.4, 0.3, 0.2 and then repeat, while the frequency rises by 110 Hz a
    // channel: channel 1 gets 0.4*sin(2*PI*440*t). Since no two channels are alike, swapped or
    // duplicated channels show up as differing samples.
    for (int c = 0; c < channels; ++c)
        expressions.add ("0." + juce::String (5 - c % 4) + "*sin(2*PI*" + juce::String (330 + 110 * c) + "*t)");

    return { "-f", "lavfi", "-i", "aevalsrc=" + expressions.joinIntoString ("|") + ":s=" + juce::String (rate) + ":d=" + juce::String (seconds) };
}

juce::StringArray video (double seconds)
{
    return { "-f", "lavfi", "-i", "testsrc=s=160x120:r=25:d=" + juce::String (seconds) };
}

// The order of the parts is kept, and it matters: ffmpeg applies an option to the next file named,
// so -itsoffset has to come right before its input and codec options after all the inputs.
juce::StringArray joined (std::initializer_list<juce::StringArray> parts)
{
    juce::StringArray all;

    for (const auto& part : parts)
        all.addArray (part);

    return all;
}

struct DecodeCase
{
    const char* name;
    const char* fileName;
    // A function rather than a list, because the folder exists only while the test runs and a row
    // may have to write side files into it before its command can name them.
    std::function<juce::StringArray (const rendertest::Folder&)> arguments;
    std::optional<int> stream;
    // The same stream as `stream`, in ffmpeg's notation: 2 goes with "0:2", and an empty number
    // with "0:a:0". If the two disagreed, the test would compare different tracks.
    const char* ffmpegMap;
    int channels;
    double sampleRate;
    juce::int64 length; // the container's, or unknownLength: as many as ffmpeg decodes
    // What isFloatingPoint() should answer: true for AAC, Opus and float PCM, false for 24-bit PCM
    // and FLAC.
    bool floatOrLossy;
    int bits = 0;       // a lossless stream's; 0: not asked
};

// GoogleTest finds this by argument lookup and prints the row's name in its messages instead of
// the struct's bytes.
void PrintTo (const DecodeCase& c, std::ostream* os) { *os << c.name; }

// Subtitles and chapters beside two audio tracks, as a film's Matroska file has them.
juce::StringArray mkvWithEverything (const rendertest::Folder& folder)
{
    (folder / "subs.srt").replaceWithText ("1\n00:00:00,000 --> 00:00:00,800\nhello\n\n2\n00:00:01,000 --> 00:00:01,400\nagain\n");
    (folder / "chapters.txt").replaceWithText (";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=700\ntitle=One\n"
                                               "[CHAPTER]\nTIMEBASE=1/1000\nSTART=700\nEND=1500\ntitle=Two\n");
    // Inputs 0 to 4 are the picture, the stereo tone, the mono tone, the subtitles and the
    // chapters. The -map order numbers the output's streams: 0 video, 1 Opus, 2 FLAC, 3 subtitles.
    // A row that asks for stream 2 relies on that order.
    return joined ({ video (1.5), tone (2, 48000, 1.5), tone (1, 44100, 1.5),
                     { "-i", (folder / "subs.srt").getFullPathName(), "-i", (folder / "chapters.txt").getFullPathName(),
                       "-map", "0:v", "-map", "1:a", "-map", "2:a", "-map", "3:s", "-map_chapters", "4",
                       "-c:v", "libx264", "-c:a:0", "libopus", "-c:a:1", "flac", "-c:s", "srt" } });
}

// Known lengths are seconds times rate: 1.2 s at 44100 Hz is 52920 frames, and 0.5 s at 96000 Hz
// is 48000. The Matroska, WebM and ADTS rows expect unknownLength.
const DecodeCase decodeCases[] {
    // Gapless: the encoder's priming and end padding are left out, as the edit list says.
    { "M4aAac", "a.m4a", [] (auto&) { return joined ({ tone (2, 44100, 1.2), { "-c:a", "aac", "-b:a", "128k" } }); },
      {}, "0:a:0", 2, 44100.0, 52920, true },
    { "Mp4H264Aac", "v.mp4", [] (auto&) { return joined ({ video (1.0), tone (1, 48000, 1.0), { "-c:v", "libx264", "-c:a", "aac" } }); },
      {}, "0:a:0", 1, 48000.0, 48000, true },
    // Audio that starts after the picture does: ffmpeg's muxer then keeps the priming in the track's
    // edit, as its start 1024 samples early, and its index's length counts them.
    { "Mp4AudioLater", "later.mp4",
      [] (auto&) { return joined ({ video (2.0), { "-itsoffset", "0.5" }, tone (2, 44100, 1.0), { "-c:v", "libx264", "-c:a", "aac" } }); },
      {}, "0:a:0", 2, 44100.0, 44100 + 1024, true },
    { "M4bChapters", "book.m4b", [] (auto&) { return joined ({ tone (1, 22050, 2.0), { "-c:a", "aac", "-f", "ipod" } }); },
      {}, "0:a:0", 1, 22050.0, 44100, true },
    { "MovPcm24", "pcm.mov", [] (auto&) { return joined ({ tone (2, 96000, 0.5), { "-c:a", "pcm_s24le" } }); },
      {}, "0:a:0", 2, 96000.0, 48000, false, 24 },
    { "MkvPcmFloat", "float.mkv", [] (auto&) { return joined ({ tone (1, 48000, 0.5), { "-c:a", "pcm_f32le" } }); },
      {}, "0:a:0", 1, 48000.0, InputAudio::unknownLength, true, 32 },
    { "WebmVp9Opus", "v.webm", [] (auto&) { return joined ({ video (1.0), tone (2, 48000, 1.0), { "-c:v", "libvpx-vp9", "-c:a", "libopus" } }); },
      {}, "0:a:0", 2, 48000.0, InputAudio::unknownLength, true },
    { "MkvFirstAudio", "film.mkv", mkvWithEverything, {}, "0:a:0", 2, 48000.0, InputAudio::unknownLength, true },
    { "MkvStreamTwo", "film.mkv", mkvWithEverything, 2, "0:2", 1, 44100.0, InputAudio::unknownLength, false },
    { "Adts", "a.aac", [] (auto&) { return joined ({ tone (1, 32000, 1.0), { "-c:a", "aac" } }); },
      {}, "0:a:0", 1, 32000.0, InputAudio::unknownLength, true },
};

class MediaDecoding : public testing::TestWithParam<DecodeCase> {};

TEST_P (MediaDecoding, GivesFfmpegsSamplesAndLength)
{
    if (! haveFfmpeg())
        GTEST_SKIP() << "no ffmpeg";

    const auto& c = GetParam();
    rendertest::Folder folder;
    const auto file = folder / c.fileName;
    makeWithFfmpeg (file, c.arguments (folder));

    juce::String error;
    // Opened through InputAudio, the way in that callers use; MediaDecoder itself is opened
    // further down for what only it is asked here.
    auto input = openInput (file, error, c.stream);
    ASSERT_NE (input, nullptr) << error;
    EXPECT_EQ (input->getNumChannels(), c.channels);
    EXPECT_EQ (input->getSampleRate(), c.sampleRate);
    EXPECT_EQ (input->getLength(), c.length);
    EXPECT_EQ (input->isFloatingPoint(), c.floatOrLossy);

    if (c.bits != 0)
    {
        EXPECT_EQ (input->getBitsPerSample(), c.bits);
    }

    // Reading stops early on a failure just as it does at the end, so the empty error is what
    // shows that the end was really reached.
    const auto ours = readAll (*input, error);
    EXPECT_TRUE (error.isEmpty()) << error.toStdString();
    auto theirs = decodedByFfmpeg (file, c.ffmpegMap);

    // ffmpeg decodes an MP4's last frame whole, past the length its index gives.
    if (c.length != InputAudio::unknownLength)
    {
        // Checked before the resize, which would otherwise fill a decode that is too short with
        // zeros. For 52920 stereo frames at least 105840 samples must be there.
        ASSERT_GE (theirs.size(), (size_t) (c.length * c.channels));
        theirs.resize ((size_t) (c.length * c.channels));
    }

    // The first sample plays when ffprobe says the first frame does.
    juce::FileInputStream stream (file);
    // A second, separate file stream, so that the decoder does not move the position `input` reads
    // from. It is declared before the decoder and therefore outlives it.
    const auto decoder = MediaDecoder::open (stream, c.stream, error);
    ASSERT_NE (decoder, nullptr) << error.toStdString();
    // Half a sample of tolerance, about 10 microseconds at 48000 Hz, absorbs the rounding of
    // ffprobe's printed time yet still catches a start that is one whole sample off.
    EXPECT_NEAR (decoder->getStartSeconds(), firstFrameByFfprobe (file, c.ffmpegMap), 0.5 / c.sampleRate);

    // This has to be fatal: std::mismatch below walks `theirs` for as long as `ours` lasts and
    // would run past the end of a shorter one.
    ASSERT_EQ (ours.size(), theirs.size());
    const auto differs = std::mismatch (ours.begin(), ours.end(), theirs.begin());
    // The offset counts interleaved samples, so dividing by the channels names the frame: sample
    // 2049 of a stereo stream lies in frame 1024.
    EXPECT_EQ (differs.first, ours.end()) << "first difference at " << (differs.first - ours.begin()) / c.channels;

    // Going back and reading from midway gives the same samples again.
    const auto frames = (juce::int64) ours.size() / c.channels;
    juce::AudioBuffer<float> again (c.channels, 777);
    // The input has been read to its end by now, so this forces a seek backwards into the middle
    // of a compressed stream.
    ASSERT_TRUE (input->read (again, 777, frames / 2, error)) << error;

    // One frame inside the piece is compared in each channel. With 48000 frames the piece starts
    // at 24000, and its frame 500 is frame 24500 of the full read.
    for (int channel = 0; channel < c.channels; ++channel)
        EXPECT_EQ (again.getSample (channel, 500), ours[(size_t) ((frames / 2 + 500) * c.channels + channel)]);
}

// Tests are named after their rows, so row names must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P (Containers, MediaDecoding, testing::ValuesIn (decodeCases),
                          [] (const auto& param) { return std::string (param.param.name); });

struct RefusalCase
{
    const char* name;
    const char* fileName;
    juce::StringArray arguments;
    std::function<void (const juce::File&)> damage; // or empty
    std::optional<int> stream;
    // The beginning of the expected message, so a row can stop before a part that varies, as
    // "cannot be decoded after " does.
    const char* cause;
};

void PrintTo (const RefusalCase& c, std::ostream* os) { *os << c.name; }

// Cuts the end off: a fraction of 0.6 leaves the first 600 of 1000 bytes. Shrinking a MemoryBlock
// keeps its leading bytes.
void keepFraction (const juce::File& file, double fraction)
{
    juce::MemoryBlock bytes;
    ASSERT_TRUE (file.loadFileAsData (bytes));
    bytes.setSize ((size_t) ((double) bytes.getSize() * fraction));
    ASSERT_TRUE (file.replaceWithData (bytes.getData(), bytes.getSize()));
}

// Noise over a stretch in the middle: damaged, not cut.
void scrambleMiddle (const juce::File& file)
{
    juce::MemoryBlock bytes;
    ASSERT_TRUE (file.loadFileAsData (bytes));
    // The fixed seed writes the same noise on every run, so the damage, and the error it leads to,
    // can be repeated.
    juce::Random random (28);

    // 400 bytes from one third in, which needs a file of at least 600 bytes to stay within the
    // block.
    for (auto i = bytes.getSize() / 3; i < bytes.getSize() / 3 + 400; ++i)
        bytes[i] = (char) random.nextInt (256);

    ASSERT_TRUE (file.replaceWithData (bytes.getData(), bytes.getSize()));
}

// A codec name of the same length, which Matroska's demuxer knows no decoder for.
void renameCodec (const juce::File& file)
{
    juce::MemoryBlock bytes;
    ASSERT_TRUE (file.loadFileAsData (bytes));
    auto* data = static_cast<char*> (bytes.getData());
    const std::string_view opus ("A_OPUS");
    // The name is looked for in the raw bytes. Replacing it with one of equal length keeps the
    // sizes stored in the file right, so that only the codec is unknown. A file without the name
    // fails the check below before anything is written.
    auto* found = std::search (data, data + bytes.getSize(), opus.begin(), opus.end());
    ASSERT_NE (found, data + bytes.getSize());
    std::memcpy (found, "A_OPUZ", 6);
    ASSERT_TRUE (file.replaceWithData (bytes.getData(), bytes.getSize()));
}

// The two cut MP4s differ in where the index lies. With +faststart it is at the front and survives
// a cut at 0.6, leaving audio data missing; without it the index comes last and is lost with the
// tail. ADTS has no header that gives a length, so there a cut shows only as an unfinished frame.
const RefusalCase refusalCases[] {
    { "VideoWithoutAudio", "silent.mp4", joined ({ video (0.5), { "-c:v", "libx264" } }), {}, {},
      "has no audio stream (its streams: 0 video)" },
    { "StreamThatDoesNotExist", "v.mp4", joined ({ video (0.5), tone (1, 48000, 0.5), { "-c:v", "libx264", "-c:a", "aac" } }), {}, 5,
      "has no stream 5 (its streams: 0 video, 1 audio)" },
    { "StreamThatIsVideo", "v.mp4", joined ({ video (0.5), tone (1, 48000, 0.5), { "-c:v", "libx264", "-c:a", "aac" } }), {}, 0,
      "stream 0 is video, not audio (its streams: 0 video, 1 audio)" },
    { "OneStreamFile", "tone.wav", tone (1, 48000, 0.5), {}, 1, "has no stream 1 (its streams: 0 audio)" },
    { "Encrypted", "drm.mp4",
      joined ({ tone (2, 48000, 1.0), { "-c:a", "aac", "-encryption_scheme", "cenc-aes-ctr", "-encryption_key",
                                        "76a6c65c5ea762046bd749a2e632ccbb", "-encryption_kid", "a7e61c373e219033c21091fa607bf3b8" } }),
      {}, {}, "is encrypted (DRM protected): its audio cannot be decoded" },
    { "Mp4CutMidway", "cut.mp4", joined ({ video (2.0), tone (2, 48000, 2.0), { "-c:v", "libx264", "-c:a", "aac", "-movflags", "+faststart" } }),
      [] (const juce::File& f) { keepFraction (f, 0.6); }, {}, "truncated: the file ends before the length its header gives" },
    { "Mp4CutBeforeItsIndex", "cut.mp4", joined ({ video (2.0), tone (2, 48000, 2.0), { "-c:v", "libx264", "-c:a", "aac" } }),
      [] (const juce::File& f) { keepFraction (f, 0.6); }, {}, "truncated or damaged: its MP4 index (the moov box) cannot be read" },
    { "WebmCutMidway", "cut.webm", joined ({ video (2.0), tone (2, 48000, 2.0), { "-c:v", "libvpx-vp9", "-c:a", "libopus" } }),
      [] (const juce::File& f) { keepFraction (f, 0.6); }, {}, "truncated: the file ends before the length its header gives" },
    { "AdtsCutInAFrame", "cut.aac", joined ({ tone (1, 48000, 2.0), { "-c:a", "aac" } }),
      [] (const juce::File& f) { keepFraction (f, 0.5); }, {}, "truncated: the file ends in the middle of a frame" },
    { "AdtsDamagedMidway", "damaged.aac", joined ({ tone (1, 48000, 2.0), { "-c:a", "aac" } }), scrambleMiddle, {},
      "cannot be decoded after " },
    { "UnknownCodec", "odd.mkv", joined ({ tone (2, 48000, 0.5), { "-c:a", "libopus" } }), renameCodec, {},
      "holds audio of a codec that cannot be decoded here" },
};

class MediaRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P (MediaRefusal, SaysWhyInOneLine)
{
    if (! haveFfmpeg())
        GTEST_SKIP() << "no ffmpeg";

    const auto& c = GetParam();
    rendertest::Folder folder;
    const auto file = folder / c.fileName;
    makeWithFfmpeg (file, c.arguments);

    // An empty function means that the file is refused just as ffmpeg made it.
    if (c.damage)
        c.damage (file);

    juce::String error;
    auto input = openInput (file, error, c.stream);

    if (input != nullptr) // a cut noticed only on reading to it
        readAll (*input, error);

    // Whether opening or reading failed, the message is in the same `error`. An input that opened
    // and read without complaint leaves it empty and fails here.
    EXPECT_TRUE (error.startsWith (c.cause)) << error.toStdString();
    EXPECT_FALSE (error.containsAnyOf ("\r\n")) << error;
}

INSTANTIATE_TEST_SUITE_P (Files, MediaRefusal, testing::ValuesIn (refusalCases),
                          [] (const auto& param) { return std::string (param.param.name); });

// What libsndfile reads is still read by it, and bytes that are nothing keep its message.
TEST (MediaDecoding, LeavesOtherFilesToTheirReaders)
{
    juce::MemoryBlock junk (3000);
    juce::Random random (28);

    for (size_t i = 0; i < junk.getSize(); ++i)
        junk[i] = (char) random.nextInt (256);

    juce::String error;
    // The false means the stream refers to junk's memory without copying it, so junk has to
    // outlive both streams.
    auto stream = std::make_unique<juce::MemoryInputStream> (junk, false);
    EXPECT_EQ (InputAudio::open (std::move (stream), error), nullptr);
    EXPECT_EQ (error, "not an audio file that can be read");

    juce::MemoryInputStream memory (junk, false);
    EXPECT_EQ (MediaDecoder::open (memory, {}, error), nullptr);
    // A null decoder with an empty error means "not a container for me", as opposed to a refusal
    // with a reason. `error` still holds InputAudio's message from above, so this also checks that
    // open() clears it.
    EXPECT_TRUE (error.isEmpty()) << error.toStdString();

    const auto corpus = juce::File (CORVANE_AUDIO_CORPUS);

    for (const auto* name : { "stereo16.wav", "stereo.flac", "frames.mp3", "stereo.opus" })
    {
        juce::FileInputStream file (corpus.getChildFile (name));
        EXPECT_EQ (MediaDecoder::open (file, {}, error), nullptr) << name;
    }
}

// ffmpeg's ebur128 filter's integrated loudness of the file's first audio stream.
double integratedByFfmpeg (const juce::File& file)
{
    // The process is not started through run(), because ebur128 writes its summary to standard
    // error. No -loglevel error is given either, since that would silence the summary.
    juce::ChildProcess process;
    EXPECT_TRUE (process.start ({ "ffmpeg", "-hide_banner", "-nostats", "-nostdin", "-i", file.getFullPathName(),
                                  "-map", "0:a:0", "-af", "ebur128", "-f", "null", "-" },
                                juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr));
    const auto said = process.readAllProcessOutput();
    // The filter's running lines hold "I:" as well, so the text is first cut to what follows the
    // last heading. From "I: -23.0 LUFS" the number is then read as -23.0.
    const auto summary = said.fromLastOccurrenceOf ("Integrated loudness:", false, false);
    return summary.fromFirstOccurrenceOf ("I:", false, false).trim().getDoubleValue();
}

// A lossy output is measured decoded: an M4A by its index's length, a WebM, which gives none, to its end.
TEST (MediaDecoding, MeasuresAContainerDecodedAsFfmpegReadsIt)
{
    if (! haveFfmpeg())
        GTEST_SKIP() << "no ffmpeg";

    rendertest::Folder folder;
    // The noise has no fixed seed, so the expected loudness cannot be written down as a constant;
    // ffmpeg is asked about each file made.
    const auto noise = juce::StringArray { "-f", "lavfi", "-i", "anoisesrc=c=pink:r=48000:a=0.2:d=8", "-ac", "2" };

    for (const auto& [name, codec] : { std::pair { "out.m4a", "aac" }, std::pair { "out.webm", "libopus" } })
    {
        const auto file = folder / name;
        makeWithFfmpeg (file, joined ({ noise, { "-c:a", codec } }));

        std::atomic<bool> cancel { false };
        StreamRenderer::Stats stats;
        std::shared_ptr<const LoudnessMeter> meter;
        const auto measured = CodecEffectEstimator::measureDecoded (rendertest::pathOf (file), cancel, stats, meter);
        ASSERT_TRUE (measured.wasOk()) << name << ": " << measured.getErrorMessage();
        // ffmpeg prints loudness to one decimal, so rounding alone can account for 0.05 of the
        // allowed 0.1.
        EXPECT_NEAR (stats.outputLoudness.integratedLufs, integratedByFfmpeg (file), 0.1) << name;
        // Shows that sound was really measured, and not silence or untouched statistics.
        EXPECT_GT (stats.outputPeak, 0.1f) << name;
    }
}

struct LayoutCase
{
    const char* layout;
    std::vector<juce::AudioChannelSet::ChannelType> types;
};

void PrintTo (const LayoutCase& c, std::ostream* os) { *os << c.layout; }

using T = juce::AudioChannelSet::ChannelType;

// Both 5.1 layouts expect the same surround types, although ffmpeg tells back from side speakers
// there. In 7.1, which has both pairs, the rear pair comes before the side pair.
const LayoutCase layoutCases[] {
    { "mono", { T::centre } },
    { "stereo", { T::left, T::right } },
    { "5.1", { T::left, T::right, T::centre, T::LFE, T::leftSurround, T::rightSurround } },
    { "5.1(side)", { T::left, T::right, T::centre, T::LFE, T::leftSurround, T::rightSurround } },
    { "7.1", { T::left, T::right, T::centre, T::LFE, T::leftSurroundRear, T::rightSurroundRear, T::leftSurroundSide, T::rightSurroundSide } },
};

class MediaChannels : public testing::TestWithParam<LayoutCase> {};

// The channels as the stream declares them, in its order, so that loudness weighs each as it should.
TEST_P (MediaChannels, CarryTheDeclaredLayout)
{
    if (! haveFfmpeg())
        GTEST_SKIP() << "no ffmpeg";

    rendertest::Folder folder;
    const auto file = folder / "layout.mov";
    // Silence is enough, as only the declared layout is looked at and no sample is read.
    makeWithFfmpeg (file, { "-f", "lavfi", "-i", juce::String ("anullsrc=r=48000:cl=") + GetParam().layout, "-t", "0.1", "-c:a", "pcm_s16le" });

    juce::FileInputStream stream (file);
    juce::String error;
    auto decoder = MediaDecoder::open (stream, {}, error);
    ASSERT_NE (decoder, nullptr) << error;
    EXPECT_EQ (decoder->getNumChannels(), (int) GetParam().types.size());

    // Copied into a vector so that one comparison covers the number, the kinds and the order of
    // the channels.
    std::vector<T> types (decoder->getChannelTypes().begin(), decoder->getChannelTypes().end());
    EXPECT_EQ (types, GetParam().types);
}

// Dots and brackets are not allowed in test names, so "5.1(side)" becomes "51side" and stays
// distinct from "51".
INSTANTIATE_TEST_SUITE_P (Layouts, MediaChannels, testing::ValuesIn (layoutCases),
                          [] (const auto& param)
                          { return juce::String (param.param.layout).retainCharacters ("0123456789abcdefghijklmnopqrstuvwxyz").toStdString(); });
} // namespace
