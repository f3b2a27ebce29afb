/*
 * Lets libopusfile decode the caller's juce::InputStream to interleaved floats by way of a table
 * of callbacks. open() rewinds the stream and refuses one whose links differ in channel count or
 * whose length is unknown. After that, read() and seek() share the library's one position, so a
 * read goes on where the last read or seek ended.
 */
#include "render/files/OpusFileDecoder.h"

#include <opusfile.h>

namespace
{
int readFromStream (void* stream, unsigned char* destination, int numBytes)
{
    return static_cast<juce::InputStream*> (stream)->read (destination, numBytes);
}

int seekInStream (void* handle, opus_int64 offset, int whence)
{
    auto& stream = *static_cast<juce::InputStream*> (handle);
    const auto base = whence == SEEK_CUR ? stream.getPosition() : whence == SEEK_END ? stream.getTotalLength() : 0;
    const auto target = base + (juce::int64) offset;
    // A target before the start is refused without touching the stream; libopusfile expects 0 for
    // success and -1 for failure.
    return target >= 0 && stream.setPosition (target) ? 0 : -1;
}

opus_int64 positionInStream (void* stream)
{
    return static_cast<juce::InputStream*> (stream)->getPosition();
}

// The null entry is the close callback: op_free() leaves the stream open for its owner.
const OpusFileCallbacks streamCallbacks { readFromStream, seekInStream, positionInStream, nullptr };

juce::String describe (int status)
{
    switch (status)
    {
        case OP_HOLE:          return "pages are missing";
        case OP_EREAD:         return "a read failed";
        case OP_EFAULT:        return "out of memory";
        case OP_ENOTFORMAT:    return "no Opus stream";
        case OP_EBADHEADER:    return "its header is malformed";
        case OP_EVERSION:      return "an Opus version that cannot be read";
        case OP_EBADPACKET:    return "a malformed packet";
        case OP_EBADLINK:      return "a damaged link";
        case OP_ENOSEEK:       return "cannot seek";
        case OP_EBADTIMESTAMP: return "a granule position out of order";
        default:               return "error " + juce::String (status);
    }
}
} // namespace

OpusFileDecoder::OpusFileDecoder (OggOpusFile* fileIn, int numChannelsIn, juce::int64 lengthIn)
    : file (fileIn), numChannels (numChannelsIn), length (lengthIn)
{
}

OpusFileDecoder::~OpusFileDecoder()
{
    op_free (file);
}

std::unique_ptr<OpusFileDecoder> OpusFileDecoder::open (juce::InputStream& stream, juce::String& error)
{
    stream.setPosition (0);
    int status = 0;
    auto* file = op_open_callbacks (&stream, &streamCallbacks, nullptr, 0, &status);

    if (file == nullptr)
    {
        error = "not an audio file that can be read (Opus: " + describe (status) + ")";
        return nullptr;
    }

    // Built before the checks below, so that the decoder owns the handle and each early return
    // frees it.
    std::unique_ptr<OpusFileDecoder> decoder (new OpusFileDecoder (file, op_channel_count (file, -1), op_pcm_total (file, -1)));

    // One file, one channel count: a chained stream whose links differ cannot be rendered as one.
    for (int link = 1; link < op_link_count (file); ++link)
        if (op_channel_count (file, link) != decoder->numChannels)
        {
            error = "changes its number of channels part-way";
            return nullptr;
        }

    // op_pcm_total() returns a negative error code in place of a length.
    if (decoder->length < 0)
    {
        error = "not an audio file that can be read (Opus: " + describe ((int) decoder->length) + ")";
        return nullptr;
    }

    return decoder;
}

int OpusFileDecoder::read (float* interleaved, int numFrames)
{
    int done = 0;

    while (done < numFrames)
    {
        // Room is passed in floats but the result counts frames, often fewer than asked for. In
        // stereo with 960 of 1000 frames done, this writes from float 1920 with room for 80.
        const auto got = op_read_float (file, interleaved + (size_t) done * (size_t) numChannels, (numFrames - done) * numChannels, nullptr);

        // An error gives up the whole call: frames decoded before it are not reported.
        if (got < 0)
        {
            error = describe (got);
            return -1;
        }

        if (got == 0)
            break;

        done += got;
    }

    return done;
}

bool OpusFileDecoder::seek (juce::int64 position)
{
    return op_pcm_seek (file, (ogg_int64_t) position) == 0;
}
