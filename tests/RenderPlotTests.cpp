// The loudness picture: drawn from timelines built here, read back as pixels (PNG) and as XML
// (SVG), and its layout's texts checked for overlaps at the sizes it is offered in.

#include "RenderTestFiles.h"
#include "render/cli/PlotFiles.h"
#include "render/report/LoudnessPlot.h"
#include "render/report/PlotLayout.h"

#include <cmath>
#include <cstdlib>

namespace
{
using Block = LoudnessTimeline::Block;
// Stands for digital silence, for a window not yet full and for a peak with no signal. Taking a
// finite reduction from it leaves it infinite, so the std::isfinite checks below catch all of
// these cases alike.
constexpr double silent = -std::numeric_limits<double>::infinity();

// Short-term (3 s) and momentary (400 ms) loudness of a signal whose 100 ms blocks have the given
// loudness, each window's mean power, as a meter reads it; -inf before a window is full.
double windowLoudness (const std::vector<double>& blockLufs, size_t last, size_t blocks)
{
    // Apart from reporting an unfilled window, this keeps the unsigned start index below from
    // wrapping under zero. A 30-block window gets its first value at index 29, when exactly 3 s
    // have been heard.
    if (last + 1 < blocks)
        return silent;

    auto power = 0.0;

    // Powers are averaged, not decibels. A silent block adds nothing to the sum but still counts
    // in the divisor: 15 blocks at -10 and 15 silent ones give 0.05, which is about -13 LUFS.
    for (auto i = last + 1 - blocks; i <= last; ++i)
        power += std::isfinite (blockLufs[i]) ? std::pow (10.0, blockLufs[i] / 10.0) : 0.0;

    // A window of nothing but silent blocks is answered here without taking the logarithm of zero.
    return power > 0.0 ? 10.0 * std::log10 (power / (double) blocks) : silent;
}

// A timeline of an input whose blocks have the loudness given, limited by `reductionDb(i)` dB
// wherever it is above zero; the true peak sits 3 dB over the output's block loudness.
std::shared_ptr<LoudnessTimeline> timelineOf (const std::vector<double>& inputLufs, const std::function<double (size_t)>& reductionDb)
{
    // The output's loudness per block is worked out in full first, so its windows can look back
    // over it just as the input's do. They are therefore windows over the limited blocks, not
    // input windows with the current reduction taken off.
    std::vector<double> outputLufs;

    for (size_t i = 0; i < inputLufs.size(); ++i)
        outputLufs.push_back (inputLufs[i] - reductionDb (i));

    auto timeline = std::make_shared<LoudnessTimeline>();

    for (size_t i = 0; i < inputLufs.size(); ++i)
    {
        Block block;
        // Windows are counted in 100 ms blocks: 30 make the 3 s of short-term loudness, 4 the 400
        // ms of momentary loudness.
        block.inputShortTermLufs = windowLoudness (inputLufs, i, 30);
        block.inputMomentaryLufs = windowLoudness (inputLufs, i, 4);
        block.outputShortTermLufs = windowLoudness (outputLufs, i, 30);
        block.outputMomentaryLufs = windowLoudness (outputLufs, i, 4);
        block.gainReductionDb = reductionDb (i);
        // A block at -10 LUFS with 2 dB of reduction comes out at -12 and so peaks at -9 dB. Tests
        // that need peaks at a given distance from a ceiling choose their input loudness by this 3
        // dB offset.
        block.outputTruePeakDb = std::isfinite (outputLufs[i]) ? outputLufs[i] + 3.0 : silent;
        // Both peaks are equal here, so no test built on these timelines can tell which of the two
        // a lane was drawn from.
        block.outputSamplePeakDb = block.outputTruePeakDb;
        timeline->blocks.push_back (block);
    }

    return timeline;
}

std::vector<double> constant (double lufs, double seconds)
{
    // Rounding matters because a quotient such as 0.3 / 0.1 can land just under a whole number,
    // and the cast alone would then drop a block. An infinite loudness is simply copied into each
    // block, which is how silence is made.
    return std::vector<double> ((size_t) std::round (seconds / LoudnessTimeline::blockSeconds), lufs);
}

// Wraps one timeline as a picture of a single file. The timeline must not be null, since its block
// count gives the length in seconds and so keeps the part and its blocks in step. Rule, ceiling
// and loudness figures are left for the caller to set.
PlotContent contentOf (std::shared_ptr<LoudnessTimeline> timeline, const juce::String& title = "step.wav")
{
    PlotContent content;
    content.title = title;
    content.parts.push_back ({ title, (double) timeline->blocks.size() * LoudnessTimeline::blockSeconds, timeline });
    content.passes = 1;
    return content;
}

// 10 s at -30 LUFS, then 10 s at -10 that the limiter takes down to -12 (2 dB of gain reduction).
PlotContent stepContent()
{
    auto input = constant (-30.0, 10.0);
    const auto loud = constant (-10.0, 10.0);
    input.insert (input.end(), loud.begin(), loud.end());

    // Block 100 is the first after 10 s, so the reduction starts exactly where the loud half does.
    auto content = contentOf (timelineOf (input, [] (size_t i) { return i >= 100 ? 2.0 : 0.0; }));
    // The figures are set by hand and not computed from the blocks. Their last values, the true
    // peaks, fit the timeline's 3 dB offset: -10 + 3 = -7 before the limiter, -12 + 3 = -9 after
    // it. Change the step and these have to be changed with it.
    content.input = { -13.0, 12.0, -7.0 };
    content.output = { -15.0, 11.0, -9.0 };
    return content;
}

float brightness (juce::Colour colour) { return colour.getPerceivedBrightness(); }

// The rows of a column inside a lane (its border left out) whose pixels the predicate picks.
std::vector<int> rowsWhere (const juce::Image& image, float x, const PlotLayout::Lane& lane, const std::function<bool (juce::Colour)>& picked)
{
    // Rows are collected from top to bottom, so front() is the highest picked pixel and back() the
    // lowest; the gain reduction check relies on that order. For a lane from 100 to 200, rows 102
    // to 198 are looked at.
    std::vector<int> rows;

    for (auto y = (int) lane.area.getY() + 2; y < (int) lane.area.getBottom() - 1; ++y)
        if (picked (image.getPixelAt ((int) x, y)))
            rows.push_back (y);

    return rows;
}

bool near (juce::Colour a, juce::Colour b)
{
    // The three channel differences are added up, which leaves room for slight blending at edges:
    // 7 off in each channel makes 21 and passes, 8 in each makes 24 and does not. Alpha is not
    // compared.
    return std::abs (a.getRed() - b.getRed()) + std::abs (a.getGreen() - b.getGreen()) + std::abs (a.getBlue() - b.getBlue()) < 24;
}

// The output's short-term curve is the only near-black line inside the loudness lane.
bool isOutputCurve (juce::Colour colour) { return brightness (colour) < 0.3f; }

void expectRowsAround (const std::vector<int>& rows, float expectedY, const char* what)
{
    // A failed ASSERT leaves only this helper, and the calling test goes on with its next check.
    // It is needed because the loop below would pass without a word on an empty list.
    ASSERT_FALSE (rows.empty()) << what << ": nothing drawn in the column";

    // Each picked row has to be close, not just one of them, so a second dark line elsewhere in
    // the column fails as well.
    for (const auto row : rows)
        EXPECT_NEAR ((float) row, expectedY, 3.0f) << what;
}

TEST (RenderPlot, LoudnessCurvesAndGainReductionFollowAStep)
{
    const auto content = stepContent();
    // The same layout gives the scene that is drawn and the xOf and yOf used to look things up in
    // it. The test thus checks that the drawing agrees with the layout's own scales, whatever the
    // lanes' exact places are.
    const PlotLayout layout (content, 1600, 900);
    const auto image = LoudnessPlot::drawImage (layout.getScene());
    ASSERT_EQ (image.getWidth(), 1600);
    ASSERT_EQ (image.getHeight(), 900);

    const auto& loudness = layout.loudnessLane();
    const auto palette = PlotLayout::palette();

    // Before the step, both curves at -30; well after it (the 3 s window full again), the output
    // at -12 and the input at -10 above it. Columns between the time grid's lines.
    const auto before = layout.xOf (6.05), after = layout.xOf (17.05);
    expectRowsAround (rowsWhere (image, before, loudness, isOutputCurve), loudness.yOf (-30.0), "output before the step");
    expectRowsAround (rowsWhere (image, after, loudness, isOutputCurve), loudness.yOf (-12.0), "output after the step");
    // The input's curve is found by its colour, as the darkness test used for the output would not
    // pick it.
    expectRowsAround (rowsWhere (image, after, loudness, [&] (auto c) { return near (c, palette.textDim); }), loudness.yOf (-10.0),
                      "input after the step");

    // Gain reduction: nothing before the step, 2 dB of it down from the lane's top after.
    const auto& reduction = layout.reductionLane();
    EXPECT_TRUE (rowsWhere (image, before, reduction, isOutputCurve).empty());
    const auto reduced = rowsWhere (image, after, reduction, isOutputCurve);
    ASSERT_FALSE (reduced.empty());
    // Reduction is plotted as a negative value, so 2 dB of it hangs from yOf (0) at the top down
    // to yOf (-2). Only the first and last dark rows are compared, which pins both ends of the
    // drawn shape.
    EXPECT_NEAR ((float) reduced.front(), reduction.yOf (0.0), 3.0f);
    EXPECT_NEAR ((float) reduced.back(), reduction.yOf (-2.0), 2.0f);
}

TEST (RenderPlot, NothingIsDrawnWhereNothingHappened)
{
    struct Case
    {
        // Also used as the picture's title, and below to tell the silent case from the other.
        const char* name;
        std::vector<double> input;
    };

    // Silence, and a tone the limiter leaves alone: neither has gain reduction or a peak over the ceiling.
    const Case cases[] { { "silence", constant (silent, 12.0) }, { "quiet tone", constant (-20.0, 12.0) } };

    for (const auto& c : cases)
    {
        auto content = contentOf (timelineOf (c.input, [] (size_t) { return 0.0; }), c.name);
        // The quiet tone peaks at -20 + 3 = -17 dB, far under this ceiling, and silence has no
        // peak at all.
        content.ceilingDb = -1.0;
        const PlotLayout layout (content, 1600, 900);
        const auto image = LoudnessPlot::drawImage (layout.getScene());

        // One column before the 3 s window is full, one in the middle and one close to the end of
        // the 12 s.
        for (const auto time : { 1.05, 6.05, 11.55 })
        {
            const auto x = layout.xOf (time);
            EXPECT_TRUE (rowsWhere (image, x, layout.reductionLane(), isOutputCurve).empty()) << c.name << " at " << time;

            const auto& peak = layout.peakLane();
            const auto overCeiling = rowsWhere (image, x, peak, isOutputCurve);
            // Smaller y is higher up. The list holds all dark rows of the column, and only those
            // more than 2 pixels above the ceiling's row count, so peaks below the ceiling and ink
            // at the ceiling itself are allowed.
            EXPECT_TRUE (std::none_of (overCeiling.begin(), overCeiling.end(), [&] (int y) { return (float) y < peak.yOf (-1.0) - 2.0f; }))
                << c.name << " at " << time;
        }

        // By 6.05 s the short-term window has long been full, so a missing curve can only come
        // from the silence.
        const auto curve = rowsWhere (image, layout.xOf (6.05), layout.loudnessLane(), isOutputCurve);

        // Compared through std::string because == on two char pointers would compare addresses.
        if (std::string (c.name) == "silence")
            EXPECT_TRUE (curve.empty()) << "silence drew a loudness curve";
        else
            expectRowsAround (curve, layout.loudnessLane().yOf (-20.0), c.name);

        // The header says what it is.
        auto headerInk = 0;
        const auto header = layout.headerArea().toNearestInt();

        // The limit of 0.5 is looser than the one for curves, so the softer edges of letters count
        // as ink too. Asking for more than 200 such pixels keeps a few stray dark ones from
        // passing as a header.
        for (auto y = header.getY(); y < header.getBottom(); ++y)
            for (auto x = header.getX(); x < header.getRight(); ++x)
                headerInk += brightness (image.getPixelAt (x, y)) < 0.5f ? 1 : 0;

        EXPECT_GT (headerInk, 200) << c.name << ": the header is empty";
    }
}

TEST (RenderPlot, BlocksOverTheCeilingAreMarked)
{
    // Two seconds of peaks 1 dB over a -1 dBTP ceiling in the middle of a quiet passage.
    auto input = constant (-20.0, 4.0);
    // -3 LUFS peaks at 0 dB by the timeline's 3 dB offset, which is 1 dB over the ceiling. The
    // surrounding -20 LUFS peaks at -17.
    const auto hot = constant (-3.0, 2.0);
    // Put in after 20 blocks, the hot passage covers 2.0 to 4.0 s of what becomes a 6 s file. The
    // times probed below lie inside it, before it and after it.
    input.insert (input.begin() + 20, hot.begin(), hot.end());

    auto content = contentOf (timelineOf (input, [] (size_t) { return 0.0; }));
    content.ceilingDb = -1.0;
    const PlotLayout layout (content, 1600, 900);
    const auto image = LoudnessPlot::drawImage (layout.getScene());
    const auto& peak = layout.peakLane();
    const auto aboveCeiling = [&] (double time)
    {
        const auto rows = rowsWhere (image, layout.xOf (time), peak, isOutputCurve);
        return std::count_if (rows.begin(), rows.end(), [&] (int y) { return (float) y < peak.yOf (-1.0) - 2.0f; });
    };

    EXPECT_GT (aboveCeiling (3.05), 0);
    EXPECT_EQ (aboveCeiling (1.05), 0);
    EXPECT_EQ (aboveCeiling (5.05), 0);

    const auto texts = layout.getScene().texts();
    // Two seconds are 20 blocks of 100 ms, each over the ceiling, so the label's number follows
    // from the length of the hot passage.
    EXPECT_TRUE (std::any_of (texts.begin(), texts.end(), [] (const auto& t) { return t.text == "20 blocks over -1.0 dBTP"; }));
}

// Contents that crowd a picture: a long name and a miss, a dozen files, hours, a fraction of a second.
std::vector<std::pair<juce::String, PlotContent>> crowdedContents()
{
    std::vector<std::pair<juce::String, PlotContent>> contents;
    // The seed is fixed so that the same music, and with it the same layout, comes out on each
    // run.
    juce::Random random (27);
    std::vector<double> music;

    // 1800 blocks make 3 minutes that swing between about -24 and -5 LUFS.
    for (auto i = 0; i < 1800; ++i)
        music.push_back (-16.0 + 8.0 * std::sin (i * 0.013) + random.nextDouble() * 3.0);

    // The reduction takes off whatever is above -14 LUFS: a block at -10 gets 4 dB, one at -20
    // none. The lambda refers to `music`, which is fine because timelineOf has finished calling it
    // when it returns.
    auto limited = contentOf (timelineOf (music, [&] (size_t i) { return std::max (0.0, music[i] + 14.0); }),
                              "a very long file name of a live recording, second set, encore, take 3 (final master).wav");
    limited.ruleName = "streaming";
    limited.targetLufs = -14.0;
    limited.ceilingDb = -1.0;
    limited.threshold = -7.25f;
    limited.outputGainDb = -0.41f;
    limited.passes = 9;
    limited.input = { -17.93, 9.1, 0.4 };
    // Misses the rule on both counts, 0.79 LU over the target and 0.59 dB over the ceiling, so the
    // verdict has two halves to find room for.
    limited.output = { -13.21, 7.4, -0.41 };
    contents.push_back ({ "a miss with a long name", limited });

    // Starts as a copy to keep the rule and the missed figures; only the title and the parts are
    // replaced.
    auto album = limited;
    album.title = "album: 12 files";
    album.parts.clear();

    // Lengths grow from 15 to 92 s and loudness from -18 to -7 LUFS, 642 s in all, so the
    // narrowest part gets about a fortieth of the time axis for its long name.
    for (auto i = 0; i < 12; ++i)
        album.parts.push_back ({ "track " + juce::String (i + 1) + " - a song with a long title.flac", 15.0 + i * 7.0,
                                 timelineOf (constant (-18.0 + i, 15.0 + i * 7.0), [] (size_t) { return 1.0; }) });

    contents.push_back ({ "an album", album });

    auto hours = contentOf (timelineOf (constant (-23.0, 3.0 * 3600.0), [] (size_t) { return 0.0; }), "hours.wav");
    contents.push_back ({ "three hours", hours });
    // Three blocks fill neither the 4-block nor the 30-block window, so this file has peaks but no
    // loudness values.
    contents.push_back ({ "a fraction of a second", contentOf (timelineOf (constant (-10.0, 0.3), [] (size_t) { return 0.0; }), "click.wav") });

    auto bare = limited;
    // Only the copy's pointer is exchanged. Clearing the blocks through it instead would also
    // empty the timeline of the first content, which shares it. The part keeps its 180 s, so there
    // is still an axis to draw.
    bare.parts.front().timeline = std::make_shared<LoudnessTimeline>(); // no timeline recorded: the axis bare
    contents.push_back ({ "no timeline", bare });
    return contents;
}

TEST (RenderPlot, TextsNeverOverlapAndTheHeaderStays)
{
    for (const auto& [name, content] : crowdedContents())
    {
        for (const auto& [width, height] : { std::pair { 800, 450 }, std::pair { 1600, 900 }, std::pair { PlotLayout::smallestWidth, PlotLayout::smallestHeight } })
        {
            const PlotLayout layout (content, width, height);
            const auto texts = layout.getScene().texts();
            const juce::Rectangle<float> picture (0.0f, 0.0f, (float) width, (float) height);
            const auto where = name + " at " + juce::String (width) + "x" + juce::String (height);

            for (size_t i = 0; i < texts.size(); ++i)
            {
                EXPECT_TRUE (picture.contains (texts[i].box)) << where << ": " << texts[i].text << " is cut off";

                // Starting at i + 1 visits each pair once and keeps a text from being compared
                // with itself. Boxes that merely touch do not count as intersecting.
                for (size_t j = i + 1; j < texts.size(); ++j)
                    EXPECT_FALSE (texts[i].box.intersects (texts[j].box)) << where << ": '" << texts[i].text << "' and '" << texts[j].text << "'";
            }

            // The file, the verdict and the figures are never the ones left out, and the time axis
            // keeps at least its start and another label.
            const auto has = [&] (const juce::String& start)
            {
                // Counts matches instead of looking for one, so a text drawn twice is noticed as
                // well.
                return std::count_if (texts.begin(), texts.end(), [&] (const auto& t) { return t.text.startsWith (start); });
            };

            // Only the first six characters are asked for, so a title shortened at its end still
            // counts.
            EXPECT_EQ (has (content.title.substring (0, 6)), 1) << where;
            EXPECT_EQ (has ("in "), 1) << where;
            // Holds because the contents with a target all miss it. A new crowded content that has
            // a target and meets it would need another expectation here.
            EXPECT_EQ (has ("misses"), content.targetLufs ? 1 : 0) << where;
            EXPECT_GE (has ("0:0"), 1) << where;
            const auto& blocks = content.parts.front().timeline->blocks;
            const auto anyShortTerm = std::any_of (blocks.begin(), blocks.end(), [] (const auto& b) { return std::isfinite (b.outputShortTermLufs); });
            // The curve's label is expected only where there is a curve: the 0.3 s file never
            // fills the 3 s window and the bare one has no blocks, so both must go without it.
            EXPECT_EQ (has ("output"), anyShortTerm ? 1 : 0) << where;
        }
    }
}

TEST (RenderPlot, SvgIsTheSameLayoutAsXml)
{
    auto content = stepContent();
    // Contains the characters that XML gives a meaning to. Written out unescaped they would break
    // the parse below or come back changed.
    content.title = "<step> & \"quotes\".wav";
    const PlotLayout layout (content, 800, 450);
    const auto svg = LoudnessPlot::svgText (layout.getScene());
    const auto document = juce::XmlDocument::parse (svg);
    // Malformed XML gives a null document, and the checks that follow dereference it.
    ASSERT_NE (document, nullptr);
    EXPECT_EQ (document->getTagName(), "svg");
    EXPECT_EQ (document->getIntAttribute ("width"), 800);
    EXPECT_EQ (document->getIntAttribute ("height"), 450);

    // Each text of the layout, in its order and at its place, the title escaped and read back as it was.
    std::vector<std::pair<juce::String, float>> read;

    // Only direct children of the root are visited, so text elements moved into a group would go
    // missing here and fail the count below.
    for (auto* text : document->getChildWithTagNameIterator ("text"))
        read.push_back ({ text->getAllSubText(), (float) text->getDoubleAttribute ("x") });

    const auto texts = layout.getScene().texts();
    ASSERT_EQ (read.size(), texts.size());

    for (size_t i = 0; i < texts.size(); ++i)
    {
        // Index by index, since the SVG is expected to list its texts in the scene's order.
        EXPECT_EQ (read[i].first, texts[i].text);
        EXPECT_NEAR (read[i].second, texts[i].box.getX(), 0.01f) << texts[i].text;
    }

    EXPECT_TRUE (std::any_of (read.begin(), read.end(), [&] (const auto& text) { return text.first == content.title; }));

    // Drawn by another reader (JUCE's own SVG parser), the lanes look as the PNG draws them.
    const auto drawable = juce::Drawable::createFromSVGString (svg);
    ASSERT_NE (drawable, nullptr);
    // The image starts out cleared to black, so parts of a lane's background that the SVG leaves
    // undrawn show up as differences. The software image type keeps the pixels in memory, where
    // they can be read one by one.
    juce::Image fromSvg (juce::Image::RGB, 800, 450, true, juce::SoftwareImageType());
    {
        // The inner scope ends the Graphics object, and with it the drawing, before pixels are
        // read.
        juce::Graphics g (fromSvg);
        drawable->draw (g, 1.0f);
    }

    const auto png = LoudnessPlot::drawImage (layout.getScene());
    auto compared = 0, differing = 0;

    // Only the three lanes are compared; the header and anything else outside them is left to the
    // text checks above.
    for (const auto* lane : { &layout.loudnessLane(), &layout.reductionLane(), &layout.peakLane() })
    {
        const auto area = lane->area.toNearestInt();

        for (auto y = area.getY(); y < area.getBottom(); ++y)
        {
            for (auto x = area.getX(); x < area.getRight(); ++x)
            {
                ++compared;
                differing += near (png.getPixelAt (x, y), fromSvg.getPixelAt (x, y)) ? 0 : 1;
            }
        }
    }

    // Less than half a percent may differ, such as pixels on curve edges that the two renderers
    // blend differently. Of 200000 compared, 999 would still pass.
    EXPECT_LT (differing, compared / 200) << differing << " of " << compared << " pixels differ";
}

TEST (RenderPlot, PngIsWrittenWithoutADisplayAndOnlyWhereAllowed)
{
    rendertest::Folder folder;
    const auto* display = std::getenv ("DISPLAY");
    // Copied before the variable is removed, because the pointer from getenv need not stay valid
    // after that.
    const std::string kept = display != nullptr ? display : "";
    ::unsetenv ("DISPLAY");

    const auto png = folder / "step.png";
    const auto written = LoudnessPlot::write (stepContent(), 800, 450, png.getFullPathName().toStdString(), false);

    // Restored before the first assertion: a failing ASSERT returns at once and would leave later
    // tests in this process without their display.
    if (! kept.empty())
        ::setenv ("DISPLAY", kept.c_str(), 1);

    ASSERT_TRUE (written.wasOk()) << written.getErrorMessage();
    // Decoding the file again shows that it holds a whole image of the size asked for, not merely
    // that something was written.
    const auto image = juce::ImageFileFormat::loadFrom (png);
    EXPECT_EQ (image.getWidth(), 800);
    EXPECT_EQ (image.getHeight(), 450);

    // An existing file stays without leave to replace it; with it, it is replaced whole.
    const auto again = LoudnessPlot::write (stepContent(), 640, 360, png.getFullPathName().toStdString(), false);
    EXPECT_TRUE (again.failed());
    EXPECT_TRUE (again.getErrorMessage().contains ("already exists")) << again.getErrorMessage();
    // The second write asks for 640 pixels, so a width still at 800 proves the refused write left
    // the first picture in place.
    EXPECT_EQ (juce::ImageFileFormat::loadFrom (png).getWidth(), 800);

    ASSERT_TRUE (LoudnessPlot::write (stepContent(), 640, 360, png.getFullPathName().toStdString(), true).wasOk());
    EXPECT_EQ (juce::ImageFileFormat::loadFrom (png).getWidth(), 640);
    // The picture is the only file left in the folder, so no temporary or partial file may remain
    // after the three writes.
    EXPECT_EQ (folder.names(), juce::StringArray ("step.png"));
}

TEST (RenderPlot, VerdictSaysWhyTheOutputMisses)
{
    struct Case
    {
        std::optional<double> target, ceiling;
        double lufs, truePeak;
        const char* verdict;
    };

    // The first two rows bracket the loudness tolerance: 0.04 LU off still meets the rule, 0.13
    // does not. A true peak equal to the ceiling passes, while 0.04 dB over it is a miss. If both
    // fail, loudness comes first and the peak follows after a semicolon.
    const Case cases[] {
        { -14.0, -1.0, -14.04, -1.0, "meets the rule" },
        { -14.0, -1.0, -14.13, -1.2, "misses: -14.13 LUFS, 0.13 LU under -14.0 LUFS" },
        { -14.0, {}, -13.5, 0.5, "misses: -13.50 LUFS, 0.50 LU over -14.0 LUFS" },
        { {}, -1.0, -30.0, -0.96, "misses: true peak -0.96 dBTP over -1.0 dBTP" },
        { -16.0, -1.0, -15.0, -0.5, "misses: -15.00 LUFS, 1.00 LU over -16.0 LUFS; true peak -0.50 dBTP over -1.0 dBTP" },
        { -23.0, {}, silent, silent, "misses: loudness -inf LUFS for -23.0 LUFS" },
        { {}, {}, -14.0, -1.0, "" },
    };

    for (const auto& c : cases)
    {
        // Only the rule and the output's figures are filled in; the verdict needs no timeline or
        // parts.
        PlotContent content;
        content.targetLufs = c.target;
        content.ceilingDb = c.ceiling;
        content.output = { c.lufs, 5.0, c.truePeak };
        EXPECT_EQ (content.verdict(), c.verdict);
    }

    PlotContent both;
    both.targetLufs = -14.0;
    both.ceilingDb = -1.0;
    both.output = { -13.21, 5.0, -0.41 };
    // The short form gives distances instead of values: -13.21 is 0.79 over -14, and -0.41 is 0.59
    // over -1.
    EXPECT_EQ (both.verdict (true), "misses: 0.79 LU over, TP 0.59 dB over");

    PlotContent streaming;
    streaming.ruleName = "streaming";
    streaming.targetLufs = -14.0;
    streaming.ceilingDb = -1.0;
    // The rule's text writes a whole target as -14, whereas the verdicts above write -14.0.
    EXPECT_EQ (streaming.ruleText(), "streaming: -14 LUFS, true peak at most -1.0 dBTP");
}
// The picture a command line asks for, checked as the program checks it before the first pass.
struct PlotRequest
{
    RenderOptions options;
    std::vector<FileRenderer::Job> jobs;
    // The first line the check reported, without its line end.
    juce::String said;

    // Runs the check with a reporter that writes to a temporary file, then reads the message back
    // from it. Returns the status and leaves the message in `said`.
    int prepare (const LimiterSettings& limiter = {})
    {
        auto* messages = std::tmpfile();
        ConsoleReporter reporter (messages, false, true);
        PlotFiles plots (options, limiter);
        const auto status = plots.prepare (jobs, reporter);
        // Besides going back to the start, this is the positioning call that C requires between
        // writing to a stream and reading from it.
        std::rewind (messages);
        char line[512] {};
        said = std::fgets (line, sizeof (line), messages) != nullptr ? juce::String (line).trimEnd() : juce::String();
        std::fclose (messages);
        return status;
    }
};

TEST (RenderPlotFiles, PicturesAreCheckedBeforeTheFirstPass)
{
    rendertest::Folder folder;
    const auto path = [&] (const char* name) { return rendertest::pathOf (folder / name); };
    rendertest::writeAudio (folder / "a.wav", testsignals::sine (1, 4800, 48000.0, 0.5f), 48000.0);
    ASSERT_TRUE ((folder / "other").createDirectory().wasOk());
    rendertest::writeAudio ((folder / "other").getChildFile ("a.wav"), testsignals::sine (1, 4800, 48000.0, 0.5f), 48000.0);
    ASSERT_TRUE ((folder / "taken.png").replaceWithText ("keep"));
    ASSERT_TRUE ((folder / "taken.png").getSiblingFile ("dir.png").createDirectory().wasOk());
    // A hard link gives the input a second name ending in .png. Its path differs from a.wav's, so
    // only a check of the file's identity can tell that the picture would overwrite the input.
    ASSERT_EQ (::link (path ("a.wav").c_str(), path ("linked.png").c_str()), 0);
    ASSERT_TRUE ((folder / "plain-file").replaceWithText ("x"));

    struct Case
    {
        std::vector<std::string> arguments; // the command line, its files in the folder
        int status;
        const char* said; // how the message starts after "corvane-render: "
    };

    // --force lifts the refusal for an existing picture only, not for a folder, an input or an
    // output. In the last case both inputs are called a.wav in different folders, and as a picture
    // is named after the file alone they would share one; this gives status 2, where the problems
    // found on disk give 1.
    const Case cases[] {
        { { "--plot", "new.png", "a.wav", "out.wav" }, 0, "" },
        { { "--plot", "taken.png", "a.wav", "out.wav" }, 1, "taken.png: already exists (use --force to overwrite)" },
        { { "--plot", "taken.png", "--force", "a.wav", "out.wav" }, 0, "" },
        { { "--plot", "dir.png", "--force", "a.wav", "out.wav" }, 1, "dir.png: is a folder" },
        { { "--plot", "linked.png", "--force", "a.wav", "out.wav" }, 1, "linked.png: is an input file" },
        { { "--plot", "out.png", "a.wav", "out.png" }, 1, "out.png: is an output file" },
        { { "--plot", "missing/p.png", "a.wav", "out.wav" }, 1, "missing/p.png: cannot be written: no such folder" },
        { { "--plot-dir", "other", "--analyze", "a.wav" }, 0, "" },
        { { "--plot-dir", "missing", "--analyze", "a.wav" }, 1, "missing: no such folder" },
        { { "--plot-dir", "plain-file", "--analyze", "a.wav" }, 1, "plain-file: not a folder" },
        { { "--plot-dir", "other", "--analyze", "a.wav", "other/a.wav" }, 2, "other/a.wav: its picture would be a.png, as a.wav's is" },
    };

    const auto previous = juce::File::getCurrentWorkingDirectory();
    // The arguments are relative names and the messages are expected to repeat them that way, so
    // the folder has to be the current one. This changes the whole process, hence the restoring
    // after the loop.
    folder.dir.setAsCurrentWorkingDirectory();

    for (const auto& c : cases)
    {
        PlotRequest request { RenderOptions::parse (c.arguments), {}, {} };
        const auto& o = request.options;

        // With --analyze there is no output, so the job gets an empty one.
        for (size_t i = 0; i < o.inputs.size(); ++i)
            request.jobs.push_back ({ o.inputs[i], o.output.value_or (""), o.inputNames[(int) i], o.outputName });

        juce::StringArray words;

        for (const auto& argument : c.arguments)
            words.add (argument);

        const auto line = words.joinIntoString (" ");
        EXPECT_EQ (request.prepare(), c.status) << line << ": " << request.said;
        // A request that passes must say nothing at all; for the others the start of the message
        // is enough.
        EXPECT_TRUE (c.status == 0 ? request.said.isEmpty() : request.said.startsWith (juce::String ("corvane-render: ") + c.said))
            << line << ": " << request.said;
    }

    // Reached even when cases fail, because the loop uses EXPECT and not ASSERT.
    previous.setAsCurrentWorkingDirectory();
    // The forced case above passed the check on this same file, so its content shows that
    // preparing does not write to the picture yet.
    EXPECT_EQ ((folder / "taken.png").loadFileAsString(), "keep");
}

TEST (RenderPlotFiles, ThePictureShowsTheRenderAsDone)
{
    const auto options = rendertest::parse ({ "--plot", "p.png", "--delivery", "podcast", "in.wav", "out.mp3" });
    FileRenderer::Outcome outcome;
    outcome.ok = true;
    // Length is in samples: 48000 * 90 at 48 kHz is the 90 s expected of the part below.
    outcome.stats.length = 48000 * 90;
    outcome.stats.sampleRate = 48000.0;
    outcome.stats.inputLoudness = { -20.5, 8.0, -0.3, -0.5 };
    // The loudness is 0.02 LU off the podcast target and within tolerance, while the peak is 0.05
    // dB over the ceiling. The verdict must therefore name the peak alone.
    outcome.stats.outputLoudness = { -16.02, 6.5, -0.95, -1.2 };
    outcome.passes = 7;
    outcome.measuredDecoded = true;
    outcome.timeline = timelineOf (constant (-16.0, 90.0), [] (size_t) { return 0.0; });

    // A state sets the threshold a render without a search runs at.
    LimiterSettings limiter;
    juce::MemoryBlock state;
    ASSERT_TRUE (LimiterSettings::loadState (rendertest::pathOf (juce::File (CORVANE_AUDIO_CORPUS).getSiblingFile ("corpus").getChildFile ("typical.state")), state).wasOk());
    limiter.state = state;
    const PlotFiles plots (options, limiter);
    const FileRenderer::Job job { "in.wav", "out.mp3", "in.wav", "out.mp3" };

    auto content = plots.contentFor (job, outcome);
    EXPECT_EQ (content.title, juce::String::fromUTF8 ("in.wav \xe2\x86\x92 out.mp3"));
    EXPECT_EQ (content.ruleText(), "podcast: -16 LUFS, true peak at most -1.0 dBTP");
    EXPECT_EQ (content.verdict(), "misses: true peak -0.95 dBTP over -1.0 dBTP");
    // The outcome has no found threshold yet, so this value can only come from the loaded state.
    EXPECT_NEAR (*content.threshold, -12.5f, 0.01f);
    EXPECT_EQ (content.outputGainDb, 0.0f);
    EXPECT_EQ (content.passes, 7);
    EXPECT_TRUE (content.measuredDecoded);
    EXPECT_EQ (content.input.integratedLufs, -20.5);
    EXPECT_EQ (content.output.truePeakDb, -0.95);
    ASSERT_EQ (content.parts.size(), 1u);
    EXPECT_EQ (content.parts[0].seconds, 90.0);
    // Compares pointers: the picture shares the render's timeline and does not copy its blocks.
    EXPECT_EQ (content.parts[0].timeline, outcome.timeline);

    // A search's threshold and a chosen gain are what the render ran at.
    outcome.foundThreshold = -8.25f;
    outcome.chosenOutputGain = -0.75f;
    content = plots.contentFor (job, outcome);
    EXPECT_EQ (*content.threshold, -8.25f);
    EXPECT_EQ (content.outputGainDb, -0.75f);

    // An album: its files in order, named, with the set's figures and the loudest input peak.
    AlbumRenderer::Outcome album;
    album.ok = true;
    // Differs from the -8.25 that the files' own outcomes carry, so the check below shows the
    // set's threshold is the one used.
    album.threshold = -10.0f;
    album.outputGainDb = -1.5f;
    album.loudnessLufs = -16.0;
    album.truePeakDb = -1.1;
    album.loudnessRangeLu = 7.0;
    album.passes = 12;
    album.files = { outcome, outcome };
    // Makes the lengths 90 and 30 s, which add up to the 120 s expected of the set.
    album.files[1].stats.length = 48000 * 30;
    // Louder than the first file's -0.3, and in the second file, so taking the first file's peak
    // for the set's would be noticed.
    album.files[1].stats.inputLoudness.truePeakDb = 0.4;
    const auto set = plots.contentForAlbum ({ { "x/one.wav", "o/one.wav", "x/one.wav", "o/one.wav" }, { "x/two.wav", "o/two.wav", "x/two.wav", "o/two.wav" } }, album);
    ASSERT_EQ (set.parts.size(), 2u);
    EXPECT_EQ (set.parts[0].name, "one.wav");
    EXPECT_EQ (set.parts[1].name, "two.wav");
    EXPECT_EQ (set.totalSeconds(), 120.0);
    EXPECT_EQ (set.output.integratedLufs, -16.0);
    EXPECT_EQ (set.input.truePeakDb, 0.4);
    // The files' integrated loudnesses are not combined into one for the set's input; not-a-number
    // marks it as unknown.
    EXPECT_TRUE (std::isnan (set.input.integratedLufs));
    EXPECT_EQ (*set.threshold, -10.0f);
    // Judged by the set's own -16.0 LUFS and -1.1 dBTP. Each file's outcome still has a peak of
    // -0.95, which would miss.
    EXPECT_EQ (set.verdict(), "meets the rule");
}
} // namespace
