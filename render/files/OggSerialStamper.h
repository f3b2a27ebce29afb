#pragma once

#include <juce_core/juce_core.h>

#include <ogg/ogg.h>

#include <cstdint>
#include <memory>

/** An Ogg stream passed on page by page with one serial number of our choosing. libsndfile picks
    an Opus stream's serial at random, and with it every page's checksum, so the same render would
    write different bytes each run; the pages are put together again here, given `serial` and
    their checksums made anew. Writes only move forward: libsndfile never seeks back in an Ogg. */
class OggSerialStamper final : public juce::OutputStream
{
public:
    OggSerialStamper (std::unique_ptr<juce::OutputStream> destination, std::uint32_t serial);
    ~OggSerialStamper() override;

    /** A serial that follows from what describes the stream, the same every run. */
    static std::uint32_t serialFor (const juce::String& description);

    bool write (const void* data, size_t numBytes) override;
    juce::int64 getPosition() override { return accepted; }
    bool setPosition (juce::int64 position) override { return position == accepted; }
    void flush() override;

private:
    bool passOnPages();

    std::unique_ptr<juce::OutputStream> destination;
    const std::uint32_t serial;
    ogg_sync_state sync {};
    juce::int64 accepted = 0;
    bool failed = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OggSerialStamper)
};
