#pragma once

#include "render/FileRenderer.h"
#include "render/cli/SettingsFromOptions.h"
#include "TestSignals.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdlib>
#include <optional>
#include <vector>

// Audio files on disk for the renderer's tests, in a folder that goes away with the fixture.
namespace rendertest
{
struct Folder
{
    juce::TemporaryFile holder;
    juce::File dir;

    Folder() : dir (holder.getFile()) { dir.createDirectory(); }
    ~Folder() { dir.deleteRecursively(); }

    juce::File operator/ (const juce::String& name) const { return dir.getChildFile (name); }

    // Everything in the folder, so that a test can see that no temporary file was left behind.
    juce::StringArray names() const
    {
        juce::StringArray result;
        for (const auto& entry : juce::RangedDirectoryIterator (dir, false, "*", juce::File::findFiles))
            result.add (entry.getFile().getFileName());
        result.sort (false);
        return result;
    }
};

// Test files are written and read back with libsndfile directly, not through the renderer's own classes.
inline int sndfileFormatFor (const juce::File& file, int bits, bool floatingPoint)
{
    const auto pcm = floatingPoint ? (bits == 64 ? SF_FORMAT_DOUBLE : SF_FORMAT_FLOAT)
                   : bits == 8     ? SF_FORMAT_PCM_U8
                   : bits == 16    ? SF_FORMAT_PCM_16
                   : bits == 24    ? SF_FORMAT_PCM_24
                                   : SF_FORMAT_PCM_32;

    if (file.hasFileExtension (".flac")) return SF_FORMAT_FLAC | (bits <= 16 ? SF_FORMAT_PCM_16 : SF_FORMAT_PCM_24);
    if (file.hasFileExtension (".ogg"))  return SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    if (file.hasFileExtension (".opus")) return SF_FORMAT_OGG | SF_FORMAT_OPUS;
    if (file.hasFileExtension (".mp3"))  return SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
    if (file.hasFileExtension (".aiff")) return SF_FORMAT_AIFF | pcm;
    if (file.hasFileExtension (".caf"))  return SF_FORMAT_CAF | pcm;
    if (file.hasFileExtension (".w64"))  return SF_FORMAT_W64 | pcm;
    if (file.hasFileExtension (".rf64")) return SF_FORMAT_RF64 | pcm;
    return SF_FORMAT_WAV | pcm;
}

inline void writeAudio (const juce::File& file, const juce::AudioBuffer<float>& audio, double sampleRate,
                        int bits = 32, bool floatingPoint = true)
{
    SF_INFO info {};
    info.samplerate = (int) sampleRate;
    info.channels = audio.getNumChannels();
    info.format = sndfileFormatFor (file, bits, floatingPoint);
    auto* sound = sf_open (file.getFullPathName().toRawUTF8(), SFM_WRITE, &info);
    ASSERT_NE (sound, nullptr) << file.getFileName() << ": " << sf_strerror (nullptr);
    sf_command (sound, SFC_SET_CLIPPING, nullptr, SF_TRUE); // integers beyond full scale would wrap round

    std::vector<float> interleaved ((size_t) (audio.getNumSamples() * audio.getNumChannels()));
    for (int channel = 0; channel < audio.getNumChannels(); ++channel)
        for (int i = 0; i < audio.getNumSamples(); ++i)
            interleaved[(size_t) (i * audio.getNumChannels() + channel)] = audio.getSample (channel, i);

    EXPECT_EQ (sf_writef_float (sound, interleaved.data(), audio.getNumSamples()), audio.getNumSamples());
    ASSERT_EQ (sf_close (sound), 0);
}

struct ReadBack
{
    juce::AudioBuffer<float> audio;
    double sampleRate = 0.0;
    int bits = 0;
    bool floatingPoint = false;
    juce::String format; // libsndfile's name of the container, "WAV (Microsoft)"
};

inline ReadBack readAudio (const juce::File& file)
{
    ReadBack result;
    SF_INFO info {};
    auto* sound = sf_open (file.getFullPathName().toRawUTF8(), SFM_READ, &info);

    if (sound == nullptr)
        return result;

    std::vector<float> interleaved ((size_t) (info.frames * info.channels));
    const auto got = (int) sf_readf_float (sound, interleaved.data(), info.frames);
    result.audio.setSize (info.channels, got);
    for (int channel = 0; channel < info.channels; ++channel)
        for (int i = 0; i < got; ++i)
            result.audio.setSample (channel, i, interleaved[(size_t) (i * info.channels + channel)]);

    const auto subformat = info.format & SF_FORMAT_SUBMASK;
    result.sampleRate = info.samplerate;
    result.floatingPoint = subformat == SF_FORMAT_FLOAT || subformat == SF_FORMAT_DOUBLE;
    result.bits = subformat == SF_FORMAT_PCM_16 ? 16 : subformat == SF_FORMAT_PCM_24 ? 24 : subformat == SF_FORMAT_PCM_S8 || subformat == SF_FORMAT_PCM_U8 ? 8 : 32;

    SF_FORMAT_INFO formatInfo {};
    formatInfo.format = info.format & SF_FORMAT_TYPEMASK;
    sf_command (sound, SFC_GET_FORMAT_INFO, &formatInfo, sizeof (formatInfo));
    result.format = formatInfo.name;
    sf_close (sound);
    return result;
}

// The renderer takes paths as the bytes given; the tests' folders have plain names.
inline std::string pathOf (const juce::File& file)
{
    return file.getFullPathName().toStdString();
}

// TMPDIR pointed at a folder of the test's own, so that what is left in it can be seen.
struct ScopedTemporaryFolder
{
    explicit ScopedTemporaryFolder (const juce::File& folder)
    {
        if (const auto* old = std::getenv ("TMPDIR"))
            previous = old;

        ::setenv ("TMPDIR", pathOf (folder).c_str(), 1);
    }

    ~ScopedTemporaryFolder()
    {
        if (previous)
            ::setenv ("TMPDIR", previous->c_str(), 1);
        else
            ::unsetenv ("TMPDIR");
    }

    std::optional<std::string> previous;
};

// The renderer's settings as the program makes them from a command line, for an output of this
// name: the output's extension picks the format unless --format gives one.
inline RenderSettings settingsFor (const RenderOptions& options, const std::string& outputPath = {})
{
    return SettingsFromOptions::renderSettings (options, outputPath);
}

// Renders through FileRenderer, the class the program runs for every file.
inline FileRenderer::Outcome render (const juce::File& input, const juce::File& output, const RenderOptions& options,
                                     const LimiterSettings& settings = {},
                                     std::shared_ptr<FileDescriptorOutputStream::SystemCalls> outputCalls = {})
{
    std::atomic<bool> cancel { false };
    return FileRenderer (settingsFor (options, pathOf (output)), settings, std::move (outputCalls))
        .render ({ pathOf (input), pathOf (output), input.getFileName(), output.getFileName() }, cancel, {});
}

// File::replaceWithData deletes the file when given nothing; an empty file is wanted here.
inline void writeBytes (const juce::File& file, const juce::MemoryBlock& bytes)
{
    ASSERT_TRUE (file.create().wasOk());
    juce::FileOutputStream stream (file);
    ASSERT_TRUE (stream.openedOk() && stream.setPosition (0) && stream.truncate().wasOk());
    if (! bytes.isEmpty()) // an empty block has no data pointer to hand over
    {
        ASSERT_TRUE (stream.write (bytes.getData(), bytes.getSize()));
    }
}

// Command lines as the program parses argv: every argument as it stands.
inline RenderOptions parse (std::initializer_list<const char*> arguments)
{
    return RenderOptions::parse (std::vector<std::string> (arguments.begin(), arguments.end()));
}

inline RenderOptions parse (const juce::StringArray& arguments)
{
    std::vector<std::string> texts;
    for (const auto& argument : arguments)
        texts.push_back (argument.toStdString());
    return RenderOptions::parse (texts);
}

// The options of a command line "ARGUMENTS... in OUTPUT": the output's name picks the format.
inline RenderOptions optionsFor (std::initializer_list<const char*> arguments, const char* output = "out")
{
    juce::StringArray list (arguments.begin(), (int) arguments.size());
    list.addArray (juce::StringArray ("in", output));
    return parse (list);
}
} // namespace rendertest
