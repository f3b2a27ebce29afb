/*
 * Hands calls on to the wrapped stream, which must not be null, and turns what read() and
 * isExhausted() see there into flags that stay set until resetChecks().
 */
#include "render/CheckedInputStream.h"

CheckedInputStream::CheckedInputStream (std::unique_ptr<juce::InputStream> sourceStream)
    : source (std::move (sourceStream))
{
}

juce::int64 CheckedInputStream::getTotalLength() { return source->getTotalLength(); }
// A decoder that asks whether the data has run out, and hears yes, wanted more of it.
bool CheckedInputStream::isExhausted()
{
    const auto exhausted = source->isExhausted();
    emptyRead = emptyRead || exhausted;
    return exhausted;
}
juce::int64 CheckedInputStream::getPosition() { return source->getPosition(); }
bool CheckedInputStream::setPosition (juce::int64 newPosition) { return source->setPosition (newPosition); }

int CheckedInputStream::read (void* destination, int maxBytesToRead)
{
    const auto bytesRead = source->read (destination, maxBytesToRead);

    // A request for 0 bytes proves nothing and is left out. Of 100 bytes asked for, 40 set
    // shortRead alone; none, or a negative result, set both flags.
    if (maxBytesToRead > 0 && bytesRead < maxBytesToRead)
    {
        shortRead = true;
        emptyRead = emptyRead || bytesRead <= 0;
    }

    return bytesRead;
}
