// Albums as a set: every output's place checked before the first pass, the files put in place all
// together or not at all, the same file never counted twice, a lossy set rendered again until it
// keeps the rule, and album ReplayGain tags; and --analyze measuring a lossy format as decoded.

#include "RenderTestFiles.h"
#include "ShapedSignals.h"
#include "render/AlbumRenderer.h"
#include "render/files/FileTags.h"

#include <cerrno>
#include <taglib/fileref.h>
#include <taglib/tpropertymap.h>
#include <unistd.h>

namespace
{
// Three tracks of pink noise, 12 dB apart, and a folder "out" for the set.
struct Album
{
    rendertest::Folder folder;
    std::vector<FileRenderer::Job> jobs;
    std::atomic<bool> cancel { false };

    explicit Album (const juce::String& extension)
    {
        const float levels[] { -6.0f, 0.0f, -12.0f };
        (folder / "out").createDirectory();

        for (int i = 0; i < 3; ++i)
        {
            const juce::String name = juce::String::charToString ((juce::juce_wchar) ('a' + i));
            auto audio = shapedsignals::pinkNoise (4.0, 11 + i);
            audio.applyGain (juce::Decibels::decibelsToGain (levels[i]));
            rendertest::writeAudio (folder / (name + ".wav"), audio, 48000.0, 24, false);
            addJob (name + ".wav", "out/" + name + extension);
        }
    }

    void addJob (const juce::String& input, const juce::String& output)
    {
        jobs.push_back ({ rendertest::pathOf (folder / input), rendertest::pathOf (folder / output), input, output });
    }

    AlbumRenderer::Outcome render (std::initializer_list<const char*> arguments,
                                   std::shared_ptr<FileDescriptorOutputStream::SystemCalls> calls = {}, int threads = 2)
    {
        juce::StringArray list { "--album", "--out-dir", "out" };

        for (auto* argument : arguments)
            list.add (argument);

        list.add ("a.wav");
        return AlbumRenderer (rendertest::settingsFor (rendertest::parse (list)), {}, std::move (calls)).render (jobs, threads, cancel, {});
    }

    juce::StringArray outputs() const
    {
        juce::StringArray result;

        for (const auto& entry : juce::RangedDirectoryIterator (folder / "out", false, "*", juce::File::findFilesAndDirectories))
            result.add (entry.getFile().getFileName());

        result.sort (false);
        return result;
    }

    // The set's loudness as our meter reads the files written, decoded where lossy.
    double pooledLufs() const
    {
        std::vector<std::unique_ptr<LoudnessMeter>> meters;
        std::vector<const LoudnessMeter*> pooled;

        for (const auto& job : jobs)
        {
            const auto read = rendertest::readAudio (juce::File (job.output));
            meters.push_back (std::make_unique<LoudnessMeter> (read.audio.getNumChannels(), read.sampleRate, LoudnessMeter::Mode::full,
                                                               read.audio.getNumSamples()));
            meters.back()->add (read.audio, read.audio.getNumSamples());
            pooled.push_back (meters.back().get());
        }

        return LoudnessMeter::pooledIntegratedLufs (pooled);
    }
};

// Writes, or the last sync, fail for every file whose temporary name holds `victim`.
struct FailingFor : FileDescriptorOutputStream::SystemCalls
{
    FailingFor (std::string victimIn, bool atSyncIn) : victim (std::move (victimIn)), atSync (atSyncIn) {}

    ssize_t write (int fd, const void* data, size_t numBytes) override
    {
        return ! atSync && isVictim (fd) ? failWith (ENOSPC) : SystemCalls::write (fd, data, numBytes);
    }

    int sync (int fd) override { return atSync && isVictim (fd) ? failWith (EIO) : SystemCalls::sync (fd); }

    bool isVictim (int fd) const
    {
        char target[4096] {};
        const auto length = ::readlink (("/proc/self/fd/" + std::to_string (fd)).c_str(), target, sizeof (target) - 1);
        return length > 0 && std::string (target, (size_t) length).find (victim) != std::string::npos;
    }

    static int failWith (int cause)
    {
        errno = cause;
        return -1;
    }

    std::string victim;
    bool atSync;
};

TagLib::PropertyMap tagsOf (const juce::String& path)
{
    const TagLib::FileRef file (path.toRawUTF8());
    return file.isNull() ? TagLib::PropertyMap() : file.file()->properties();
}

juce::String field (const TagLib::PropertyMap& tags, const char* name)
{
    return tags.contains (name) ? juce::String::fromUTF8 (tags[name].front().toCString (true)) : juce::String();
}

TEST (RenderAlbum, ALossyAlbumThatMissesIsRenderedAgainAndKeepsTheRule)
{
    // Pink noise at 96 kbit/s: the encoder takes loudness off, so the first set of MP3s misses.
    Album album (".mp3");
    const auto outcome = album.render ({ "--format", "mp3", "--bitrate", "96", "--target-lufs", "-16", "--max-true-peak", "-1" });
    ASSERT_TRUE (outcome.ok) << outcome.subject << ": " << outcome.cause;
    EXPECT_GE (outcome.renders, 2) << "the first set met the rule: the case shows nothing";
    EXPECT_LE (outcome.renders, FileRenderer::maxRenders);

    // The files as a listener's decoder gives them keep the rule, and the album line says so.
    EXPECT_NEAR (album.pooledLufs(), -16.0, 0.1);
    EXPECT_NEAR (outcome.loudnessLufs, album.pooledLufs(), 0.05);
    EXPECT_LE (outcome.truePeakDb, -1.0);
    EXPECT_EQ (album.outputs(), juce::StringArray ("a.mp3", "b.mp3", "c.mp3"));

    for (const auto& file : outcome.files)
        EXPECT_TRUE (file.ok && file.measuredDecoded);

    // Analysing the set plans what was delivered: the same renders, gain and loudness.
    auto jobs = album.jobs;

    for (auto& job : jobs)
        job.output.clear();

    const auto analyse = rendertest::parse ({ "--album", "--analyze", "--format", "mp3", "--bitrate", "96", "--target-lufs", "-16", "--max-true-peak", "-1", "a.wav" });
    const auto analysed = AlbumRenderer (rendertest::settingsFor (analyse), {}).render (jobs, 2, album.cancel, {});
    ASSERT_TRUE (analysed.ok) << analysed.subject << ": " << analysed.cause;
    EXPECT_EQ (analysed.renders, outcome.renders);
    EXPECT_EQ (analysed.outputGainDb, outcome.outputGainDb);
    EXPECT_NEAR (analysed.loudnessLufs, outcome.loudnessLufs, 0.01);
    EXPECT_EQ (album.outputs(), juce::StringArray ("a.mp3", "b.mp3", "c.mp3"));
}

TEST (RenderAlbum, EveryOutputIsCheckedBeforeTheFirstPass)
{
    struct Case
    {
        const char* name;
        std::function<void (Album&)> arrange;
        juce::String subject, cause;
    };

    const Case cases[] {
        { "one output already there", [] (Album& a) { rendertest::writeBytes (a.folder / "out/b.wav", juce::MemoryBlock ("keep", 4)); },
          "out/b.wav", "already exists (use --force to overwrite)" },
        { "an output that is a folder", [] (Album& a) { (a.folder / "out/c.wav").createDirectory(); },
          "out/c.wav", "is a folder" },
        { "an output that is another track's input", [] (Album& a) { a.jobs[2].output = a.jobs[0].input; a.jobs[2].outputName = "a.wav"; },
          "a.wav", "is an input file of the album" },
    };

    for (const auto& testCase : cases)
    {
        SCOPED_TRACE (testCase.name);
        Album album (".wav");
        testCase.arrange (album);
        const auto before = album.outputs();
        const auto outcome = album.render ({ "--target-lufs", "-18" });

        EXPECT_FALSE (outcome.ok);
        EXPECT_EQ (outcome.subject, testCase.subject);
        EXPECT_TRUE (outcome.cause.startsWith (testCase.cause)) << outcome.cause;
        EXPECT_EQ (outcome.passes, 0);
        EXPECT_TRUE (outcome.files.empty());
        EXPECT_EQ (album.outputs(), before);
    }

    // Already there, but nothing in the way with --force: the whole set is written.
    Album forced (".wav");
    rendertest::writeBytes (forced.folder / "out/b.wav", juce::MemoryBlock ("old", 3));
    EXPECT_TRUE (forced.render ({ "--force", "--target-lufs", "-18" }).ok);
    EXPECT_EQ (forced.outputs(), juce::StringArray ("a.wav", "b.wav", "c.wav"));
}

TEST (RenderAlbum, AFailureInTheLastFileLeavesNoneOfTheOutputs)
{
    struct Case
    {
        bool atSync;
        int threads;
        const char* cause;
    };

    // A full disk while the last file is written; or its last sync failing, found only as the
    // files are put in place, after the others are.
    for (const auto& testCase : { Case { false, 1, "No space left on device" }, Case { false, 3, "No space left on device" },
                                  Case { true, 1, "Input/output error" } })
    {
        SCOPED_TRACE (testCase.atSync ? "sync" : "write");
        Album album (".flac");
        const auto outcome = album.render ({ "--target-lufs", "-18" }, std::make_shared<FailingFor> ("c.flac.tmp-", testCase.atSync), testCase.threads);

        EXPECT_FALSE (outcome.ok);
        EXPECT_EQ (outcome.subject, "out/c.flac");
        EXPECT_TRUE (outcome.cause.contains (testCase.cause)) << outcome.cause;
        EXPECT_EQ (album.outputs(), juce::StringArray()) << "no output, and no temporary file either";
    }
}

TEST (RenderAlbum, TheSameFileNamedTwiceIsRefusedBeforeAnyPass)
{
    struct Case
    {
        const char* name;
        std::function<juce::String (Album&)> secondName; // the second name of a.wav, as the user wrote it
    };

    const Case cases[] {
        { "the same name", [] (Album&) { return juce::String ("a.wav"); } },
        { "through ./", [] (Album&) { return juce::String ("./a.wav"); } },
        { "a hard link", [] (Album& a)
          {
              EXPECT_EQ (::link (rendertest::pathOf (a.folder / "a.wav").c_str(), rendertest::pathOf (a.folder / "linked.wav").c_str()), 0);
              return juce::String ("linked.wav");
          } },
    };

    for (const auto& testCase : cases)
    {
        SCOPED_TRACE (testCase.name);
        Album album (".wav");
        const auto second = testCase.secondName (album);
        album.addJob (second, "out/d.wav");
        const auto outcome = album.render ({ "--target-lufs", "-18" });

        EXPECT_FALSE (outcome.ok);
        EXPECT_TRUE (outcome.usage);
        EXPECT_EQ (outcome.subject, second);
        EXPECT_TRUE (outcome.cause.contains ("same file as a.wav")) << outcome.cause;
        EXPECT_EQ (outcome.passes, 0);
        EXPECT_EQ (album.outputs(), juce::StringArray());
    }
}

TEST (RenderAlbum, ReplayGainCarriesTheAlbumsGainBesideEachTracks)
{
    struct Case
    {
        const char* extension;
        const char* format;
    };

    for (const auto& testCase : { Case { ".flac", "flac" }, Case { ".mp3", "mp3" }, Case { ".wav", "wav" }, Case { ".opus", "opus" } })
    {
        SCOPED_TRACE (testCase.extension);
        Album album (testCase.extension);
        const auto outcome = album.render ({ "--replaygain", "--format", testCase.format, "--target-lufs", "-18" });
        ASSERT_TRUE (outcome.ok) << outcome.subject << ": " << outcome.cause;
        juce::StringArray trackGains;

        for (const auto& job : album.jobs)
        {
            const auto tags = tagsOf (job.output);

            if (juce::String (testCase.format) == "opus")
            {
                // RFC 7845: Q7.8 relative to -23 LUFS; the album's, not the track's.
                EXPECT_EQ (field (tags, "R128_ALBUM_GAIN"), juce::String (FileTags::r128GainQ78 (outcome.loudnessLufs)));
                trackGains.add (field (tags, "R128_TRACK_GAIN"));
                continue;
            }

            // One album gain for all, of the set's loudness, and the loudest true peak of any track.
            EXPECT_EQ (field (tags, "REPLAYGAIN_ALBUM_GAIN"), FileTags::replayGainText (outcome.loudnessLufs));
            EXPECT_EQ (field (tags, "REPLAYGAIN_ALBUM_PEAK"), FileTags::replayGainPeakText (outcome.truePeakDb));
            EXPECT_NEAR (field (tags, "REPLAYGAIN_ALBUM_GAIN").getDoubleValue(), -18.0 - outcome.loudnessLufs, 0.01);
            trackGains.add (field (tags, "REPLAYGAIN_TRACK_GAIN"));
        }

        // The tracks keep their own gains, which differ: the album's is what keeps their levels.
        trackGains.removeDuplicates (false);
        EXPECT_EQ (trackGains.size(), 3) << trackGains.joinIntoString (", ");
        EXPECT_FALSE (trackGains.contains ({}));
    }
}

TEST (RenderAlbum, AnalysingALossyFormatMeasuresItAsARenderDeliversIt)
{
    Album album (".mp3");
    const auto analyse = rendertest::parse ({ "--analyze", "--format", "mp3", "--bitrate", "96", "--target-lufs", "-16", "a.wav" });
    const auto analysed = FileRenderer (rendertest::settingsFor (analyse), {}).render ({ album.jobs[0].input, {}, "a.wav", {} }, album.cancel, {});
    ASSERT_TRUE (analysed.ok) << analysed.cause;
    EXPECT_TRUE (analysed.measuredDecoded);

    // The same as a render writes and a decoder reads back, and still nothing written.
    EXPECT_EQ (album.outputs(), juce::StringArray());
    const auto rendered = rendertest::render (album.folder / "a.wav", album.folder / "out/a.mp3",
                                              rendertest::parse ({ "--bitrate", "96", "--target-lufs", "-16", "a.wav", "a.mp3" }));
    ASSERT_TRUE (rendered.ok) << rendered.cause;
    EXPECT_EQ (analysed.renders, rendered.renders);
    EXPECT_NEAR (analysed.stats.outputLoudness.integratedLufs, rendered.stats.outputLoudness.integratedLufs, 0.01);
    EXPECT_NEAR (analysed.stats.outputLoudness.integratedLufs, -16.0, 0.1);
    EXPECT_NEAR (analysed.stats.outputLoudness.truePeakDb, rendered.stats.outputLoudness.truePeakDb, 0.01);
}
} // namespace
