#pragma once

#include <juce_core/juce_core.h>

/** Passes reads through to another stream and notes when the data ran out under a reader's feet.
    JUCE's readers fill a missing stretch with silence and report success, so a truncated file
    is only visible here. */
class CheckedInputStream : public juce::InputStream
{
public:
    explicit CheckedInputStream (std::unique_ptr<juce::InputStream> sourceStream);

    juce::int64 getTotalLength() override;
    bool isExhausted() override;
    int read (void* destination, int maxBytesToRead) override;
    juce::int64 getPosition() override;
    bool setPosition (juce::int64 newPosition) override;

    /** Some read since the last reset returned fewer bytes than asked for. */
    bool cameUpShort() const noexcept { return shortRead; }

    /** Since the last reset, a read was asked for with nothing left to read, or the question
        whether the data had run out was answered yes. */
    bool readPastEnd() const noexcept { return emptyRead; }

    void resetChecks() noexcept { shortRead = emptyRead = false; }

private:
    std::unique_ptr<juce::InputStream> source;
    bool shortRead = false, emptyRead = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CheckedInputStream)
};
