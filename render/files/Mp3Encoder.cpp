#include "render/files/Mp3Encoder.h"

#include <lame/lame.h>

#include <array>
#include <cmath>
#include <cstring>

namespace
{
constexpr int piece = 4096; // samples handed to LAME at once
constexpr int encodedBytesFor (int numSamples) { return numSamples * 5 / 4 + 7200; } // lame.h's bound

// CRC-16 as LAME's tag takes it, of the frames and of the tag itself (reflected 0x8005, from 0).
constexpr std::array<juce::uint16, 256> crcTable = []
{
    std::array<juce::uint16, 256> table {};

    for (unsigned int i = 0; i < 256; ++i)
    {
        auto crc = i;

        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) != 0 ? (crc >> 1) ^ 0xa001 : crc >> 1;

        table[i] = (juce::uint16) crc;
    }

    return table;
}();

juce::uint16 updateCrc (juce::uint16 crc, const unsigned char* data, size_t size)
{
    for (size_t i = 0; i < size; ++i)
        crc = (juce::uint16) ((crc >> 8) ^ crcTable[(crc ^ data[i]) & 0xff]);

    return crc;
}

void quiet (const char*, va_list) {}

// MPEG-1 from 32 kHz, MPEG-2 from 16 kHz, MPEG-2.5 below: their Layer III bit rates by index.
constexpr int mpeg1Kbps[] { 0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320 };
constexpr int mpeg2Kbps[] { 0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160 };

struct FrameLayout
{
    bool mpeg1;
    int versionBits, rateIndex, sideInfoBytes;
};

FrameLayout layoutFor (int sampleRate, int numChannels)
{
    const auto mpeg1 = sampleRate >= 32000;
    const auto versionBits = mpeg1 ? 3 : sampleRate >= 16000 ? 2 : 0;
    // 44.1, 48, 32 kHz and their halves and quarters: indices 0, 1, 2.
    const auto family = sampleRate * (mpeg1 ? 1 : versionBits == 2 ? 2 : 4);
    const auto rateIndex = family == 44100 ? 0 : family == 48000 ? 1 : 2;
    const auto sideInfoBytes = mpeg1 ? (numChannels == 1 ? 17 : 32) : (numChannels == 1 ? 9 : 17);
    return { mpeg1, versionBits, rateIndex, sideInfoBytes };
}

int frameBytes (const FrameLayout& layout, int kbps, int sampleRate)
{
    return (layout.mpeg1 ? 144000 : 72000) * kbps / sampleRate;
}

constexpr int xingBytes = 120;       // "Info", flags, frames, bytes, seek table, quality
constexpr int lameTagBytes = 36;     // LAME's extension, up to and with its own CRC

// The lowest bit rate whose frame holds the header, the side information and both tags.
int infoFrameBitrateIndex (const FrameLayout& layout, int sampleRate)
{
    const auto& table = layout.mpeg1 ? mpeg1Kbps : mpeg2Kbps;

    for (int index = 1; index < 15; ++index)
        if (frameBytes (layout, table[index], sampleRate) >= 4 + layout.sideInfoBytes + xingBytes + lameTagBytes)
            return index;

    return 14;
}

void putBigEndian (unsigned char* destination, juce::uint32 value, int numBytes)
{
    for (int i = numBytes - 1; i >= 0; --i, value >>= 8)
        destination[i] = (unsigned char) (value & 0xff);
}
} // namespace

Mp3Encoder::Mp3Encoder (std::unique_ptr<juce::OutputStream> streamIn, lame_global_flags* lameIn, int channels)
    : stream (std::move (streamIn)), lame (lameIn), numChannels (channels), start (stream->getPosition()),
      encoded ((size_t) encodedBytesFor (piece)), finite ((size_t) piece * (size_t) channels)
{
}

Mp3Encoder::~Mp3Encoder()
{
    lame_close (lame);
}

std::unique_ptr<Mp3Encoder> Mp3Encoder::create (std::unique_ptr<juce::OutputStream> stream, const Settings& settings, juce::String& error)
{
    auto* lame = lame_init();

    if (lame == nullptr)
    {
        error = "MP3 encoder does not start";
        return nullptr;
    }

    std::unique_ptr<Mp3Encoder> encoder (new Mp3Encoder (std::move (stream), lame, settings.numChannels));

    // LAME reports to standard error unless told otherwise; the renderer reports for itself.
    lame_set_errorf (lame, quiet);
    lame_set_debugf (lame, quiet);
    lame_set_msgf (lame, quiet);

    const auto rate = (int) settings.sampleRate;
    lame_set_write_id3tag_automatic (lame, 0); // the tags are written afterwards, by TagLib
    auto configured = lame_set_in_samplerate (lame, rate) == 0 && lame_set_out_samplerate (lame, rate) == 0
                   && lame_set_num_channels (lame, settings.numChannels) == 0 && lame_set_bWriteVbrTag (lame, 1) == 0;

    if (settings.vbrQuality >= 0)
        configured = configured && lame_set_VBR (lame, vbr_default) == 0 && lame_set_VBR_quality (lame, (float) settings.vbrQuality) == 0
                                 && lame_set_quality (lame, 2) == 0; // the noise shaping libsndfile chose for its variable rate
    else
        configured = configured && lame_set_VBR (lame, vbr_off) == 0 && lame_set_brate (lame, settings.bitrateKbps) == 0;

    if (! configured || lame_init_params (lame) < 0 || lame_get_out_samplerate (lame) != rate)
    {
        error = "MP3 encoder does not take these settings";
        return nullptr;
    }

    // LAME turns its tag off when it starts encoding, by this rule, where a frame at a constant bit
    // rate cannot hold it (a variable bit rate's tag frame has a bit rate of its own): room is held
    // for our own, filled in at the end.
    const auto layout = layoutFor (rate, settings.numChannels);

    if (settings.vbrQuality < 0 && frameBytes (layout, settings.bitrateKbps, rate) < 4 + layout.sideInfoBytes + xingBytes + lameTagBytes)
    {
        const auto& table = layout.mpeg1 ? mpeg1Kbps : mpeg2Kbps;
        encoder->ownInfoFrameSize = frameBytes (layout, table[infoFrameBitrateIndex (layout, rate)], rate);
        const std::vector<unsigned char> placeholder ((size_t) encoder->ownInfoFrameSize, 0);

        if (! encoder->stream->write (placeholder.data(), placeholder.size()))
        {
            error = "MP3 cannot be written";
            return nullptr;
        }
    }

    return encoder;
}

bool Mp3Encoder::writeEncoded (int numBytes)
{
    if (numBytes < 0)
        failed = true;

    if (failed || numBytes == 0)
        return ! failed;

    if (ownInfoFrameSize > 0)
    {
        audioCrc = updateCrc (audioCrc, encoded.data(), (size_t) numBytes);
        audioBytes += numBytes;
    }

    failed = ! stream->write (encoded.data(), (size_t) numBytes);
    return ! failed;
}

bool Mp3Encoder::write (const float* const* channels, int numSamples)
{
    for (int done = 0; done < numSamples && ! failed; done += piece)
    {
        const auto count = juce::jmin (piece, numSamples - done);

        // Not a number or infinity would trip LAME's own assertions.
        for (int channel = 0; channel < numChannels; ++channel)
            for (int i = 0; i < count; ++i)
            {
                const auto sample = channels[channel][done + i];
                finite[(size_t) (channel * piece + i)] = std::isfinite (sample) ? sample : 0.0f;
            }

        const auto* left = finite.data();
        const auto* right = numChannels > 1 ? finite.data() + piece : left;
        writeEncoded (lame_encode_buffer_ieee_float (lame, left, right, count, encoded.data(), (int) encoded.size()));
    }

    return ! failed;
}

bool Mp3Encoder::write (const int* const* channels, int numSamples)
{
    for (int done = 0; done < numSamples && ! failed; done += piece)
    {
        const auto count = juce::jmin (piece, numSamples - done);
        const auto* left = channels[0] + done;
        const auto* right = numChannels > 1 ? channels[1] + done : left;
        writeEncoded (lame_encode_buffer_int (lame, left, right, count, encoded.data(), (int) encoded.size()));
    }

    return ! failed;
}

bool Mp3Encoder::finish()
{
    if (stream == nullptr)
        return false;

    writeEncoded (lame_encode_flush (lame, encoded.data(), (int) encoded.size()));

    if (! failed)
        failed = ! writeInfoFrame();

    stream->flush();
    stream.reset();
    return ! failed;
}

bool Mp3Encoder::writeInfoFrame()
{
    std::vector<unsigned char> frame;

    if (ownInfoFrameSize > 0)
    {
        frame = ownInfoFrame();
    }
    else
    {
        frame.resize (lame_get_lametag_frame (lame, nullptr, 0));

        if (frame.empty() || lame_get_lametag_frame (lame, frame.data(), frame.size()) != frame.size())
            return false;
    }

    const auto end = stream->getPosition();
    return stream->setPosition (start) && stream->write (frame.data(), frame.size()) && stream->setPosition (end);
}

// The frame LAME writes, with what its public interface gives: the Xing fields ("Info": constant
// bit rate), then LAME's extension with the encoder's delay and padding, which decoders trim.
std::vector<unsigned char> Mp3Encoder::ownInfoFrame() const
{
    const auto rate = lame_get_out_samplerate (lame);
    const auto layout = layoutFor (rate, numChannels);
    const auto bitrateIndex = infoFrameBitrateIndex (layout, rate);
    std::vector<unsigned char> frame ((size_t) ownInfoFrameSize, 0);
    auto* bytes = frame.data();

    // Layer III, no CRC, no padding; the stream's own rate, channel mode and flags.
    bytes[0] = 0xff;
    bytes[1] = (unsigned char) (0xe0 | (layout.versionBits << 3) | (1 << 1) | 1);
    bytes[2] = (unsigned char) ((bitrateIndex << 4) | (layout.rateIndex << 2));
    bytes[3] = (unsigned char) (((int) lame_get_mode (lame) << 6) | (lame_get_copyright (lame) != 0 ? 8 : 0)
                                | (lame_get_original (lame) != 0 ? 4 : 0) | (lame_get_emphasis (lame) & 3));

    const auto frames = (juce::uint32) lame_get_frameNum (lame);
    const auto totalBytes = (juce::uint32) (audioBytes + ownInfoFrameSize);
    auto* xing = bytes + 4 + layout.sideInfoBytes;
    std::memcpy (xing, "Info", 4);
    putBigEndian (xing + 4, 0x0f, 4); // frames, bytes, seek table and quality follow
    putBigEndian (xing + 8, frames, 4);
    putBigEndian (xing + 12, totalBytes, 4);

    for (int i = 0; i < 100; ++i) // constant bit rate: time and bytes in proportion
        xing[16 + i] = (unsigned char) (i * 256 / 100);

    putBigEndian (xing + 116, (juce::uint32) juce::jlimit (0, 100, 100 - 10 * lame_get_VBR_q (lame) - lame_get_quality (lame)), 4);

    auto* tag = xing + xingBytes;
    const juce::String version (get_lame_very_short_version());
    std::memcpy (tag, version.paddedRight (' ', 9).substring (0, 9).toRawUTF8(), 9);
    tag[9] = 1; // revision 0, constant bit rate
    tag[10] = (unsigned char) juce::jlimit (0, 255, (lame_get_lowpassfreq (lame) + 50) / 100);
    tag[19] = (unsigned char) ((lame_get_ATHtype (lame) & 0x0f) | 0x10);
    tag[20] = (unsigned char) juce::jmin (255, lame_get_brate (lame));
    putBigEndian (tag + 21, ((juce::uint32) (lame_get_encoder_delay (lame) & 0xfff) << 12) | (juce::uint32) (lame_get_encoder_padding (lame) & 0xfff), 3);
    const auto stereoMode = numChannels == 1 ? 0 : lame_get_mode (lame) == JOINT_STEREO ? 3 : 1;
    tag[24] = (unsigned char) ((stereoMode << 2) | ((rate <= 32000 ? 0 : rate == 48000 ? 2 : rate > 48000 ? 3 : 1) << 6));
    putBigEndian (tag + 28, totalBytes, 4);
    putBigEndian (tag + 32, audioCrc, 2);
    putBigEndian (tag + 34, updateCrc (0, bytes, (size_t) (tag + 34 - bytes)), 2);
    return frame;
}
