// M4A and the audio of a video, written through libavformat and checked by tools that are not
// ours: ffmpeg and ffprobe read the streams, checksums, chapters, timing and loudness; mutagen
// reads the M4A's tags and cover. Inputs are made by ffmpeg: a test pattern with a tone and a
// click at a known frame (2 s, frame 50 at 25 fps).

#include "RenderTestFiles.h"
#include "render/files/FileTags.h"
#include "render/files/InputAudio.h"
#include "render/files/Resampler.h"

#include <cmath>

namespace
{
// Renders generated files and lets ffmpeg, ffprobe and mutagen judge what was written. Each
// MediaWrite test gets a new folder, puts an input there, renders the output beside it and
// compares the two through small helpers: stream lines and packet checksums for what must be
// copied, a mono decode on the file's timeline for sync, an ebur128 reading for loudness. The
// tools are run from fixed paths, and the fixture skips its tests when ffmpeg or ffprobe is not
// there. The last test runs no tool: it checks how names, codecs, rates and bitrates are chosen.
const juce::File ffmpeg ("/usr/bin/ffmpeg"), ffprobe ("/usr/bin/ffprobe"), python ("/usr/bin/python3");

constexpr int clickSample = 96000; // at 48 kHz: 2 s in, frame 50 of the pattern

// A tool's standard output (and error, when asked), or nothing when it did not run to its end.
juce::String run (juce::StringArray command, bool withErrors = false)
{
    juce::ChildProcess process;

    if (! process.start (command, juce::ChildProcess::wantStdOut | (withErrors ? juce::ChildProcess::wantStdErr : 0)))
        return {};

    juce::MemoryOutputStream output;
    char buffer[4096];

    // Read to the end before waiting, or a tool with more to say than the pipe holds would never
    // finish.
    while (const auto got = process.readProcessOutput (buffer, sizeof (buffer)))
        output.write (buffer, (size_t) got);

    // The exit code is not looked at: a tool that ended with an error still gives what it printed,
    // and the caller's comparison decides. A tool still running after 120 s gives an empty string.
    return process.waitForProcessToFinish (120000) ? juce::String::fromUTF8 (static_cast<const char*> (output.getData()), (int) output.getDataSize())
                                                   : juce::String();
}

// The caller's arguments must end with the output's path. -y lets the cases reuse one input name.
// Nothing reads the child's output here, so -v error also keeps ffmpeg from filling the pipe and
// stalling until the timeout.
bool makeWithFfmpeg (const juce::StringArray& arguments)
{
    juce::StringArray command { ffmpeg.getFullPathName(), "-nostdin", "-v", "error", "-y" };
    command.addArray (arguments);
    juce::ChildProcess process;
    return process.start (command) && process.waitForProcessToFinish (120000) && process.getExitCode() == 0;
}

const juce::StringArray patternSource { "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=4" };
// eq(n,96000) is 1 at that one sample, so both channels carry a quiet tone with a single loud
// sample. The number must stay equal to clickSample. At 2 s the 440 Hz sine is at zero, so the
// click is 0.9 against a tone of 0.05, far enough above it to stay the loudest sample after lossy
// coding. The inner quotes keep ffmpeg's filter parser from splitting at the commas.
const juce::StringArray toneWithClick { "-f", "lavfi", "-i",
                                        "aevalsrc='0.05*sin(2*PI*440*t)+if(eq(n,96000),0.9,0)':s=48000:d=4:c=stereo" };
// Without a click, so that taking this track for the other one shows in the position of the
// loudest sample.
const juce::StringArray secondTone { "-f", "lavfi", "-i", "sine=f=220:r=48000:d=4" };

juce::StringArray joined (std::initializer_list<juce::StringArray> parts)
{
    juce::StringArray all;

    for (const auto& part : parts)
        all.addArray (part);

    return all;
}

juce::String probe (const juce::File& file, const juce::StringArray& what)
{
    // The compact writer puts each stream, chapter or format on one line, its fields parted by |,
    // which makes two files' answers comparable as plain text.
    juce::StringArray command { ffprobe.getFullPathName(), "-v", "error" };
    command.addArray (what);
    command.addArray ({ "-of", "compact", file.getFullPathName() });
    return run (command);
}

juce::StringArray streamLines (const juce::File& file)
{
    // Line i describes stream i. trim takes off the last newline, which would otherwise add an
    // empty line to the count. The fields come in ffprobe's own order, not in that of the request.
    return juce::StringArray::fromLines (probe (file, { "-show_entries", "stream=index,codec_type,codec_name:stream_tags=language:stream_disposition=default" }).trim());
}

// "stream|index=1|codec_name=aac|codec_type=audio" becomes "stream|index=1|codec_type=audio", so a
// replaced stream can be compared in everything but its codec.
juce::String withoutCodec (const juce::String& streamLine)
{
    juce::StringArray kept;

    for (const auto& field : juce::StringArray::fromTokens (streamLine, "|", ""))
        if (! field.startsWith ("codec_name="))
            kept.add (field);

    return kept.joinIntoString ("|");
}

// A checksum of every packet of the streams picked, as ffmpeg copies them out.
juce::String checksum (const juce::File& file, const juce::StringArray& maps)
{
    juce::StringArray command { ffmpeg.getFullPathName(), "-nostdin", "-v", "error", "-i", file.getFullPathName() };
    command.addArray (maps);
    // Copying hands the packets on undecoded, and the md5 output hashes their bytes. Timestamps
    // are not part of the hash, so the tests check timing separately.
    command.addArray ({ "-c", "copy", "-f", "md5", "-" });
    return run (command).trim();
}

// An audio stream (the first by default) as ffmpeg places it on the file's timeline, from time 0, in mono floats.
std::vector<float> decodeOnTimeline (const juce::File& file, const juce::File& raw, const juce::String& stream = "0:a:0")
{
    // first_pts=0 pads with silence, or trims, until the audio begins at time 0. An index in the
    // result is then a time on the file's timeline: at 48 kHz sample 96000 is 2 s, whatever the
    // stream's own start.
    if (! makeWithFfmpeg ({ "-i", file.getFullPathName(), "-map", stream, "-af", "aresample=async=1:first_pts=0", "-ac", "1",
                            "-f", "f32le", raw.getFullPathName() }))
        return {};

    juce::MemoryBlock bytes;
    raw.loadFileAsData (bytes);
    std::vector<float> samples (bytes.getSize() / sizeof (float));
    std::memcpy (samples.data(), bytes.getData(), samples.size() * sizeof (float));
    return samples;
}

// The first index of the largest absolute value, since the strict comparison keeps the earlier of
// equals: { 0.1, -0.9, 0.9 } gives 1. Starting the peak at -1 lets pure silence give 0, so -1 is
// left to mean no samples at all.
long loudestSample (const std::vector<float>& samples)
{
    long best = -1;
    float peak = -1.0f;

    for (size_t i = 0; i < samples.size(); ++i)
        if (std::abs (samples[i]) > peak)
            std::tie (best, peak) = std::make_tuple ((long) i, std::abs (samples[i]));

    return best;
}

double videoStart (const juce::File& file)
{
    // In seconds. Without a video stream the text is empty and the result is 0.
    return probe (file, { "-select_streams", "v:0", "-show_entries", "stream=start_time" }).fromFirstOccurrenceOf ("start_time=", false, false).getDoubleValue();
}

// NaN fails EXPECT_NEAR and EXPECT_LE alike, so a reading that was never filled in cannot pass a
// test.
struct EbuReading
{
    double integratedLufs = NAN, truePeakDb = NAN;
};

// ffmpeg's ebur128 summary of an audio stream (the first by default), its true peak read at 192 kHz.
EbuReading readByEbur128 (const juce::File& file, const juce::String& stream = "0:a:0")
{
    // The filter reports on standard error, which is why run is asked for errors too.
    const auto log = run ({ ffmpeg.getFullPathName(), "-nostdin", "-hide_banner", "-i", file.getFullPathName(), "-map", stream,
                            "-af", "ebur128=peak=true", "-f", "null", "-" }, true);
    // The last "Summary:" is the one for the whole stream; the lines logged before it are readings
    // along the way.
    const auto summary = log.fromLastOccurrenceOf ("Summary:", false, false);
    EbuReading reading;

    if (summary.isEmpty())
        return reading;

    reading.integratedLufs = summary.fromFirstOccurrenceOf ("I:", false, false).trim().getDoubleValue();
    // The search is case-sensitive and so passes over the heading "True peak:" to the line with
    // the value.
    reading.truePeakDb = summary.fromFirstOccurrenceOf ("Peak:", false, false).trim().getDoubleValue();
    return reading;
}

class MediaWrite : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (! ffmpeg.existsAsFile() || ! ffprobe.existsAsFile())
            GTEST_SKIP() << "needs ffmpeg and ffprobe";

        // A name of its own: ctest runs each case as a process of its own, side by side, and a name merely
        // free when looked at can be taken by a neighbour before it is made (and removed under it after).
        folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("corvane-media-" + juce::Uuid().toDashedString());
        ASSERT_TRUE (folder.createDirectory().wasOk());
    }

    void TearDown() override
    {
        // After a skip folder is still a default File, which does not exist, so there is nothing
        // to delete.
        if (folder.exists())
            folder.deleteRecursively();
    }

    juce::File folder;
};

// One input to make, the options to render it with and what the result must show. An input file
// name inside make is bare; the test puts the folder's path before it.
struct VideoCase
{
    const char* name;
    juce::StringArray make;      // ffmpeg's arguments after the sources, up to the input's name
    const char* inputName;
    const char* outputName;
    std::vector<const char*> options;
    const char* audioCodec;      // of the delivered stream
    double syncSamples = 1.0;    // how far the click may move against the video; negative: not compared
    int replaced = -1;           // the stream given to --stream; -1: the first audio stream
};

// The order of the -map options numbers the streams. In the --stream case 0, 2, 1 gives video as
// stream 0, secondTone as 1 and toneWithClick as 2, so --stream 2 must pick the track with the
// click. In the case with subtitles the click is in stream 1, the first audio, while the subtitles
// and chapters are inputs 3 and 4.
std::vector<VideoCase> videoCases()
{
    const auto h264 = juce::StringArray { "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p" };
    const auto vp9 = juce::StringArray { "-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8" };

    return {
        { "H.264 and AAC in MP4", joined ({ patternSource, toneWithClick, h264, { "-c:a", "aac", "-metadata", "title=Pattern" } }),
          "in.mp4", "out.mp4", { "--delivery", "podcast" }, "aac" },
        { "H.264 and AAC in MOV", joined ({ patternSource, toneWithClick, h264, { "-c:a", "aac" } }),
          "in.mov", "out.mov", { "--delivery", "podcast" }, "aac" },
        { "VP9 and Opus in WebM", joined ({ patternSource, toneWithClick, vp9, { "-c:a", "libopus" } }),
          "in.webm", "out.webm", { "--delivery", "podcast" }, "opus" },
        // Two audio tracks (the second in French), a subtitle track and two chapters.
        { "VP9, two Opus tracks, subtitles and chapters in MKV",
          joined ({ patternSource, toneWithClick, secondTone, { "-i", "subtitles.srt", "-i", "chapters.txt", "-map", "0", "-map", "1", "-map", "2",
                    "-map", "3", "-map_chapters", "4", "-metadata:s:a:1", "language=fra" }, vp9, { "-c:a", "libopus", "-c:s", "srt" } }),
          "in.mkv", "out.mkv", { "--delivery", "podcast" }, "opus" },
        { "The second audio track of an MKV, by --stream", joined ({ patternSource, toneWithClick, secondTone, { "-map", "0", "-map", "2", "-map", "1" },
                                                                     vp9, { "-c:a", "libopus" } }),
          "in.mkv", "out.mkv", { "--delivery", "podcast", "--stream", "2" }, "opus", 1.0, 2 },
        { "AAC asked for in MKV", joined ({ patternSource, toneWithClick, vp9, { "-c:a", "libopus" } }),
          // Not compared: ffmpeg places Opus in Matroska 7 ms later than the audio it decodes, AAC not.
          "in.mkv", "out.mkv", { "--delivery", "podcast", "--audio-codec", "aac" }, "aac", -1.0 },
    };
}

TEST_F (MediaWrite, AVideoKeepsEveryOtherStreamItsChaptersAndItsSync)
{
    ASSERT_TRUE (folder.getChildFile ("subtitles.srt").replaceWithText ("1\n00:00:00,500 --> 00:00:01,500\nHello\n"));
    ASSERT_TRUE (folder.getChildFile ("chapters.txt").replaceWithText (";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=2000\ntitle=One\n"
                                                                       "[CHAPTER]\nTIMEBASE=1/1000\nSTART=2000\nEND=4000\ntitle=Two\n"));

    for (const auto& c : videoCases())
    {
        SCOPED_TRACE (c.name);
        const auto input = folder.getChildFile (c.inputName), output = folder.getChildFile (c.outputName);
        output.deleteFile();
        auto make = c.make;

        for (auto& argument : make)
            if (argument == "subtitles.srt" || argument == "chapters.txt")
                argument = folder.getChildFile (argument).getFullPathName();

        make.add (input.getFullPathName());
        ASSERT_TRUE (makeWithFfmpeg (make));

        juce::StringArray list;

        for (auto* argument : c.options)
            list.add (argument);

        list.addArray ({ "in", c.outputName });
        // The job as the program makes it: --stream goes with the input.
        const auto options = rendertest::parse (list);
        FileRenderer::Job job { rendertest::pathOf (input), rendertest::pathOf (output), input.getFileName(), output.getFileName() };
        job.audioStream = options.audioStream;
        std::atomic<bool> cancel { false };
        const auto outcome = FileRenderer (rendertest::settingsFor (options, job.output), {}).render (job, cancel, {});
        ASSERT_TRUE (outcome.ok) << outcome.subject << ": " << outcome.cause;

        // Every stream in its place, the same kind and language; only the first audio's codec is new.
        const auto before = streamLines (input), after = streamLines (output);
        ASSERT_EQ (before.size(), after.size()) << after.joinIntoString ("\n");

        for (int i = 0; i < before.size(); ++i)
        {
            const auto wasAudio = before[i].contains ("codec_type=audio");
            const auto replaced = c.replaced >= 0 ? i == c.replaced : wasAudio && ! before.joinIntoString ("\n", 0, i).contains ("codec_type=audio");

            if (replaced)
            {
                EXPECT_TRUE (after[i].contains ("codec_name=" + juce::String (c.audioCodec))) << after[i];
                EXPECT_EQ (withoutCodec (after[i]), withoutCodec (before[i])) << "the new audio keeps the old one's language and disposition";
            }
            else
            {
                EXPECT_EQ (after[i], before[i]);
            }
        }

        // Copied packet for packet: the video alone, and every stream but the new audio.
        EXPECT_EQ (checksum (output, { "-map", "0:v" }), checksum (input, { "-map", "0:v" }));
        const auto picked = c.replaced >= 0 ? "0:" + juce::String (c.replaced) : juce::String ("0:a:0");
        EXPECT_EQ (checksum (output, { "-map", "0", "-map", "-" + picked }), checksum (input, { "-map", "0", "-map", "-" + picked }));
        EXPECT_EQ (probe (output, { "-show_chapters" }), probe (input, { "-show_chapters" }));
        EXPECT_EQ (probe (output, { "-show_entries", "format_tags=title" }), probe (input, { "-show_entries", "format_tags=title" }));

        // The click where it was against the video, as ffmpeg places both on the timeline.
        const auto clickBefore = loudestSample (decodeOnTimeline (input, folder.getChildFile ("before.raw"), picked)) - 48000.0 * videoStart (input);
        const auto clickAfter = loudestSample (decodeOnTimeline (output, folder.getChildFile ("after.raw"), picked)) - 48000.0 * videoStart (output);
        EXPECT_NEAR (clickBefore, (double) clickSample, 480.0);

        if (c.syncSamples >= 0.0)
        {
            EXPECT_NEAR (clickAfter, clickBefore, c.syncSamples);
        }

        const auto reading = readByEbur128 (output, picked);
        EXPECT_NEAR (reading.integratedLufs, -16.0, 0.5);
        EXPECT_LE (reading.truePeakDb, -1.0);
    }
}

TEST_F (MediaWrite, StreamsAContainerCannotHoldAreRefusedWithNothingWritten)
{
    const auto input = folder.getChildFile ("titled.mp4"), output = folder.getChildFile ("out.mkv");
    ASSERT_TRUE (folder.getChildFile ("subtitles.srt").replaceWithText ("1\n00:00:00,500 --> 00:00:01,500\nHello\n"));
    // Makes video 0, audio 1 and a mov_text subtitle as stream 2, which is the number and codec
    // name the message below must give.
    ASSERT_TRUE (makeWithFfmpeg (joined ({ patternSource, toneWithClick, { "-i", folder.getChildFile ("subtitles.srt").getFullPathName(),
                                           "-map", "0", "-map", "1", "-map", "2", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac",
                                           "-c:s", "mov_text", input.getFullPathName() } })));

    const auto outcome = rendertest::render (input, output, rendertest::optionsFor ({ "--no-loudness" }, "out.mkv"));
    EXPECT_FALSE (outcome.ok);
    EXPECT_EQ (outcome.subject, "out.mkv");
    EXPECT_EQ (outcome.cause, "its stream 2, subtitle (mov_text), cannot go into Matroska");
    EXPECT_FALSE (output.exists());
    // The two are the input and subtitles.srt; a third would be something the refused render left
    // behind.
    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFiles), 2) << "no temporary file left";
}

// The click where ffmpeg's own encode of the same file puts it.
TEST_F (MediaWrite, AnAudioFileIntoAVideoContainerIsItsAudioAlone)
{
    const auto input = folder.getChildFile ("tone.wav"), output = folder.getChildFile ("tone.mkv"), byFfmpeg = folder.getChildFile ("ffmpeg.mkv");
    ASSERT_TRUE (makeWithFfmpeg (joined ({ toneWithClick, { "-c:a", "pcm_s16le", input.getFullPathName() } })));
    // The reference is Opus in Matroska too and is decoded in the same way, so whatever offset
    // ffmpeg gives that pairing falls on both sides and drops out of the comparison.
    ASSERT_TRUE (makeWithFfmpeg ({ "-i", input.getFullPathName(), "-c:a", "libopus", byFfmpeg.getFullPathName() }));

    const auto outcome = rendertest::render (input, output, rendertest::optionsFor ({ "--no-loudness" }, "tone.mkv"));
    ASSERT_TRUE (outcome.ok) << outcome.cause;
    // A single line: one Opus stream, marked default, and no video.
    EXPECT_EQ (streamLines (output).joinIntoString ("\n"), "stream|index=0|codec_name=opus|codec_type=audio|disposition:default=1");
    EXPECT_NEAR ((double) loudestSample (decodeOnTimeline (output, folder.getChildFile ("ours.raw"))),
                 (double) loudestSample (decodeOnTimeline (byFfmpeg, folder.getChildFile ("theirs.raw"))), 1.0);
}

// M4A from a WAV at each rate: the edit list holds the length to the sample (ffprobe reads it,
// as players and our reader trim by it) and the priming is trimmed (the click in its place as
// ffmpeg decodes it). ffmpeg 5.1 decodes the last frame whole: its length is up to one frame over.
TEST_F (MediaWrite, M4aHoldsItsLengthToTheSample)
{
    struct Case { double rate; int channels; int length; double writtenRate; };
    // None of these lengths fills its last AAC frame. 54441, for one, is 53 frames of 1024 and 169
    // samples more, so a writer that gave whole frames as the length would be found out.
    const Case cases[] {
        { 44100.0, 2, 54441, 44100.0 },
        { 48000.0, 1, 48007, 48000.0 },
        { 22050.0, 2, 30001, 22050.0 },
        { 37800.0, 2, 40000, 44100.0 }, // a rate AAC lacks: the next one up
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.rate);
        const auto input = folder.getChildFile ("in.wav"), output = folder.getChildFile ("out.m4a");
        output.deleteFile();
        juce::AudioBuffer<float> audio (c.channels, c.length);
        audio.clear();
        const auto click = c.length / 3;

        for (int channel = 0; channel < c.channels; ++channel)
        {
            for (int i = 0; i < c.length; ++i)
                audio.setSample (channel, i, 0.05f * (float) std::sin (0.05 * i));

            // Set after the loop, which would otherwise write the tone over it.
            audio.setSample (channel, click, 0.9f);
        }

        rendertest::writeAudio (input, audio, c.rate, 16, false);
        const auto outcome = rendertest::render (input, output, rendertest::optionsFor ({}, "out.m4a"));
        ASSERT_TRUE (outcome.ok) << outcome.cause;

        // The resampler's own count, so its rounding is not repeated here. 40000 samples from
        // 37800 to 44100 Hz grow by 7/6, to about 46667.
        const auto expected = Resampler::outputLengthFor (c.length, c.rate, c.writtenRate);
        // duration_ts is compared with a sample count, so the stream's time base has to be one
        // sample at the written rate.
        EXPECT_EQ (probe (output, { "-show_entries", "stream=codec_name,profile,sample_rate,duration_ts" }).trim(),
                   "stream|codec_name=aac|profile=LC|sample_rate=" + juce::String ((int) c.writtenRate) + "|duration_ts=" + juce::String (expected));

        juce::String error;
        const auto decoded = InputAudio::open (std::make_unique<juce::FileInputStream> (output), error);
        ASSERT_NE (decoded, nullptr) << error;
        EXPECT_EQ (decoded->getLength(), expected);

        const auto byFfmpeg = decodeOnTimeline (output, folder.getChildFile ("out.raw"));
        EXPECT_GE ((juce::int64) byFfmpeg.size(), expected);
        // Allows an excess of up to 1024 samples, the whole last frame; the lower bound above
        // allows no sample to be missing.
        EXPECT_LT ((juce::int64) byFfmpeg.size(), expected + 1024 + 1);
        // The click moves with the rate: at 37800 Hz it is sample 13333, which is 15555.2 at 44100
        // Hz. Priming left untrimmed would put it about a frame late.
        EXPECT_NEAR ((double) loudestSample (byFfmpeg), click * c.writtenRate / c.rate, 1.0);
    }
}

TEST_F (MediaWrite, M4aDeliversItsRuleAsFfmpegReadsIt)
{
    const auto input = folder.getChildFile ("voice.wav"), output = folder.getChildFile ("voice.m4a");
    // The fixed seed makes the same noise on every run, so the loudness figures do not wander
    // between runs.
    ASSERT_TRUE (makeWithFfmpeg ({ "-f", "lavfi", "-i", "anoisesrc=d=8:c=pink:r=44100:a=0.3:seed=1,lowpass=f=4000", "-ac", "2",
                                   "-c:a", "pcm_s24le", input.getFullPathName() }));

    const auto outcome = rendertest::render (input, output, rendertest::optionsFor ({ "--delivery", "podcast" }, "voice.m4a"));
    ASSERT_TRUE (outcome.ok) << outcome.cause;
    EXPECT_TRUE (outcome.measuredDecoded);

    const auto reading = readByEbur128 (output);
    EXPECT_NEAR (reading.integratedLufs, -16.0, 0.5);
    EXPECT_LE (reading.truePeakDb, -1.0);
    // The renderer's own figure is held to ffmpeg's reading of the finished file, so the loudness
    // it reports must be that of what was delivered.
    EXPECT_NEAR (reading.integratedLufs, outcome.stats.outputLoudness.integratedLufs, 0.2);
}

// Tags and a cover from a FLAC file, iTunSMPB and ReplayGain, written and read back by mutagen.
TEST_F (MediaWrite, M4aCarriesTagsAndCoverAsItunesItems)
{
    // Asked for here and not in SetUp, since no other test needs it. Without Python or mutagen the
    // answer is not "yes" and the test is skipped.
    if (run ({ python.getFullPathName(), "-c", "import mutagen; print('yes')" }).trim() != "yes")
        GTEST_SKIP() << "needs python3-mutagen";

    const auto input = folder.getChildFile ("song.flac"), output = folder.getChildFile ("song.m4a");
    // One second at 44100 Hz. The frame counts expected at the end follow from this length, so the
    // two must change together.
    juce::AudioBuffer<float> audio (2, 44100);

    for (int i = 0; i < audio.getNumSamples(); ++i)
        for (int channel = 0; channel < 2; ++channel)
            audio.setSample (channel, i, 0.2f * (float) std::sin (0.03 * i));

    rendertest::writeAudio (input, audio, 44100.0, 16, false);
    // With "tag" the script tags the FLAC file and prints the cover's MD5; with any other word it
    // reads an M4A and prints the tags on one line, then iTunSMPB, then the track gain. The
    // cover's bytes are no real picture: an equal MD5 shows that they were carried over unchanged.
    // fromUTF8 is needed for the Ü in the title.
    const auto script = juce::String::fromUTF8 (R"(
import sys, hashlib
from mutagen.flac import FLAC, Picture
from mutagen.mp4 import MP4
if sys.argv[1] == 'tag':
    f = FLAC(sys.argv[2]); f['TITLE'] = 'Über Song'; f['ARTIST'] = 'The Band'; f['ALBUM'] = 'First'; f['TRACKNUMBER'] = '3'
    p = Picture(); p.type = 3; p.mime = 'image/png'; p.data = b'\x89PNG\r\n\x1a\n' + bytes(range(200)); f.add_picture(p); f.save()
    print(hashlib.md5(p.data).hexdigest())
else:
    t = MP4(sys.argv[2]).tags
    print(t['\xa9nam'][0], t['\xa9ART'][0], t['\xa9alb'][0], t['trkn'][0][0], t['covr'][0].imageformat == 14, hashlib.md5(bytes(t['covr'][0])).hexdigest(), sep='|')
    print(bytes(t['----:com.apple.iTunes:iTunSMPB'][0]).decode())
    print(bytes(t['----:com.apple.iTunes:replaygain_track_gain'][0]).decode())
)");
    const auto scriptFile = folder.getChildFile ("tags.py");
    ASSERT_TRUE (scriptFile.replaceWithText (script));
    const auto coverMd5 = run ({ python.getFullPathName(), scriptFile.getFullPathName(), "tag", input.getFullPathName() }).trim();
    // An MD5 is 32 hex digits. Any other length means the tagging failed, and the render would
    // have nothing to carry.
    ASSERT_EQ (coverMd5.length(), 32);

    const auto outcome = rendertest::render (input, output, rendertest::optionsFor ({ "--replaygain" }, "song.m4a"));
    ASSERT_TRUE (outcome.ok) << outcome.cause;
    // Priming and audio make 1024 + 44100 = 45124 samples; the next multiple of 1024 is 46080, or
    // 45 frames, which leaves 956 of padding. In hex the three are 400, 3BC and AC44. The gain's
    // text comes from the renderer's measured loudness, through the same function that formats it
    // elsewhere.
    EXPECT_EQ (run ({ python.getFullPathName(), scriptFile.getFullPathName(), "read", output.getFullPathName() }).trim(),
               juce::String::fromUTF8 ("Über Song|The Band|First|3|True|") + coverMd5
                   // 1024 samples of priming, 956 of padding to the 45th frame, 44100 of audio.
                   + "\n 00000000 00000400 000003BC 000000000000AC44 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000"
                   // ReplayGain as freeform items, the names players look for.
                   + "\n" + FileTags::replayGainText (outcome.stats.outputLoudness.integratedLufs));
}

TEST_F (MediaWrite, M4bKeepsItsChapters)
{
    const auto chapters = folder.getChildFile ("chapters.txt");
    ASSERT_TRUE (chapters.replaceWithText (";FFMETADATA1\ntitle=Book\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1500\ntitle=Opening\n"
                                           "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1500\nEND=4000\ntitle=The Rest\n"));
    const auto input = folder.getChildFile ("book.m4b"), output = folder.getChildFile ("out.m4b");
    // The tone is input 0 and the chapter file input 1, so both the title and the chapters are
    // taken from 1. The last chapter ends at 4000 ms, where the 4 s tone does.
    ASSERT_TRUE (makeWithFfmpeg (joined ({ toneWithClick, { "-i", chapters.getFullPathName(), "-map_metadata", "1", "-map_chapters", "1",
                                           "-c:a", "aac", "-f", "ipod", input.getFullPathName() } })));

    const auto outcome = rendertest::render (input, output, rendertest::optionsFor ({ "--delivery", "podcast" }, "out.m4b"));
    ASSERT_TRUE (outcome.ok) << outcome.cause;
    const auto titles = probe (output, { "-show_entries", "chapter=start_time,end_time:chapter_tags=title" });
    // The input as ffprobe reads it is the reference, so rounding of times in the container does
    // not matter. The next check asks for a title by name, since two empty answers would be equal
    // as well.
    EXPECT_EQ (titles, probe (input, { "-show_entries", "chapter=start_time,end_time:chapter_tags=title" }));
    EXPECT_TRUE (titles.contains ("title=The Rest")) << titles;
    EXPECT_EQ (probe (output, { "-show_entries", "format_tags=title" }).trim(), "format|tag:title=Book");
}

// A suite name of its own, because GoogleTest does not let TEST and TEST_F share one.
TEST (MediaWriteNames, OutputNamesPickTheContainer)
{
    using Format = RenderOptions::Format;
    // "b.M4B" is there for the case of the extension, which must not matter.
    const std::pair<const char*, Format> cases[] {
        { "b.m4a", Format::aac }, { "b.M4B", Format::aac }, { "b.mp4", Format::mp4 }, { "b.m4v", Format::mp4 },
        { "b.mov", Format::mov }, { "b.mkv", Format::mkv }, { "b.webm", Format::webm },
    };

    // The input is a.mp4 throughout, so the format can come from the output's name alone.
    for (const auto& [name, format] : cases)
        EXPECT_EQ (rendertest::parse ({ "a.mp4", name }).formatFor (name), format) << name;

    // The codec a video's audio gets, and the rates it is written at.
    using Container = AudioFileWriter::Container;
    using Codec = AudioFileWriter::AudioCodec;
    EXPECT_EQ (AudioFileWriter::codecNameOf (Container::mp4), "AAC");
    EXPECT_EQ (AudioFileWriter::codecNameOf (Container::webm), "Opus");
    EXPECT_EQ (AudioFileWriter::codecNameOf (Container::matroska, Codec::aac), "AAC");
    // Opus in WebM is written at 48000 Hz whatever the source's rate; AAC keeps a rate it has,
    // such as 44100. 176400 is above every rate AAC has, and comes down to 48000.
    EXPECT_EQ (AudioFileWriter::rateFor (Container::webm, 44100.0), 48000.0);
    EXPECT_EQ (AudioFileWriter::rateFor (Container::mov, 44100.0), 44100.0);
    EXPECT_EQ (AudioFileWriter::rateFor (Container::m4a, 176400.0), 48000.0);
    EXPECT_EQ (AudioFileWriter::defaultBitrateKbps (Container::m4a, 44100.0, 2), 192);
    EXPECT_EQ (AudioFileWriter::defaultBitrateKbps (Container::webm, 48000.0, 2), 128);
}
} // namespace
