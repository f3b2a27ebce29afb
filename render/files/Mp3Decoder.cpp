#include "render/files/Mp3Decoder.h"

#include <mpg123.h>

namespace
{
ssize_t readFromStream (void* stream, void* destination, size_t numBytes)
{
    const auto toRead = (int) juce::jmin (numBytes, (size_t) std::numeric_limits<int>::max());
    return static_cast<juce::InputStream*> (stream)->read (destination, toRead);
}

off_t seekInStream (void* handle, off_t offset, int whence)
{
    auto& stream = *static_cast<juce::InputStream*> (handle);
    const auto base = whence == SEEK_CUR ? stream.getPosition() : whence == SEEK_END ? stream.getTotalLength() : 0;
    const auto target = base + (juce::int64) offset;

    if (target < 0 || ! stream.setPosition (target))
        return -1;

    return (off_t) stream.getPosition();
}

struct HandleDeleter
{
    void operator() (mpg123_handle* handle) const noexcept { mpg123_delete (handle); }
};
using Handle = std::unique_ptr<mpg123_handle, HandleDeleter>;

// A decoder on the stream, its format read from the first frame; `flags` adds to the usual ones.
Handle openHandle (juce::InputStream& stream, long flags, long& rate, int& channels, juce::String& error)
{
    int status = MPG123_OK;
    Handle handle (mpg123_new (nullptr, &status));

    if (handle == nullptr)
    {
        error = juce::String ("the MP3 decoder cannot start: ") + mpg123_plain_strerror (status);
        return nullptr;
    }

    auto* h = handle.get();

    // Quiet: the library would otherwise print its own notes on damaged frames to standard error.
    mpg123_param (h, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_GAPLESS | MPG123_FORCE_FLOAT | flags, 0.0);
    mpg123_param (h, MPG123_REMOVE_FLAGS, MPG123_AUTO_RESAMPLE, 0.0);
    mpg123_param (h, MPG123_RESYNC_LIMIT, 1024.0 * 64.0, 0.0);

    // Float output at the stream's own rate and channel count, whatever they are.
    mpg123_format_none (h);
    const long* rates = nullptr;
    size_t numRates = 0;
    mpg123_rates (&rates, &numRates);

    for (size_t i = 0; i < numRates; ++i)
        mpg123_format (h, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);

    stream.setPosition (0);
    int encoding = 0;

    if (mpg123_replace_reader_handle (h, readFromStream, seekInStream, nullptr) != MPG123_OK
        || mpg123_open_handle (h, &stream) != MPG123_OK
        || mpg123_getformat (h, &rate, &channels, &encoding) != MPG123_OK)
    {
        error = "not an audio file that can be read (MP3: " + juce::String (mpg123_strerror (h)) + ")";
        return nullptr;
    }

    return handle;
}

// libmpg123 calls the length of a constant-bit-rate file without an info frame accurate too, an
// estimate from the file's size, which an ID3v2 tag's padding makes too long: the length promised
// is the info frame's only when ignoring that frame gives another.
bool promisedByInfoFrame (juce::InputStream& stream, juce::int64 promised)
{
    long rate = 0;
    int channels = 0;
    juce::String ignored;
    const auto estimating = openHandle (stream, MPG123_IGNORE_INFOFRAME, rate, channels, ignored);
    return estimating == nullptr || (juce::int64) mpg123_length (estimating.get()) != promised;
}
} // namespace

Mp3Decoder::Mp3Decoder (mpg123_handle* handleIn, int numChannelsIn, double sampleRateIn, juce::int64 lengthIn)
    : handle (handleIn), numChannels (numChannelsIn), sampleRate (sampleRateIn), length (lengthIn)
{
}

Mp3Decoder::~Mp3Decoder()
{
    mpg123_delete (handle);
}

std::unique_ptr<Mp3Decoder> Mp3Decoder::open (juce::InputStream& stream, juce::String& error)
{
    // Safe to call more than once, and from several threads: it only fills constant tables.
    mpg123_init();

    long rate = 0;
    int channels = 0;
    auto handle = openHandle (stream, 0, rate, channels, error);

    if (handle == nullptr)
        return nullptr;

    auto* h = handle.get();

    // Before the scan, a length the decoder calls accurate: the file's Xing/Info header's, or an
    // estimate (see promisedByInfoFrame).
    double accurate = 0.0;
    long accurateFlag = 0;
    mpg123_getstate (h, MPG123_ACCURATE, &accurateFlag, &accurate);
    const auto promised = accurateFlag != 0 ? (juce::int64) mpg123_length (h) : (juce::int64) -1;

    if (mpg123_scan (h) != MPG123_OK)
    {
        error = "not an audio file that can be read (MP3: " + juce::String (mpg123_strerror (h)) + ")";
        return nullptr;
    }

    const auto counted = (juce::int64) mpg123_length (h);

    if (counted <= 0)
    {
        error = "not an audio file that can be read (no MP3 audio frames)";
        return nullptr;
    }

    if (promised > counted && promisedByInfoFrame (stream, promised))
    {
        error = "truncated: the file ends before the length its header gives";
        return nullptr;
    }

    if (mpg123_seek (h, 0, SEEK_SET) < 0)
    {
        error = "not an audio file that can be read (MP3: " + juce::String (mpg123_strerror (h)) + ")";
        return nullptr;
    }

    return std::unique_ptr<Mp3Decoder> (new Mp3Decoder (handle.release(), channels, (double) rate, counted));
}

int Mp3Decoder::read (float* interleaved, int numFrames)
{
    const auto frameBytes = sizeof (float) * (size_t) numChannels;
    auto* destination = reinterpret_cast<unsigned char*> (interleaved);
    size_t done = 0;
    const auto wanted = frameBytes * (size_t) numFrames;

    while (done < wanted)
    {
        size_t decoded = 0;
        const auto status = mpg123_read (handle, destination + done, wanted - done, &decoded);
        done += decoded;

        if (status == MPG123_DONE)
            break;

        if (status != MPG123_OK && status != MPG123_NEW_FORMAT)
            return -1;

        if (status == MPG123_NEW_FORMAT)
        {
            long rate = 0;
            int channels = 0, encoding = 0;
            mpg123_getformat (handle, &rate, &channels, &encoding);

            // A stream that changes its format part-way cannot be rendered as one file.
            if (channels != numChannels || ! juce::exactlyEqual ((double) rate, sampleRate))
                return -1;
        }
    }

    return (int) (done / frameBytes);
}

bool Mp3Decoder::seek (juce::int64 position)
{
    return mpg123_seek (handle, (off_t) position, SEEK_SET) == (off_t) position;
}

juce::String Mp3Decoder::getError() const
{
    return mpg123_strerror (handle);
}
