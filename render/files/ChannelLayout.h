#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <vector>

/** What each channel of a file carries, in the file's own order (not juce::AudioChannelSet's,
    which orders its set by enum): read from the layout a file declares, or the usual one for its
    count, and written back as libsndfile's channel map. */
class ChannelLayout
{
public:
    using Types = juce::Array<juce::AudioChannelSet::ChannelType>;

    /** The layout WAVE and FFmpeg give a count of channels in the absence of a declared one:
        mono, stereo, 3.0, quad, 5.0, 5.1 (L R C LFE Ls Rs), 6.1 and 7.1 (L R C LFE, the rear
        pair, then the side pair). */
    static Types usual (int numChannels);

    /** The order Vorbis and Opus (mapping family 1) give the same layouts in, as libopusfile
        decodes them: 5.1 is L C R Ls Rs LFE. */
    static Types vorbisOrder (int numChannels);

    /** libsndfile's channel map (SF_CHANNEL_MAP_*), as read from a WAVE_FORMAT_EXTENSIBLE mask or
        a CAF or AIFF layout; empty when a position has no counterpart (ambisonics, unknown). */
    static Types fromSndfileMap (const std::vector<int>& map);

    /** The channel map libsndfile writes into a WAVE_FORMAT_EXTENSIBLE mask; empty when a
        channel has no position there, or the channels are not in the mask's order. */
    static std::vector<int> toSndfileMap (const Types& types);

    /** The channels in the order a WAVE mask (and FLAC) lists them: the index of the channel that
        goes first, second, and so on. Identity when they are in that order already, or a channel
        has no position there (nothing is moved then). */
    static std::vector<int> waveOrder (const Types& types);

    /** The positions of a WAVE channel mask's bits, in their order; empty when it does not name
        `numChannels` positions that both sides know. */
    static Types fromWaveMask (juce::uint32 mask, int numChannels);

    /** WAVE's channel mask of these positions (its bits in the order waveOrder puts them), or 0
        when a channel has no bit there or two share one. */
    static juce::uint32 waveMask (const Types& types);

    /** The channels of `from` in the places of `to`: the index of the channel of `from` that goes
        first, second, and so on. A surround with no exact counterpart takes the place of one on
        the same side (a 5.1's sides are Opus's surrounds). Empty when `to` has a place that
        nothing in `from` fills. */
    static std::vector<int> orderInto (const Types& from, const Types& to);

    /** "5.1", "7.1", or "6 channels": for messages and the summary. */
    static juce::String describe (const Types& types);
};
