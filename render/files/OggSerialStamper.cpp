/*
 * Bytes written here gather in an Ogg sync buffer, and each page they complete is restamped in
 * place and sent on within the same call. An incomplete page waits for later writes, so the
 * position counts bytes taken in, not bytes sent. After a malformed page or a failed destination
 * write, every later write is refused.
 */
#include "render/files/OggSerialStamper.h"

#include <cstring>

OggSerialStamper::OggSerialStamper (std::unique_ptr<juce::OutputStream> destinationIn, std::uint32_t serialIn)
    : destination (std::move (destinationIn)), serial (serialIn)
{
    ogg_sync_init (&sync);
}

OggSerialStamper::~OggSerialStamper()
{
    ogg_sync_clear (&sync);
}

std::uint32_t OggSerialStamper::serialFor (const juce::String& description)
{
    // The hash falls from 0 up to, but not including, the limit, so the cast never meets a
    // negative number.
    return (std::uint32_t) juce::DefaultHashFunctions::generateHash (description, std::numeric_limits<int>::max());
}

bool OggSerialStamper::write (const void* data, size_t numBytes)
{
    if (failed)
        return false;

    auto* buffer = ogg_sync_buffer (&sync, (long) numBytes);

    if (buffer == nullptr || ogg_sync_wrote (&sync, (long) numBytes) != 0)
        return false;

    std::memcpy (buffer, data, numBytes);
    accepted += (juce::int64) numBytes;
    return passOnPages();
}

bool OggSerialStamper::passOnPages()
{
    ogg_page page;

    for (;;)
    {
        const auto result = ogg_sync_pageout (&sync, &page);

        if (result == 0)
            return true;

        // What libsndfile writes is whole pages; anything else is not an Ogg stream to stamp.
        if (result < 0)
            return ! (failed = true);

        // The serial number: bytes 14 to 17 of the page header, little-endian.
        for (int i = 0; i < 4; ++i)
            page.header[14 + i] = (unsigned char) (serial >> (8 * i));

        // Must follow the serial's change, since the checksum covers the header too.
        ogg_page_checksum_set (&page);

        if (! destination->write (page.header, (size_t) page.header_len) || ! destination->write (page.body, (size_t) page.body_len))
            return ! (failed = true);
    }
}

void OggSerialStamper::flush()
{
    // Bytes of a page still incomplete stay in the sync buffer.
    destination->flush();
}
