#pragma once

#include "render/CheckedInputStream.h"

#include <juce_audio_formats/juce_audio_formats.h>

/** An audio input opened through JUCE's readers for the formats registered by
    registerBasicFormats, checked for what the renderer can take: one or two channels, a usable
    sample rate, and data that does not end before the length its header promises. */
class InputAudio
{
public:
    /** Returns nullptr and sets `error` when the stream holds nothing that can be rendered. */
    static std::unique_ptr<InputAudio> open (std::unique_ptr<juce::InputStream> stream, juce::String& error);

    ~InputAudio();

    /** Reads `numSamples` frames from `start` into the buffer's first channels; false (with
        `error` set) when the file ends early or the reader fails. */
    bool read (juce::AudioBuffer<float>& destination, int numSamples, juce::int64 start, juce::String& error);

    int getNumChannels() const noexcept { return numChannels; }
    double getSampleRate() const noexcept { return reader->sampleRate; }
    juce::int64 getLength() const noexcept { return reader->lengthInSamples; }
    int getBitsPerSample() const noexcept { return (int) reader->bitsPerSample; }
    bool isFloatingPoint() const noexcept { return reader->usesFloatingPointData; }
    juce::String getFormatName() const { return reader->getFormatName(); }

private:
    enum class EndCheck { none, anyShortRead, readPastEnd };

    InputAudio (std::unique_ptr<juce::AudioFormatReader>, CheckedInputStream&, EndCheck);

    std::unique_ptr<juce::AudioFormatReader> reader;
    CheckedInputStream& stream; // owned by the reader
    EndCheck endCheck;
    int numChannels;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (InputAudio)
};
