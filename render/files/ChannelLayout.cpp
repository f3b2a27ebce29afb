/*
 * Translates an ordered list of channel positions to and from libsndfile channel maps and WAVE
 * masks, and works out how channels must be reordered between two layouts. The positions table is
 * the common ground: both directions of each translation look rows up in it, and waveBitOf turns a
 * row's index into a mask bit. No state is kept between calls. A translation that cannot be made
 * whole gives an empty list or a zero mask, while waveOrder falls back to leaving the channels
 * where they are.
 */
#include "render/files/ChannelLayout.h"

#include <sndfile.h>

#include <algorithm>
#include <numeric>

using ChannelType = juce::AudioChannelSet::ChannelType;

namespace
{
// One row per position both sides know, in the order of WAVE's mask bits (a row's index is its bit).
// libsndfile writes a mask only from the plain names of the front three (its FRONT_ ones fail the
// whole mask), and reads them back as such.
struct Position
{
    int sndfile;
    ChannelType juce;
};

// Eighteen rows, so bits 0 to 17. Inserting, removing or moving a row shifts the bit of each row
// after it, and with it the masks read and written: LFE is row 3 and must stay there to mean 0x8.
constexpr Position positions[] {
    { SF_CHANNEL_MAP_LEFT, ChannelType::left },
    { SF_CHANNEL_MAP_RIGHT, ChannelType::right },
    { SF_CHANNEL_MAP_CENTER, ChannelType::centre },
    { SF_CHANNEL_MAP_LFE, ChannelType::LFE },
    { SF_CHANNEL_MAP_REAR_LEFT, ChannelType::leftSurroundRear },
    { SF_CHANNEL_MAP_REAR_RIGHT, ChannelType::rightSurroundRear },
    { SF_CHANNEL_MAP_FRONT_LEFT_OF_CENTER, ChannelType::leftCentre },
    { SF_CHANNEL_MAP_FRONT_RIGHT_OF_CENTER, ChannelType::rightCentre },
    { SF_CHANNEL_MAP_REAR_CENTER, ChannelType::centreSurround },
    { SF_CHANNEL_MAP_SIDE_LEFT, ChannelType::leftSurroundSide },
    { SF_CHANNEL_MAP_SIDE_RIGHT, ChannelType::rightSurroundSide },
    { SF_CHANNEL_MAP_TOP_CENTER, ChannelType::topMiddle },
    { SF_CHANNEL_MAP_TOP_FRONT_LEFT, ChannelType::topFrontLeft },
    { SF_CHANNEL_MAP_TOP_FRONT_CENTER, ChannelType::topFrontCentre },
    { SF_CHANNEL_MAP_TOP_FRONT_RIGHT, ChannelType::topFrontRight },
    { SF_CHANNEL_MAP_TOP_REAR_LEFT, ChannelType::topRearLeft },
    { SF_CHANNEL_MAP_TOP_REAR_CENTER, ChannelType::topRearCentre },
    { SF_CHANNEL_MAP_TOP_REAR_RIGHT, ChannelType::topRearRight },
};

// CAF and AIFF layouts may name the front three either way.
int frontToPlain (int position)
{
    // Mono folds into centre as well, so a one-channel map comes out the same as usual (1).
    switch (position)
    {
        case SF_CHANNEL_MAP_FRONT_LEFT:   return SF_CHANNEL_MAP_LEFT;
        case SF_CHANNEL_MAP_FRONT_RIGHT:  return SF_CHANNEL_MAP_RIGHT;
        case SF_CHANNEL_MAP_FRONT_CENTER:
        case SF_CHANNEL_MAP_MONO:         return SF_CHANNEL_MAP_CENTER;
        default:                          return position;
    }
}
} // namespace

ChannelLayout::Types ChannelLayout::usual (int numChannels)
{
    using T = ChannelType;

    switch (numChannels)
    {
        case 1: return { T::centre };
        case 2: return { T::left, T::right };
        case 3: return { T::left, T::right, T::centre };
        case 4: return { T::left, T::right, T::leftSurroundRear, T::rightSurroundRear };
        case 5: return { T::left, T::right, T::centre, T::leftSurround, T::rightSurround };
        // These surrounds are the plain ones, which waveBitOf places at bits 4 and 5, so this
        // layout's mask is 0x3F. The 7.1 below names both pairs outright and gives 0x63F.
        case 6: return { T::left, T::right, T::centre, T::LFE, T::leftSurround, T::rightSurround };
        case 7: return { T::left, T::right, T::centre, T::LFE, T::centreSurround, T::leftSurroundSide, T::rightSurroundSide };
        case 8: return { T::left, T::right, T::centre, T::LFE, T::leftSurroundRear, T::rightSurroundRear,
                         T::leftSurroundSide, T::rightSurroundSide };
        default: break;
    }

    // Beyond 7.1 nothing is usual: positions unknown, counted as front channels.
    Types types;

    // Unknown has no row in the table, so such a layout has mask 0 and an empty channel map. A
    // count of zero leaves the list empty.
    for (int channel = 0; channel < numChannels; ++channel)
        types.add (T::unknown);

    return types;
}

ChannelLayout::Types ChannelLayout::vorbisOrder (int numChannels)
{
    using T = ChannelType;

    switch (numChannels)
    {
        case 3: return { T::left, T::centre, T::right };
        case 5: return { T::left, T::centre, T::right, T::leftSurround, T::rightSurround };
        case 6: return { T::left, T::centre, T::right, T::leftSurround, T::rightSurround, T::LFE };
        case 7: return { T::left, T::centre, T::right, T::leftSurroundSide, T::rightSurroundSide, T::centreSurround, T::LFE };
        case 8: return { T::left, T::centre, T::right, T::leftSurroundSide, T::rightSurroundSide, T::leftSurroundRear,
                         T::rightSurroundRear, T::LFE };
        // Counts above eight also come here and get a list of unknown positions.
        default: return usual (numChannels); // mono, stereo and quad are the same
    }
}

ChannelLayout::Types ChannelLayout::fromSndfileMap (const std::vector<int>& map)
{
    Types types;

    for (const auto entry : map)
    {
        const auto position = frontToPlain (entry);
        const auto* found = std::find_if (std::begin (positions), std::end (positions), [position] (const Position& p) { return p.sndfile == position; });

        // One entry without a row empties the whole result: skipping it would shift the later
        // positions onto the wrong channels.
        if (found == std::end (positions))
            return {};

        types.add (found->juce);
    }

    return types;
}

namespace
{
// A position's place among the mask's bits; -1 where it has none.
int waveBitOf (ChannelType type)
{
    // The usual 5.0 and 5.1 name their surrounds without saying side or rear: WAVE's 5.1 mask
    // puts them at the back.
    const auto position = type == ChannelType::leftSurround  ? ChannelType::leftSurroundRear
                        : type == ChannelType::rightSurround ? ChannelType::rightSurroundRear
                                                             : type;
    const auto* found = std::find_if (std::begin (positions), std::end (positions), [position] (const Position& p) { return p.juce == position; });
    // The distance from the first row is the bit number, for example 3 for LFE.
    return found == std::end (positions) ? -1 : (int) (found - std::begin (positions));
}
} // namespace

std::vector<int> ChannelLayout::waveOrder (const Types& types)
{
    std::vector<int> order ((size_t) types.size());
    std::iota (order.begin(), order.end(), 0);

    // A missing bit is -1 and would sort ahead of left, so a single such channel keeps the whole
    // list in its given order.
    if (std::any_of (types.begin(), types.end(), [] (ChannelType type) { return waveBitOf (type) < 0; }))
        return order;

    // Sorts channel indices, not positions. Vorbis 5.1 (L C R Ls Rs LFE) has bits 0 2 1 4 5 3,
    // which gives the order 0 2 1 5 3 4. The sort is stable because a plain surround and a rear
    // one share a bit, and then keep their order.
    std::stable_sort (order.begin(), order.end(), [&types] (int a, int b) { return waveBitOf (types[a]) < waveBitOf (types[b]); });
    return order;
}

ChannelLayout::Types ChannelLayout::fromWaveMask (juce::uint32 mask, int numChannels)
{
    Types types;

    // Walking from the lowest bit up yields the positions in channel order. Mask 0x3F gives L R C
    // LFE and the rear pair, not the plain surrounds that usual (6) names, though both lead back
    // to the same mask.
    for (size_t bit = 0; bit < 32; ++bit)
    {
        if ((mask & (1u << bit)) == 0)
            continue;

        // A set bit past the table's last row has no position to give, so the mask is refused as a
        // whole.
        if (bit >= std::size (positions))
            return {};

        types.add (positions[bit].juce);
    }

    // A mask naming more or fewer positions than there are channels cannot say which channel is
    // which. Mask 0 ends here too for a positive count.
    return types.size() == numChannels ? types : Types();
}

juce::uint32 ChannelLayout::waveMask (const Types& types)
{
    juce::uint32 mask = 0;

    for (const auto type : types)
    {
        const auto bit = waveBitOf (type);

        // The sign is tested first, since shifting by -1 is undefined. The second test catches two
        // channels on one bit, such as leftSurround beside leftSurroundRear. Quad passes with bits
        // 0, 1, 4 and 5, making 0x33.
        if (bit < 0 || (mask & (1u << bit)) != 0)
            return 0;

        mask |= 1u << bit;
    }

    return mask;
}

std::vector<int> ChannelLayout::toSndfileMap (const Types& types)
{
    std::vector<int> map;
    // Starting at -1 lets one comparison refuse a channel with no bit even when it comes first.
    auto last = -1;

    for (const auto type : types)
    {
        const auto bit = waveBitOf (type);

        // Bits must strictly rise, which rules out missing, repeated and out-of-order positions,
        // and keeps -1 from indexing the table below. Vorbis order fails at its third channel,
        // where bit 1 follows bit 2.
        if (bit <= last)
            return {};

        map.push_back (positions[bit].sndfile);
        last = bit;
    }

    return map;
}

namespace
{
// Which side a surround is on, for the places that say only "surround": 1 left, 2 right, 0 neither.
int surroundSideOf (ChannelType type)
{
    switch (type)
    {
        case ChannelType::leftSurround: case ChannelType::leftSurroundSide: case ChannelType::leftSurroundRear:    return 1;
        case ChannelType::rightSurround: case ChannelType::rightSurroundSide: case ChannelType::rightSurroundRear: return 2;
        default: return 0;
    }
}
} // namespace

std::vector<int> ChannelLayout::orderInto (const Types& from, const Types& to)
{
    if (from.size() != to.size())
        return {};

    // -1 marks a place still to be filled. From usual (6) into vorbisOrder (6) the result is 0 2 1
    // 4 5 3.
    std::vector<int> order ((size_t) to.size(), -1);
    std::vector<bool> used ((size_t) from.size(), false);

    // Exact places first, so that 7.1's sides and rears each find their own.
    for (const auto exact : { true, false })
        for (int place = 0; place < to.size(); ++place)
            for (int channel = 0; channel < from.size() && order[(size_t) place] < 0; ++channel)
                if (! used[(size_t) channel]
                    && (exact ? from[channel] == to[place]
                              : surroundSideOf (from[channel]) != 0 && surroundSideOf (from[channel]) == surroundSideOf (to[place])))
                {
                    order[(size_t) place] = channel;
                    // A claimed channel is passed over from here on, so repeated positions, such
                    // as several unknown ones, pair up one to one in order.
                    used[(size_t) channel] = true;
                }

    // With equal counts and no channel used twice, a full list is a permutation.
    if (std::find (order.begin(), order.end(), -1) != order.end())
        return {};

    return order;
}

juce::String ChannelLayout::describe (const Types& types)
{
    const auto count = types.size();

    if (count == 1)
        return "mono";

    if (count == 2)
        return "stereo";

    // The LFE is the part after the point, so six channels with one read as "5.1". Lists of one or
    // two channels have already returned, whatever they carry.
    if (types.contains (ChannelType::LFE))
        return juce::String (count - 1) + ".1";

    return juce::String (count) + " channels";
}
