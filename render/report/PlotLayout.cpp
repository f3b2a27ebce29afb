/*
 * Lays the loudness picture out as shapes and texts in pixels, all of it from the constructor.
 * Lane heights come first, then the value scales and ticks that depend on them, then the side
 * columns, which depend on the tick labels; the time step and the bins need the final plot width.
 * The timeline's blocks are folded into bins of about a pixel or more, and the curves, bars and
 * marks are drawn from those. Shapes enter the scene at once, in drawing order, while texts wait
 * as ranked candidates until keepTexts settles which of them stay. Later steps read members that
 * earlier ones set, so the order of the calls matters.
 */
#include "render/report/PlotLayout.h"

#include "render/delivery/DeliverySearch.h"
#include "render/delivery/ThresholdSearch.h"
#include "render/loudness/AcxMeter.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <tuple>

namespace
{
constexpr double minusInfinity = -std::numeric_limits<double>::infinity();

// "-14", "-14.5": a figure as short as it reads.
juce::String shortNumber (double value, int decimals = 1)
{
    return juce::String (value, decimals).trimCharactersAtEnd ("0").trimCharactersAtEnd (".");
}

juce::String signedDb (double value)
{
    // Only the plus has to be added: a negative value brings its own sign, and 0.0 stays bare.
    return (value > 0.0 ? "+" : "") + juce::String (value, 1);
}

// "1:05" or, past an hour, "1:01:05"; with tenths, "0:00.3", for an axis of a second or less.
juce::String clockText (double seconds, bool withHours, bool withTenths = false)
{
    if (withTenths)
    {
        // Rounded to whole tenths before it is split, so that a carry reaches the minutes: 59.96 s
        // is 600 tenths and reads "1:00.0", not "0:60.0".
        const auto tenths = (int) std::round (seconds * 10.0);
        return juce::String (tenths / 600) + ":" + juce::String ((tenths / 10) % 60).paddedLeft ('0', 2) + "." + juce::String (tenths % 10);
    }

    const auto whole = (int) std::round (seconds);
    const auto secondsText = juce::String (whole % 60).paddedLeft ('0', 2);

    if (withHours)
        return juce::String (whole / 3600) + ":" + juce::String ((whole / 60) % 60).paddedLeft ('0', 2) + ":" + secondsText;

    // Without hours the minutes are not wrapped at 60, so callers ask for hours once the whole
    // axis reaches 3600 s; the labels of one axis then share a form.
    return juce::String (whole / 60) + ":" + secondsText;
}

// "in -17.9 LUFS, LRA 9.1 LU, true peak +0.4 dBTP", leaving out what was not measured.
juce::String figuresText (const char* side, const PlotContent::Figures& figures, bool shortForm)
{
    // NaN means not measured and leaves the figure out. An infinite one was measured, so it is
    // spelt out instead: "-inf dBTP" for a silent peak, "unknown" for the range. With nothing left
    // the side itself reads "unknown".
    juce::StringArray parts;

    if (! std::isnan (figures.integratedLufs))
        parts.add (ThresholdSearch::formatLoudness (figures.integratedLufs));

    if (! std::isnan (figures.loudnessRangeLu))
        parts.add ("LRA " + (std::isfinite (figures.loudnessRangeLu) ? juce::String (figures.loudnessRangeLu, 1) + " LU" : juce::String ("unknown")));

    if (! std::isnan (figures.truePeakDb))
        parts.add ((shortForm ? "TP " : "true peak ") + (std::isfinite (figures.truePeakDb) ? signedDb (figures.truePeakDb) + " dBTP" : juce::String ("-inf dBTP")));

    return juce::String (side) + " " + (parts.isEmpty() ? juce::String ("unknown") : parts.joinIntoString (", "));
}

// "in RMS -28.1 dB, peak -9.2 dBFS, noise floor -71.0 dB": ACX's levels.
juce::String acxFiguresText (const char* side, const PlotContent::Figures& figures, bool shortForm)
{
    // NaN would come out as "-inf" here as well, so each figure is tested for NaN before it is
    // passed in.
    const auto level = [] (double db) { return std::isfinite (db) ? juce::String (db, 1) : juce::String ("-inf"); };
    juce::StringArray parts;

    if (! std::isnan (figures.rmsDb))
        parts.add ("RMS " + level (figures.rmsDb) + " dB");

    if (! std::isnan (figures.samplePeakDb))
        parts.add ("peak " + level (figures.samplePeakDb) + " dBFS");

    if (! std::isnan (figures.noiseFloorDb))
        parts.add ((shortForm ? "floor " : "noise floor ") + level (figures.noiseFloorDb) + " dB");

    return juce::String (side) + " " + (parts.isEmpty() ? juce::String ("unknown") : parts.joinIntoString (", "));
}

// Where a value is finite, the smaller of the two; -inf stays where it is (silence is the quietest).
double smallerFinite (double current, double value)
{
    // NaN stands for "nothing yet" on either side: the first real value replaces it, and a later
    // NaN changes nothing. Since -inf is less than any finite value, one silent window makes the
    // whole bin silent.
    if (std::isnan (value))
        return current;

    return std::isnan (current) || value < current ? value : current;
}

// Where a value is finite, the larger of the two; -inf stays when neither is.
double largerFinite (double current, double value)
{
    // NaN and infinite values never replace the current one. A bin that starts at -inf and meets
    // no finite block therefore stays at -inf, which drawCurve takes as a break in the line.
    return std::isfinite (value) && (! std::isfinite (current) || value > current) ? value : current;
}

// Every finite figure a lane's scale must show, with room around them, rounded to steps.
struct Extent
{
    // The ends start crossed over, which is what empty() tests; the first finite figure then sets
    // both of them at once.
    double lowest = std::numeric_limits<double>::infinity(), highest = minusInfinity;

    void include (double value)
    {
        if (std::isfinite (value))
        {
            lowest = std::min (lowest, value);
            highest = std::max (highest, value);
        }
    }

    bool empty() const { return lowest > highest; }
};

// How many characters the names share at their start and at their end, whole words only, so that
// "Song" and "Long" keep their letters.
std::pair<int, int> sharedWords (const std::vector<juce::String>& names)
{
    const auto isSeparator = [] (juce::juce_wchar c) { return c == ' ' || c == '-' || c == '_' || c == '.' || c == ','; };
    // Comparing each name with the first is enough: what all of them share with it, they share
    // with one another. The list must not be empty.
    const auto& first = names.front();
    auto prefix = first.length();
    auto suffix = first.length();

    for (const auto& name : names)
    {
        int common = 0;

        while (common < std::min (first.length(), name.length()) && first[common] == name[common])
            ++common;

        prefix = std::min (prefix, common);
        common = 0;

        while (common < std::min (first.length(), name.length()) && first[first.length() - 1 - common] == name[name.length() - 1 - common])
            ++common;

        suffix = std::min (suffix, common);
    }

    // Backs up to just after a separator. "Artist - Song" and "Artist - Sofa" agree in 11
    // characters, "Artist - So", and this takes the prefix back to the 9 of "Artist - ".
    while (prefix > 0 && ! isSeparator (first[prefix - 1]))
        --prefix;

    // The mirror of the prefix: the shared ending must begin with a separator. "A live" and "B
    // live" share the 5 characters of " live", which does, so all 5 count.
    while (suffix > 0 && ! isSeparator (first[first.length() - suffix]))
        --suffix;

    return { prefix, suffix };
}

// What tells an album's files apart: their names without the words they all share, where every
// file keeps a name of its own; otherwise the names as they are.
std::vector<juce::String> namesTellingApart (const std::vector<juce::String>& fileNames)
{
    // An empty list has no first name for sharedWords, and a single name would share every word
    // with itself and leave nothing.
    if (fileNames.size() < 2)
        return fileNames;

    auto names = fileNames;

    // Extensions go before the comparison, so files of different formats can still share their
    // last words. A dot at the very start is not taken for an extension, which keeps such a name
    // from becoming empty.
    for (auto& name : names)
        if (const auto dot = name.lastIndexOfChar ('.'); dot > 0)
            name = name.substring (0, dot);

    const auto [prefix, suffix] = sharedWords (names);
    juce::StringArray distinct;

    // In a short name the shared start and end can overlap, and std::max then gives an empty piece
    // instead of a reversed range. With "x x" and "x y x" both are 2 long, so the first name would
    // run from 2 to 1.
    for (const auto& name : names)
        distinct.addIfNotAlreadyThere (name.substring (prefix, std::max (prefix, name.length() - suffix)).trim());

    // Two equal remainders make the list shorter than the names, and an empty remainder tells
    // nothing. Either way the full file names are used, extensions included.
    if (distinct.size() == (int) names.size() && ! distinct.contains ({}))
        return { distinct.begin(), distinct.end() };

    return fileNames;
}
} // namespace

zshared::Palette PlotLayout::palette()
{
    // As editor/CorvaneAudioEditor.cpp paints the plug-in.
    return { .panel = juce::Colour (0xfffbf6e9),
             .outline = juce::Colour (0xffdcd0b8),
             .text = juce::Colour (0xff1a1a1a),
             .textDim = juce::Colour (0xff8a8374),
             .accent = juce::Colour (0xff1a1a1a),
             .track = juce::Colour (0xffd5c9af),
             .background = juce::Colour (0xfff2ebd9),
             .highlightText = juce::Colour (0xfffbf6e9) };
}

float PlotLayout::Lane::yOf (double value) const
{
    // Values beyond the scale are drawn on the lane's edge, so -inf lands at the bottom. With a
    // top of -5 and a bottom of -30, -14 lies at 9 / 25, or 0.36 of the height from the top. NaN
    // is not caught by the clamp; curves and gutter labels test for it before they come here.
    const auto clamped = juce::jlimit (std::min (top, bottom), std::max (top, bottom), value);
    return area.getY() + (float) ((top - clamped) / (top - bottom)) * area.getHeight();
}

float PlotLayout::xOf (double seconds) const
{
    // The inset at both ends keeps the first and last moments off the lane's border. The width
    // comes from placeColumns, so nothing may ask for an x before that has run.
    return plotLeft + inset + (float) (seconds / totalSeconds) * (plotRight - plotLeft - 2.0f * inset);
}

PlotLayout::PlotLayout (const PlotContent& contentIn, int width, int height)
    : content (contentIn)
{
    scene.width = width;
    scene.height = height;
    // An axis without any length is given one second, because xOf and chooseTimeStep divide by
    // this.
    totalSeconds = content.totalSeconds() > 0.0 ? content.totalSeconds() : 1.0;

    // Sizes follow the picture's, down to a floor that stays readable at 800x450.
    const auto scale = std::min ((float) width / (float) defaultWidth, (float) height / (float) defaultHeight);
    // The smaller of the two ratios rules, so the text suits the tighter side. At half the default
    // size, 22, 15 and 13 would shrink to 11, 7.5 and 6.5, and the floors of 14, 11.5 and 10.5
    // take over; the 16 becomes 8, still above its floor of 7.
    fonts = { std::max (14.0f, 22.0f * scale), std::max (11.5f, 15.0f * scale), std::max (10.5f, 13.0f * scale),
              std::max (7.0f, std::round (16.0f * scale)) };

    // Goes in first, so that everything added later lies over it.
    scene.items.push_back (PlotScene::Fill { { 0.0f, 0.0f, (float) width, (float) height }, colours.background });

    // A file shorter than one 3 s window has no short-term loudness that means anything: its
    // momentary is what a meter shows of it.
    const auto longest = std::accumulate (content.parts.begin(), content.parts.end(), 0.0, [] (double most, const auto& part) { return std::max (most, part.length()); });
    // The longest single file decides, not the axis: an album of ten 2 s files spans 20 s but
    // still shows momentary loudness. ACX comes first and shows RMS at any length.
    curves = content.acx ? LoudnessCurves::rms : longest < 3.0 ? LoudnessCurves::momentary : LoudnessCurves::shortTerm;

    placeLanes();
    chooseScales();
    placeColumns();
    chooseTimeStep();
    collectBins();

    // From here on the order is the drawing order: panels and grid, then the curves, then the
    // dividers and frames. It also settles ties between texts of equal rank, since keepTexts
    // prefers the one added first.
    drawLanes();
    drawLoudness();
    drawReduction();
    drawPeaks();
    drawFloor();
    drawParts();
    drawHeader();
    drawTimeAxis();
    keepTexts();
}

void PlotLayout::placeLanes()
{
    const auto width = (float) scene.width;
    const auto height = (float) scene.height;
    const auto pad = fonts.pad;

    // One title row and two body rows; drawHeader centres its lines with the same factors of 1.3
    // and 1.4, so both places must change together.
    header = { pad, pad, width - 2.0f * pad, fonts.title * 1.3f + fonts.body * 1.4f * 2.0f };
    auto top = header.getBottom() + pad * 0.5f;

    const auto partsRow = content.parts.size() > 1 ? fonts.small * 1.6f : 0.0f;
    const auto axisRow = fonts.small * 1.8f;
    const auto gap = pad * 0.5f;
    const auto numLanes = content.acx ? 4 : 3;
    // What is left for the lanes themselves once the strips, the rows and the gaps between lanes
    // are taken off. The shares given to place below add up to 1 in both arrangements, so a new
    // lane has to take its share from the others.
    const auto lanes = height - pad - top - (float) numLanes * stripHeight() - partsRow - axisRow - (float) (numLanes - 1) * gap;

    const auto place = [&] (Lane& lane, float share, float above)
    {
        top += stripHeight() + above;
        // Rounding down keeps the lanes from outgrowing their room. The full width is provisional:
        // placeColumns cuts the sides once the tick labels have been measured.
        lane.area = { 0.0f, top, width, std::floor (lanes * share) };
        top = lane.area.getBottom() + gap;
    };

    // The row of file names lies between the loudness lane's strip and the lane itself, which is
    // why only that lane is placed with room above it.
    partsRowTop = top + stripHeight();

    if (content.acx)
    {
        place (loudness, 0.4f, partsRow);
        place (reduction, 0.16f, 0.0f);
        place (peak, 0.2f, 0.0f);
        place (floor, 0.24f, 0.0f);
        axisTop = floor.area.getBottom();
        return;
    }

    // The floor lane is not placed here and keeps an empty area; the later steps test for that to
    // leave it out.
    place (loudness, 0.56f, partsRow);
    place (reduction, 0.2f, 0.0f);
    place (peak, 0.24f, 0.0f);
    axisTop = peak.area.getBottom();
}

PlotLayout::Shown PlotLayout::shownOf (const LoudnessTimeline::Block& block, size_t index) const
{
    constexpr auto nothing = std::numeric_limits<double>::quiet_NaN();
    // The index counts from the start of its own file, so each file of an album fills its windows
    // afresh. At 100 ms a block, index 3 ends the first whole 400 ms window and index 29 the first
    // whole 3 s one; earlier values cover partly filled windows and are held back.
    const auto momentaryWhole = index + 1 >= 4, shortTermWhole = index + 1 >= 30;
    Shown shown { nothing, nothing, nothing, content.acx ? block.outputSamplePeakDb : block.outputTruePeakDb, nothing };

    switch (curves)
    {
        case LoudnessCurves::rms:
            shown.input = block.inputRmsDb;
            // The one case that sets the quietest level. In the others it stays NaN, and the bins
            // then carry no noise floor.
            shown.output = shown.quietest = block.outputRmsDb;
            break;
        case LoudnessCurves::momentary:
            shown.input = momentaryWhole ? block.inputMomentaryLufs : nothing;
            shown.output = momentaryWhole ? block.outputMomentaryLufs : nothing;
            break;
        case LoudnessCurves::shortTerm:
            shown.input = shortTermWhole ? block.inputShortTermLufs : nothing;
            shown.output = shortTermWhole ? block.outputShortTermLufs : nothing;
            shown.momentary = momentaryWhole ? block.outputMomentaryLufs : nothing;
            break;
    }

    return shown;
}

void PlotLayout::chooseScales()
{
    Extent levels, momentary, peaks, quietest;
    largestReduction = 0.0;

    for (const auto& part : content.parts)
    {
        if (part.timeline == nullptr)
            continue;

        for (size_t i = 0; i < part.timeline->blocks.size(); ++i)
        {
            const auto& block = part.timeline->blocks[i];
            const auto shown = shownOf (block, i);
            levels.include (shown.input);
            levels.include (shown.output);
            // Kept apart from the levels because only its highest value goes on to the scale. The
            // momentary curve's dips run deeper than those of the longer window and would squeeze
            // the main curves.
            momentary.include (shown.momentary);
            peaks.include (shown.peak);
            quietest.include (shown.quietest);
            largestReduction = std::max (largestReduction, block.gainReductionDb);
        }
    }

    // The momentary curve's peaks stay in view: it is the one that shows a short loud moment.
    if (! momentary.empty())
        levels.include (momentary.highest);

    if (content.acx)
    {
        // The limits are included along with the figures, so the whole RMS window stays in view
        // even when the file lies far from it.
        for (const auto figure : { content.input.rmsDb, content.output.rmsDb, AcxMeter::lowestRmsDb, AcxMeter::highestRmsDb })
            levels.include (figure);
    }
    else
    {
        for (const auto figure : { content.input.integratedLufs, content.output.integratedLufs })
            levels.include (figure);

        if (content.targetLufs)
        {
            // A full LU on both sides, as drawLoudness paints the band that wide.
            levels.include (*content.targetLufs + 1.0);
            levels.include (*content.targetLufs - 1.0);
        }

        for (const auto& limit : { content.maxShortTermLufs, content.maxMomentaryLufs })
            if (limit)
                levels.include (*limit);
    }

    // Loudness in steps of 5 LU, 20 to 60 LU of it; silence alone shows -50 to -10.
    loudness.top = levels.empty() ? -10.0 : std::ceil ((levels.highest + 2.0) / 5.0) * 5.0;
    // With levels from -31 to -9.3 the top is -7.3 rounded up to -5, and the bottom is -34 rounded
    // down to -35.
    loudness.bottom = levels.empty() ? -50.0 : std::floor ((levels.lowest - 3.0) / 5.0) * 5.0;
    // Without this a single very quiet block would flatten the curves. For a top of -5 the bottom
    // is held between -65 and -25; these are multiples of 5 too, so the scale still ends on a
    // step.
    loudness.bottom = juce::jlimit (loudness.top - 60.0, loudness.top - 20.0, loudness.bottom);

    // Gain reduction downwards from 0, in steps of 3 dB.
    reduction.top = 0.0;
    // A largest reduction of 4.2 dB gives a scale down to -6. The least is -3, so the lane has a
    // span to divide by even when the limiter did nothing.
    reduction.bottom = -std::max (3.0, std::ceil (largestReduction / 3.0) * 3.0);

    // The peak up to a dB over the ceiling or the highest block, 12 to 30 dB of it.
    ceilingDb = content.acx ? AcxMeter::highestPeakDb : content.ceilingDb.value_or (0.0);
    // The ceiling, or 0 dB where the rule has none, is kept in a member because the block count,
    // the strip's note and the peak lane all use it. With a ceiling of -1 and a highest block of
    // 0.4 the top is 1.4 rounded up to 2.
    peak.top = std::ceil (std::max (ceilingDb, peaks.empty() ? ceilingDb : peaks.highest) + 1.0);
    // A lowest block of -20 dB gives -22 rounded down to -24 in steps of 6. Below a top of 2 that
    // lies within the allowed -28 to -10 and stays as it is.
    peak.bottom = peaks.empty() ? peak.top - 24.0 : std::floor ((peaks.lowest - 2.0) / 6.0) * 6.0;
    peak.bottom = juce::jlimit (peak.top - 30.0, peak.top - 12.0, peak.bottom);

    loudnessTicks = ticksFor (loudness, { 1.0, 2.0, 5.0, 10.0, 20.0 });
    reductionTicks = ticksFor (reduction, { 1.0, 2.0, 3.0, 6.0, 12.0, 24.0 });
    peakTicks = ticksFor (peak, { 1.0, 2.0, 3.0, 6.0, 12.0 });

    // ACX's noise floor: the quiet end of the RMS windows, the quietest and -60 dB both in view;
    // digital silence (-inf) draws at the bottom.
    if (content.acx)
    {
        const auto limit = AcxMeter::highestNoiseFloorDb;
        const auto lowest = quietest.empty() ? limit : quietest.lowest;
        // With a quietest window of -71 dB and the limit at -60, -81 rounds down to a bottom of
        // -84 and -52 rounds up to a top of -48. The bottom stops at -120, and the top is at least
        // 36 dB above it.
        floor.bottom = std::max (-120.0, std::floor ((std::min (lowest, limit) - 10.0) / 6.0) * 6.0);
        floor.top = std::max (floor.bottom + 36.0, std::ceil ((std::max (lowest, limit) + 8.0) / 6.0) * 6.0);
        floorTicks = ticksFor (floor, { 3.0, 6.0, 12.0, 24.0 });
    }
}

// The finest step that leaves room for a label between ticks.
std::vector<double> PlotLayout::ticksFor (const Lane& lane, std::initializer_list<double> steps) const
{
    const auto span = std::abs (lane.top - lane.bottom);
    // The steps must be listed from fine to coarse: the first that fits is taken, and the last is
    // the fallback when none does. At 200 px for 30 dB and a 13 px font a label needs 23.4 px; a
    // step of 2 gives 13.3 and a step of 5 gives 33.3, so 5 is chosen.
    auto step = *(steps.end() - 1);

    for (const auto candidate : steps)
    {
        if ((double) lane.area.getHeight() * candidate / span >= fonts.small * 1.8)
        {
            step = candidate;
            break;
        }
    }

    std::vector<double> ticks;
    const auto low = std::min (lane.top, lane.bottom), high = std::max (lane.top, lane.bottom);

    // Starts at the first multiple of the step inside the lane, so ticks fall on round figures:
    // from -35 in steps of 10 the first is -30. The small allowance keeps the top tick when
    // repeated addition has drifted a little past it.
    for (auto value = std::ceil (low / step) * step; value <= high + 1e-9; value += step)
        ticks.push_back (value);

    return ticks;
}

void PlotLayout::placeColumns()
{
    // Measured over every lane's ticks, so that all lanes share one left edge and their time axes
    // line up.
    auto widest = 0.0f;

    for (const auto* ticks : { &loudnessTicks, &reductionTicks, &peakTicks, &floorTicks })
        for (const auto tick : *ticks)
            widest = std::max (widest, measured (shortNumber (tick), fonts.small, false, {}).box.getWidth());

    plotLeft = fonts.pad + widest + fonts.small * 0.6f;

    // The gutter takes the longest of the names given to curves and lines at their right end.
    auto gutter = 0.0f;

    // These samples set the room for the gutter. A label longer than all of them needs its own
    // sample here, or its box may reach past the picture's edge and keepTexts will drop it.
    for (const auto* text : { "momentary", "I out -99.9", "target -99.5", "ceiling -9.0", "max S -99.5", "RMS out -99.9", "ceiling -3 dBFS" })
        gutter = std::max (gutter, measured (text, fonts.small, false, {}).box.getWidth());

    // The 1.2 is the space drawGutter leaves between the plot and its labels for marks and
    // leaders; the two have to agree.
    plotRight = (float) scene.width - fonts.pad - gutter - fonts.small * 1.2f;
    inset = std::round (fonts.small * 0.5f);

    // The lanes have spanned the whole picture until now. Only after this do their areas match
    // what xOf gives.
    for (auto* lane : { &loudness, &reduction, &peak, &floor })
        if (! lane->area.isEmpty())
            lane->area = lane->area.withLeft (plotLeft).withRight (plotRight);
}

void PlotLayout::collectBins()
{
    auto start = 0.0;

    for (size_t index = 0; index < content.parts.size(); ++index)
    {
        // The start moves on for a file without a timeline as well, so the files after it keep
        // their place and its stretch of the axis stays bare.
        const auto end = start + content.parts[index].length();

        if (content.parts[index].timeline != nullptr)
            binPart (index, start, end);

        start = end;
    }

    // Counted in blocks and not in bins, so the number does not change with the picture's width.
    // The comparison is strict, as it is for the bars in drawPeaks: a block exactly at the ceiling
    // is not over, nor is one whose peak was not measured.
    blocksOver = 0;

    for (const auto& part : content.parts)
        if (part.timeline != nullptr)
            for (size_t i = 0; i < part.timeline->blocks.size(); ++i)
                blocksOver += shownOf (part.timeline->blocks[i], i).peak > ceilingDb ? 1 : 0;

    partNames.clear();

    for (const auto& part : content.parts)
        partNames.push_back (part.name);

    // Stays in step with the parts: namesTellingApart returns one name for each file, in the same
    // order, and drawParts looks them up by index.
    partNames = namesTellingApart (partNames);
}

void PlotLayout::binPart (size_t index, double start, double end)
{
    const auto& blocks = content.parts[index].timeline->blocks;
    auto column = -1;

    for (size_t i = 0; i < blocks.size(); ++i)
    {
        const auto& block = blocks[i];
        const auto shown = shownOf (block, i);
        // Both ends are held to the file's own end. A last block of 40 ms is drawn 40 ms wide, and
        // a timeline longer than its stated seconds does not run into the next file.
        const auto from = xOf (std::min (end, start + (double) i * LoudnessTimeline::blockSeconds));
        const auto to = xOf (std::min (end, start + (double) (i + 1) * LoudnessTimeline::blockSeconds));

        // A block starting in the column of the bin before joins it.
        if ((int) std::floor (from) != column || bins.empty() || bins.back().part != index)
        {
            // With 6000 blocks on 800 px, seven or eight share a column and become one bin; in a
            // short file each block is wider than a pixel and has a bin of its own. A new file
            // opens a new bin even within the same column, so no bin mixes two files.
            column = (int) std::floor (from);
            // The curves start at -inf, which is not drawn. The quietest level starts at NaN
            // instead, because there -inf is a real result: a silent window.
            bins.push_back ({ index, from, to, minusInfinity, minusInfinity, minusInfinity, 0.0, minusInfinity,
                              std::numeric_limits<double>::quiet_NaN() });
        }

        auto& bin = bins.back();
        bin.x1 = std::max (bin.x1, to);
        // The bin's fields hold whatever shownOf chose, not always what they are called: for ACX
        // the two short-term fields carry RMS and the true peak carries the sample peak. The
        // loudest block stands for the bin, so a brief peak survives at any width.
        bin.inputShortTerm = largerFinite (bin.inputShortTerm, shown.input);
        bin.outputShortTerm = largerFinite (bin.outputShortTerm, shown.output);
        bin.outputMomentary = largerFinite (bin.outputMomentary, shown.momentary);
        bin.gainReduction = std::max (bin.gainReduction, block.gainReductionDb);
        bin.truePeak = largerFinite (bin.truePeak, shown.peak);
        bin.quietest = smallerFinite (bin.quietest, shown.quietest);
    }
}

PlotScene::Text PlotLayout::measured (const juce::String& text, float fontHeight, bool bold, juce::Colour colour) const
{
    const auto font = PlotScene::fontFor (fontHeight, bold);
    // Rounded up to whole pixels, so the box is never narrower than its text when fitted and
    // keepTexts compare boxes. The box stays at the origin until addText places it.
    const auto width = std::ceil (juce::GlyphArrangement::getStringWidth (font, text));
    return { text, { 0.0f, 0.0f, width, std::ceil (font.getHeight()) }, fontHeight, bold, colour };
}

void PlotLayout::addText (PlotScene::Text text, float x, float centreY, juce::Justification justification, int rank)
{
    // What x means depends on the justification: the right edge, the middle or the left edge of
    // the text. A lower rank is a stronger claim to the place.
    const auto width = text.box.getWidth();
    const auto left = justification.testFlags (juce::Justification::right) ? x - width
                    : justification.testFlags (juce::Justification::horizontallyCentred) ? x - width * 0.5f
                                                                                          : x;
    text.box.setPosition (left, centreY - text.box.getHeight() * 0.5f);
    candidates.push_back ({ std::move (text), rank });
}

// The first alternative that fits the width, else the last cut short with an ellipsis.
juce::String PlotLayout::fitted (const juce::StringArray& alternatives, float fontHeight, bool bold, float width) const
{
    // Alternatives run from the fullest to the shortest, and there must be at least one, since the
    // last is the one that gets cut.
    for (const auto& alternative : alternatives)
        if (measured (alternative, fontHeight, bold, {}).box.getWidth() <= width)
            return alternative;

    auto text = alternatives[alternatives.size() - 1];

    while (text.isNotEmpty() && measured (text + juce::String::fromUTF8 ("\xe2\x80\xa6"), fontHeight, bold, {}).box.getWidth() > width)
        text = text.dropLastCharacters (1);

    // Empty when not even one character fits beside the ellipsis. Callers may pass that on, as
    // keepTexts leaves empty texts out.
    return text.isEmpty() ? juce::String() : text.trimEnd() + juce::String::fromUTF8 ("\xe2\x80\xa6");
}

void PlotLayout::drawHeader()
{
    const auto width = header.getWidth();
    const auto titleCentre = header.getY() + fonts.title * 0.65f;
    const auto verdict = content.verdict();
    auto titleRoom = width;

    if (verdict.isNotEmpty())
    {
        const auto misses = verdict.startsWith ("misses");
        // The verdict is fitted before the title and may take 55% of the row. It falls back to the
        // misses by amount, then to the bare statement; when the rule is met all three wordings
        // are the same.
        const auto shown = fitted ({ verdict, content.verdict (true), misses ? "misses the rule" : verdict }, fonts.body, true, width * 0.55f);
        auto text = measured (shown, fonts.body, true, colours.text);
        // The title gets what the verdict left, less a gap of one and a half body heights, and is
        // cut short if its name is longer.
        titleRoom -= text.box.getWidth() + fonts.body * 1.5f;
        addText (std::move (text), header.getRight(), titleCentre, juce::Justification::right, 0);
    }

    addText (measured (fitted ({ content.title }, fonts.title, true, titleRoom), fonts.title, true, colours.text),
             header.getX(), titleCentre, juce::Justification::left, 0);

    // The rule and the settings that met it; then the figures in and out.
    juce::StringArray settings, shortSettings;
    const auto rule = content.ruleText();
    settings.add (rule.isNotEmpty() ? rule : juce::String ("no delivery rule"));
    shortSettings.add (settings[0]);

    if (content.threshold)
        settings.add ("threshold " + juce::String (*content.threshold, 2) + " dB");

    // Adding 0.0f turns a negative zero into a plain one, which would otherwise be written as
    // "-0.00".
    settings.add ("output gain " + juce::String (content.outputGainDb + 0.0f, 2) + " dB");
    // Copied before the passes are added, so the short form holds the rule, the threshold and the
    // gain but not the passes. Entry 0 is skipped because it is already there.
    shortSettings.addArray (settings, 1);
    settings.add (juce::String (content.passes) + (content.passes == 1 ? " pass" : " passes"));

    const auto dot = juce::String::fromUTF8 (" \xc2\xb7 ");
    const auto secondCentre = header.getY() + fonts.title * 1.3f + fonts.body * 0.7f;
    // The last resort is the rule alone, cut short if it has to be.
    addText (measured (fitted ({ settings.joinIntoString (dot), shortSettings.joinIntoString (dot), settings[0] }, fonts.body, false, width),
                       fonts.body, false, colours.text),
             header.getX(), secondCentre, juce::Justification::left, 1);

    const auto arrow = juce::String::fromUTF8 (" \xe2\x86\x92 "); // single spaces: SVG folds runs of them
    const auto decoded = content.measuredDecoded ? juce::String (" (decoded)") : juce::String();
    // Both functions take the same arguments, so the two wordings below are built alike for either
    // kind of rule.
    const auto text = content.acx ? acxFiguresText : figuresText;
    const auto figures = text ("in", content.input, false) + arrow + text ("out", content.output, false) + decoded;
    const auto shortFigures = text ("in", content.input, true) + arrow + text ("out", content.output, true) + decoded;
    addText (measured (fitted ({ figures, shortFigures }, fonts.body, false, width), fonts.body, false, colours.text),
             header.getX(), secondCentre + fonts.body * 1.4f, juce::Justification::left, 1);
}

void PlotLayout::drawLanes()
{
    for (const auto* lane : { &loudness, &reduction, &peak, &floor })
    {
        if (lane->area.isEmpty())
            continue;

        scene.items.push_back (PlotScene::Fill { lane->area, colours.panel });
        const auto& ticks = lane == &loudness ? loudnessTicks : lane == &reduction ? reductionTicks : lane == &peak ? peakTicks : floorTicks;

        for (const auto tick : ticks)
        {
            const auto y = lane->yOf (tick);
            scene.items.push_back (PlotScene::Stroke { { { plotLeft, y }, { plotRight, y } }, colours.outline, 1.0f });
        }

        // The allowance saves the last line when a division falls just short: 0.3 / 0.1 comes out
        // a hair under 3, and rounding that down would lose the line at 0.3 s. drawTimeAxis counts
        // its labels the same way, so every line and its label belong together.
        for (int i = 0; i <= (int) std::floor (totalSeconds / timeStep + 1e-6); ++i)
            scene.items.push_back (PlotScene::Stroke { { { xOf (i * timeStep), lane->area.getY() }, { xOf (i * timeStep), lane->area.getBottom() } },
                                                       colours.outline, 1.0f });

        drawValueAxis (*lane, ticks);
    }

    // What the limiter did and how near the peaks came, said only where the blocks were recorded.
    const auto recorded = ! bins.empty();
    // A largest reduction of 0.04 dB would print as "0.0 dB" although drawReduction still shows
    // it, so small amounts get words of their own.
    const auto reductionNote = largestReduction <= 0.0 ? juce::String ("no gain reduction")
                             : largestReduction < 0.05 ? juce::String ("largest under 0.1 dB")
                                                       : "largest " + juce::String (largestReduction, 1) + " dB";
    const auto ceilingText = content.acx ? juce::String (ceilingDb, 1) + " dBFS" : DeliverySearch::formatCeiling (ceilingDb);
    const auto overNote = blocksOver == 0 ? "none over " + ceilingText
                        : juce::String (blocksOver) + (blocksOver == 1 ? " block" : " blocks") + " over " + ceilingText;

    switch (curves)
    {
        case LoudnessCurves::shortTerm: drawStripTexts (loudness, { "Short-term loudness (3 s), LUFS", "Short-term, LUFS" }, {}); break;
        case LoudnessCurves::momentary:
            drawStripTexts (loudness, { "Momentary loudness (400 ms), LUFS", "Momentary, LUFS" },
                            totalSeconds < 0.4 ? juce::StringArray ("shorter than one 400 ms window", "under 400 ms") : juce::StringArray());
            break;
        case LoudnessCurves::rms:       drawStripTexts (loudness, { "RMS of 400 ms windows, dB", "RMS, dB" }, {}); break;
    }

    drawStripTexts (reduction, { "Gain reduction, dB (largest per 100 ms)", "Gain reduction, dB" },
                    recorded ? juce::StringArray (reductionNote) : juce::StringArray());

    if (content.acx)
        drawStripTexts (peak, { "Sample peak per 100 ms, dBFS", "Peak, dBFS" }, recorded ? juce::StringArray (overNote) : juce::StringArray());
    else
        drawStripTexts (peak, { "True peak per 100 ms, dBTP", "True peak, dBTP" }, recorded ? juce::StringArray (overNote) : juce::StringArray());

    if (content.acx)
    {
        // NaN gives no note at all, while -inf was measured and reads "silent".
        const auto floorFigure = content.output.noiseFloorDb;
        const auto floorNote = std::isnan (floorFigure) ? juce::StringArray()
                             : juce::StringArray ("quietest 400 ms " + (std::isfinite (floorFigure) ? juce::String (floorFigure, 1) + " dB" : juce::String ("silent")),
                                                  std::isfinite (floorFigure) ? juce::String (floorFigure, 1) + " dB" : juce::String ("silent"));
        drawStripTexts (floor, { "Noise floor: RMS of 400 ms windows, dB", "Noise floor, dB" }, recorded ? floorNote : juce::StringArray());
    }
}

void PlotLayout::drawValueAxis (const Lane& lane, const std::vector<double>& ticks)
{
    // The same ticks as the grid lines, so each label sits level with its line. Where two labels
    // crowd each other, keepTexts decides.
    for (const auto tick : ticks)
        addText (measured (shortNumber (tick), fonts.small, false, colours.textDim),
                 plotLeft - fonts.small * 0.5f, lane.yOf (tick), juce::Justification::right, 4);
}

void PlotLayout::drawStripTexts (const Lane& lane, const juce::StringArray& titles, const juce::StringArray& notes)
{
    // The loudness strip stands above the row of file names when there are several files. The 1.6
    // must match the height placeLanes gives that row.
    const auto centre = lane.area.getY() - stripHeight() * 0.5f - (&lane == &loudness && content.parts.size() > 1 ? fonts.small * 1.6f : 0.0f);
    const auto width = plotRight - plotLeft;
    const auto title = measured (fitted (titles, fonts.small, true, width * 0.6f), fonts.small, true, colours.text);
    const auto titleWidth = title.box.getWidth();
    addText (title, plotLeft, centre, juce::Justification::left, 2);

    if (! notes.isEmpty())
    {
        // The note takes what the title left, less a gap of two small heights. With its rank of 6
        // against the title's 2 it is the one to go when both cannot stay.
        const auto note = fitted (notes, fonts.small, false, width - titleWidth - fonts.small * 2.0f);

        if (note.isNotEmpty())
            addText (measured (note, fonts.small, false, colours.text), plotRight, centre, juce::Justification::right, 6);
    }
}

void PlotLayout::drawCurve (double Bin::*figure, const Lane& lane, juce::Colour colour, float thickness)
{
    PlotScene::Stroke stroke { {}, colour, thickness };
    // An index that no bin has, so the first bin counts as the start of a file. The finish it
    // triggers finds no points and adds nothing.
    auto part = content.parts.size();
    float loneFrom = 0.0f, loneTo = 0.0f;

    // A lone figure (one block's peak between silences) as a short level line, wide enough to see.
    const auto finish = [&]
    {
        // A single point has no length to draw. A bin from 100.2 to 100.8 becomes a level line
        // from 100.2 to 103.2.
        if (stroke.points.size() == 1)
            stroke.points = { { loneFrom, stroke.points[0].y }, { std::max (loneTo, loneFrom + 3.0f), stroke.points[0].y } };

        if (stroke.points.size() > 1)
            scene.items.push_back (stroke);

        // Cleared whether or not anything was added, so finish can run for each silent bin in a
        // row without repeating a line.
        stroke.points.clear();
    };

    for (const auto& bin : bins)
    {
        const auto value = bin.*figure;

        // Silence, a figure not measured and the start of another file all break the line.
        if (! std::isfinite (value) || bin.part != part)
            finish();

        part = bin.part;

        if (std::isfinite (value))
        {
            if (stroke.points.empty())
                std::tie (loneFrom, loneTo) = std::pair { bin.x0, bin.x1 };

            // The point lies in the middle of its bin, so a wide block is shown at its centre and
            // not at its start.
            stroke.points.push_back ({ (bin.x0 + bin.x1) * 0.5f, lane.yOf (value) });
        }
    }

    finish();
}

// A limit across a lane, such as a ceiling or the loudest window a rule allows.
void PlotLayout::drawLimit (const Lane& lane, double value, juce::Colour colour, float thickness, float dash)
{
    const auto y = lane.yOf (value);
    scene.items.push_back (PlotScene::Stroke { { { plotLeft, y }, { plotRight, y } }, colour, thickness, dash });
}

void PlotLayout::drawLoudness()
{
    // The target in its ±1 LU band, or ACX's RMS window.
    const auto band = [&] (double high, double low)
    {
        const auto bandTop = loudness.yOf (high), bandBottom = loudness.yOf (low);
        scene.items.push_back (PlotScene::Fill { { plotLeft, bandTop, plotRight - plotLeft, bandBottom - bandTop }, colours.track.withAlpha (0.55f) });
    };

    if (content.acx)
    {
        // Clamped by yOf like any value, but chooseScales has put both limits on the scale, so the
        // band shows at its full height.
        band (AcxMeter::highestRmsDb, AcxMeter::lowestRmsDb);
    }
    else if (content.targetLufs)
    {
        band (*content.targetLufs + 1.0, *content.targetLufs - 1.0);
        drawLimit (loudness, *content.targetLufs, colours.textDim, 1.0f, 6.0f);
    }

    // The loudest windows a rule allows, as the ceiling is drawn.
    for (const auto& limit : { content.maxShortTermLufs, content.maxMomentaryLufs })
        if (limit)
            drawLimit (loudness, *limit, colours.accent, 1.5f, 5.0f);

    // The faint momentary curve goes under the other two and the output last, so that it stays
    // visible where the curves meet.
    drawCurve (&Bin::outputMomentary, loudness, colours.accent.withAlpha (0.16f), 1.0f);
    drawCurve (&Bin::inputShortTerm, loudness, colours.textDim, 1.5f);
    drawCurve (&Bin::outputShortTerm, loudness, colours.accent, 2.0f);
    drawLoudnessMarks();
}

void PlotLayout::drawLoudnessMarks()
{
    const auto lastOf = [this] (double Bin::*figure)
    {
        // Searches back from the right, so the name stands at the height where its curve ends,
        // even if the file closes with silence. With no finite bin the result is -inf, and
        // addLabel leaves the name out.
        for (auto bin = bins.rbegin(); bin != bins.rend(); ++bin)
            if (std::isfinite ((*bin).*figure))
                return (*bin).*figure;

        return minusInfinity;
    };

    std::vector<GutterLabel> labels;
    const auto addLabel = [&] (double value, const juce::String& text, juce::Colour colour, int rank)
    {
        if (std::isfinite (value))
            labels.push_back ({ text, loudness.yOf (value), colour, rank });
    };

    // The whole file's figure (integrated loudness, or ACX's RMS) as a mark on the lane's edge, in
    // the colour of its curve.
    const auto mark = fonts.small * 0.55f;
    const auto inputFigure = content.acx ? content.input.rmsDb : content.input.integratedLufs;
    const auto outputFigure = content.acx ? content.output.rmsDb : content.output.integratedLufs;

    // Each mark is a triangle with its tip on the plot's edge, in the space kept free before the
    // gutter. The output's comes second and so covers the input's where both figures agree.
    for (const auto& [figure, colour] : { std::pair { inputFigure, colours.textDim }, std::pair { outputFigure, colours.accent } })
    {
        if (! std::isfinite (figure))
            continue;

        const auto y = loudness.yOf (figure);
        scene.items.push_back (PlotScene::Shape { { { plotRight, y }, { plotRight + mark, y - mark * 0.6f }, { plotRight + mark, y + mark * 0.6f } }, colour });
    }

    const auto figureName = content.acx ? juce::String ("RMS ") : juce::String ("I ");
    // The rank works twice: drawGutter drops the highest first when the lane is too low, and
    // keepTexts uses it against all other texts. The curves' names and the limits stay longest,
    // the momentary name goes first.
    addLabel (lastOf (&Bin::outputShortTerm), "output", colours.text, 3);
    addLabel (lastOf (&Bin::inputShortTerm), "input", colours.textDim, 3);
    addLabel (outputFigure, figureName + "out " + juce::String (outputFigure, 1), colours.text, 4);
    addLabel (inputFigure, figureName + "in " + juce::String (inputFigure, 1), colours.textDim, 4);

    if (content.targetLufs && ! content.acx)
        addLabel (*content.targetLufs, "target " + shortNumber (*content.targetLufs), colours.textDim, 5);

    if (content.maxShortTermLufs)
        addLabel (*content.maxShortTermLufs, "max S " + shortNumber (*content.maxShortTermLufs), colours.text, 3);

    if (content.maxMomentaryLufs)
        addLabel (*content.maxMomentaryLufs, "max M " + shortNumber (*content.maxMomentaryLufs), colours.text, 3);

    addLabel (lastOf (&Bin::outputMomentary), "momentary", colours.textDim.withAlpha (0.8f), 7);
    drawGutter (loudness, std::move (labels));
}

// Names at the lane's right end, as near their line as the others let them, joined to it by a
// short leader when moved; those that do not fit go, the least important first.
void PlotLayout::drawGutter (const Lane& lane, std::vector<GutterLabel> labels)
{
    const auto height = std::ceil (PlotScene::fontFor (fonts.small, false).getHeight());
    const auto gap = 1.0f;

    for (;;)
    {
        std::sort (labels.begin(), labels.end(), [] (const auto& a, const auto& b) { return a.wantedY < b.wantedY; });
        // A label may stand out of the lane by half its height at either end, hence the extra
        // height in the test. With 16 px labels and a 60 px lane there are 76 px: five need 85, so
        // one is dropped, and four need 68.
        const auto needed = (float) labels.size() * (height + gap);

        if (labels.empty() || needed <= lane.area.getHeight() + height)
            break;

        // Among equal ranks the first one found goes, which after the sort is the uppermost.
        const auto least = std::max_element (labels.begin(), labels.end(), [] (const auto& a, const auto& b) { return a.rank < b.rank; });
        labels.erase (least);
    }

    // Downwards from each one's wish, then up again from the bottom where they ran over.
    std::vector<float> tops (labels.size());
    const auto lowestTop = lane.area.getBottom() + height * 0.5f - height;

    // Each label takes its wish unless the one above is in the way. With a height of 16 and a gap
    // of 1, wishes centred at 50 and 55 give tops of 42 and 59. This relies on the sort by height
    // above.
    for (size_t i = 0; i < labels.size(); ++i)
        tops[i] = std::max (labels[i].wantedY - height * 0.5f, i == 0 ? lane.area.getY() - height * 0.5f : tops[i - 1] + height + gap);

    // If the lane ends at 60 the lowest top allowed is 52, so the 59 moves up to 52 and pushes the
    // 42 up to 35. Since the labels were thinned out to fit, this pass cannot push the first one
    // above its own limit.
    for (size_t i = labels.size(); i-- > 0;)
        tops[i] = std::min (tops[i], i + 1 == labels.size() ? lowestTop : tops[i + 1] - height - gap);

    const auto textLeft = plotRight + fonts.small * 1.2f;

    for (size_t i = 0; i < labels.size(); ++i)
    {
        const auto centre = tops[i] + height * 0.5f;

        // Within 2 px the label still reads as level with its line, so no leader is drawn.
        if (std::abs (centre - labels[i].wantedY) > 2.0f)
            scene.items.push_back (PlotScene::Stroke { { { plotRight + 1.0f, labels[i].wantedY }, { textLeft - 2.0f, centre } },
                                                       colours.outline.darker (0.3f), 1.0f });

        addText (measured (labels[i].text, fonts.small, false, labels[i].colour), textLeft, centre, juce::Justification::left, labels[i].rank);
    }
}

void PlotLayout::drawReduction()
{
    // The curve is a stepped area hanging from the zero line: every run of bins starts and ends on
    // it.
    const auto zero = reduction.yOf (0.0);
    PlotScene::Shape shape { {}, colours.accent };
    auto part = content.parts.size();

    const auto finish = [&]
    {
        if (! shape.points.empty())
        {
            shape.points.push_back ({ shape.points.back().x, zero });
            scene.items.push_back (shape);
        }

        shape.points.clear();
    };

    // Below 0.01 dB the limiter did nothing a listener or a meter would notice: nothing is drawn.
    for (const auto& bin : bins)
    {
        // A bin without reduction or the start of another file closes the area, so no slope is
        // drawn across the gap between two runs.
        if (bin.gainReduction < 0.01 || bin.part != part)
            finish();

        part = bin.part;

        if (bin.gainReduction < 0.01)
            continue;

        if (shape.points.empty())
            shape.points.push_back ({ bin.x0, zero });

        // The lane's scale runs from 0 down to negative values, so the reduction is negated: 3 dB
        // on a scale down to -6 reaches half the height.
        const auto y = reduction.yOf (-bin.gainReduction);
        shape.points.push_back ({ bin.x0, y });
        // Two points at the same height make a flat step for each bin, at least 1 px wide so that
        // a lone short one can be seen.
        shape.points.push_back ({ std::max (bin.x1, bin.x0 + 1.0f), y });
    }

    finish();
}

void PlotLayout::drawPeaks()
{
    const auto ceilingY = peak.yOf (ceilingDb);
    drawCurve (&Bin::truePeak, peak, colours.textDim, 1.2f);
    drawLimit (peak, ceilingDb, colours.accent, 1.5f, 5.0f);

    // A block over the ceiling gets a bar from the ceiling to the lane's top, wide enough to see.
    for (const auto& bin : bins)
        if (bin.truePeak > ceilingDb)
            scene.items.push_back (PlotScene::Fill { { bin.x0, peak.area.getY(), std::max (2.0f, bin.x1 - bin.x0), ceilingY - peak.area.getY() }, colours.accent });

    // The loudest block, the peak the header reports, marked from above: often in the first 100 ms,
    // where a curve alone would hide against the lane's border.
    const auto loudest = std::max_element (bins.begin(), bins.end(), [] (const auto& a, const auto& b) { return a.truePeak < b.truePeak; });

    // Without any finite peak there is no mark: the bins may be missing altogether or all still at
    // -inf. Of several equal peaks the earliest is marked.
    if (loudest != bins.end() && std::isfinite (loudest->truePeak))
    {
        // The triangle's tip stops 2 px above the peak, and its body extends upwards from there.
        const auto x = (loudest->x0 + loudest->x1) * 0.5f, y = peak.yOf (loudest->truePeak) - 2.0f;
        const auto size = fonts.small * 0.45f;
        scene.items.push_back (PlotScene::Shape { { { x, y }, { x - size * 0.7f, y - size }, { x + size * 0.7f, y - size } }, colours.accent });
    }

    // With a ceiling the unit is cut off to keep the label within the gutter. Without one the line
    // stands at 0 dB and is named by its level and unit alone, so it does not pass for a limit of
    // the rule.
    const auto ceilingName = content.acx ? "ceiling " + shortNumber (ceilingDb) + " dBFS"
                           : (content.ceilingDb ? "ceiling " : "") + DeliverySearch::formatCeiling (ceilingDb).upToFirstOccurrenceOf (" dBTP", false, false)
                                 + (content.ceilingDb ? "" : " dBTP");
    drawGutter (peak, { { ceilingName, ceilingY, colours.text, 3 } });
}

// ACX's noise floor: the RMS of every 400 ms window, its quietest marked, against the -60 dB limit.
void PlotLayout::drawFloor()
{
    if (! content.acx)
        return;

    // Silent bins break this curve, as -inf is not drawn, but they still count in the search for
    // the quietest one.
    drawCurve (&Bin::quietest, floor, colours.accent, 2.0f);
    drawLimit (floor, AcxMeter::highestNoiseFloorDb, colours.accent, 1.5f, 5.0f);

    const auto quietest = std::min_element (bins.begin(), bins.end(), [] (const auto& a, const auto& b)
    {
        // Orders bins without a figure behind all others, so one of them is picked only when there
        // is nothing else. A plain comparison would not do, as NaN is neither less nor greater
        // than anything.
        return ! std::isnan (a.quietest) && (std::isnan (b.quietest) || a.quietest < b.quietest);
    });

    // The strip's note gives the quietest window's figure; the mark shows where it lies.
    if (quietest != bins.end() && ! std::isnan (quietest->quietest))
    {
        // For a silent window yOf gives the lane's bottom edge, so the mark then points at that
        // edge from just below it.
        const auto x = (quietest->x0 + quietest->x1) * 0.5f, y = floor.yOf (quietest->quietest) + 2.0f;
        const auto size = fonts.small * 0.45f;
        scene.items.push_back (PlotScene::Shape { { { x, y }, { x - size * 0.7f, y + size }, { x + size * 0.7f, y + size } }, colours.accent });
    }

    drawGutter (floor, { { "limit " + shortNumber (AcxMeter::highestNoiseFloorDb), floor.yOf (AcxMeter::highestNoiseFloorDb), colours.text, 3 } });
}

void PlotLayout::drawParts()
{
    if (content.parts.size() < 2)
        return;

    auto start = 0.0;

    for (size_t index = 0; index < content.parts.size(); ++index)
    {
        const auto& part = content.parts[index];
        const auto from = xOf (start), to = xOf (start + part.length());

        if (index > 0)
        {
            // The divider runs from the row of names through the loudness lane. The other lanes
            // get separate pieces, which leaves the strips with their titles uncrossed.
            scene.items.push_back (PlotScene::Stroke { { { from, partsRowTop }, { from, loudness.area.getBottom() } }, colours.textDim, 1.0f });

            for (const auto* lane : { &reduction, &peak, &floor })
                if (! lane->area.isEmpty())
                    scene.items.push_back (PlotScene::Stroke { { { from, lane->area.getY() }, { from, lane->area.getBottom() } }, colours.textDim, 1.0f });
        }

        // What tells the file from the others, numbered where there is room; cut short where there
        // is not, or giving way to the file's number.
        const auto room = to - from - fonts.small * 0.6f;
        const auto& distinct = index < partNames.size() ? partNames[index] : part.name;
        auto name = fitted ({ juce::String (index + 1) + ". " + distinct, distinct }, fonts.small, false, room);

        // A name cut to something like "So…" tells less than its number, so the number takes its
        // place. A name that is short by itself, such as "Ivy", equals the full one and is kept.
        if (name.length() < 4 && name != distinct)
            name = fitted ({ juce::String (index + 1) }, fonts.small, false, room);

        if (name.isNotEmpty() && ! name.startsWith (juce::String::fromUTF8 ("\xe2\x80\xa6")))
            addText (measured (name, fonts.small, false, colours.text), from + fonts.small * 0.3f,
                     partsRowTop + fonts.small * 0.8f, juce::Justification::left, 5);

        start += part.length();
    }
}

void PlotLayout::chooseTimeStep()
{
    // The text for the axis's end stands for all labels, as none has more digits before the point.
    // Tenths are allowed for on axes under 10 s.
    const auto labelWidth = measured (clockText (totalSeconds, totalSeconds >= 3600.0, totalSeconds < 10.0), fonts.small, false, {}).box.getWidth();
    const auto room = (double) (plotRight - plotLeft - 2.0f * inset);
    timeStep = 7200.0;

    for (const auto candidate : { 0.1, 0.2, 0.5, 1.0, 2.0, 5.0, 10.0, 15.0, 30.0, 60.0, 120.0, 300.0, 600.0, 900.0, 1800.0, 3600.0, 7200.0 })
    {
        // Takes the finest step whose labels keep a gap of 2.5 small heights. For 180 s on 900 px,
        // with 25 px labels and a 13 px font, 57.5 px are needed: 10 s gives 50 and 15 s gives 75,
        // so 15 s is chosen. When none fits, 7200 s stays.
        if (room * candidate / totalSeconds >= labelWidth + fonts.small * 2.5)
        {
            timeStep = candidate;
            break;
        }
    }
}

void PlotLayout::drawTimeAxis()
{
    // Under the lanes, clear of the lowest value label; the first starts at the axis's start.
    // Steps under a second are read in tenths.
    const auto centre = axisTop + fonts.small * 1.05f;
    const auto tenths = timeStep < 1.0;
    const auto count = (int) std::floor (totalSeconds / timeStep + 1e-6);

    for (int i = 0; i <= count; ++i)
    {
        // Multiplied from the index and not summed up, so rounding errors do not grow along the
        // axis.
        const auto time = i * timeStep;
        addText (measured (clockText (time, totalSeconds >= 3600.0, tenths), fonts.small, false, colours.textDim), xOf (time), centre,
                 i > 0 ? juce::Justification::horizontallyCentred : juce::Justification::left, 4);
    }

    for (const auto* lane : { &loudness, &reduction, &peak, &floor })
    {
        if (lane->area.isEmpty())
            continue;

        const auto& a = lane->area;
        // The frames follow the curves and bars, so the border stays whole where these touch it.
        // The first corner is repeated to close the outline.
        scene.items.push_back (PlotScene::Stroke { { a.getTopLeft(), a.getTopRight(), a.getBottomRight(), a.getBottomLeft(), a.getTopLeft() },
                                                   colours.outline.darker (0.2f), 1.0f });
    }
}

// Each text in rank order, kept if it lies within the picture and clear of those kept before it.
void PlotLayout::keepTexts()
{
    // A stable sort, so equal ranks keep the order in which they were added. Value labels and time
    // labels both have rank 4, and drawLanes runs first, so where they meet the value label stays.
    std::stable_sort (candidates.begin(), candidates.end(), [] (const auto& a, const auto& b) { return a.rank < b.rank; });
    const juce::Rectangle<float> picture (0.0f, 0.0f, (float) scene.width, (float) scene.height);
    std::vector<juce::Rectangle<float>> kept;

    for (auto& candidate : candidates)
    {
        const auto& box = candidate.text.box;

        // A text that reaches past the picture's edge is left out whole, not cut. Empty ones come
        // from fitted when there was no room.
        if (candidate.text.text.isEmpty() || ! picture.contains (box))
            continue;

        if (std::any_of (kept.begin(), kept.end(), [&] (const auto& other) { return other.intersects (box); }))
            continue;

        // The box is copied before the text is moved into the scene, since it is a reference into
        // that same text.
        kept.push_back (box);
        scene.items.push_back (std::move (candidate.text));
    }

    candidates.clear();
}
