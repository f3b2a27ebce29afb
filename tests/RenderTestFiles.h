#pragma once

#include "render/FileRenderer.h"
#include "TestSignals.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <gtest/gtest.h>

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

inline void writeAudio (const juce::File& file, const juce::AudioBuffer<float>& audio, double sampleRate,
                        int bits = 32, bool floatingPoint = true)
{
    std::unique_ptr<juce::OutputStream> stream = std::make_unique<juce::FileOutputStream> (file);
    std::unique_ptr<juce::AudioFormat> format;

    if (file.hasFileExtension (".flac"))      format = std::make_unique<juce::FlacAudioFormat>();
    else if (file.hasFileExtension (".aiff")) format = std::make_unique<juce::AiffAudioFormat>();
    else                                      format = std::make_unique<juce::WavAudioFormat>();

    using SampleFormat = juce::AudioFormatWriterOptions::SampleFormat;
    auto writer = format->createWriterFor (stream, juce::AudioFormatWriterOptions{}
                                                       .withSampleRate (sampleRate)
                                                       .withNumChannels (audio.getNumChannels())
                                                       .withBitsPerSample (bits)
                                                       .withSampleFormat (floatingPoint ? SampleFormat::floatingPoint : SampleFormat::integral));
    ASSERT_NE (writer, nullptr);
    ASSERT_TRUE (writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples()));
}

struct ReadBack
{
    juce::AudioBuffer<float> audio;
    double sampleRate = 0.0;
    int bits = 0;
    bool floatingPoint = false;
    juce::String format;
};

inline ReadBack readAudio (const juce::File& file)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file.createInputStream()));
    ReadBack result;

    if (reader == nullptr)
        return result;

    result.audio.setSize ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&result.audio, 0, (int) reader->lengthInSamples, 0, true, true);
    result.sampleRate = reader->sampleRate;
    result.bits = (int) reader->bitsPerSample;
    result.floatingPoint = reader->usesFloatingPointData;
    result.format = reader->getFormatName();
    return result;
}

// Renders through FileRenderer, the class the program runs for every file.
inline FileRenderer::Outcome render (const juce::File& input, const juce::File& output, const RenderOptions& options,
                                     const LimiterSettings& settings = {})
{
    std::atomic<bool> cancel { false };
    return FileRenderer (options, settings).render ({ input, output, input.getFileName(), output.getFileName() }, cancel, {});
}

// File::replaceWithData deletes the file when given nothing; an empty file is wanted here.
inline void writeBytes (const juce::File& file, const juce::MemoryBlock& bytes)
{
    ASSERT_TRUE (file.create().wasOk());
    juce::FileOutputStream stream (file);
    ASSERT_TRUE (stream.openedOk() && stream.setPosition (0) && stream.truncate().wasOk());
    if (! bytes.isEmpty()) // an empty block has no data pointer to hand over
        ASSERT_TRUE (stream.write (bytes.getData(), bytes.getSize()));
}

inline RenderOptions parse (std::initializer_list<const char*> arguments)
{
    juce::StringArray list;
    for (auto* argument : arguments)
        list.add (argument);
    return RenderOptions::parse (juce::ArgumentList ("corvane-render", list));
}
} // namespace rendertest
