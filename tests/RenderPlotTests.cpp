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
// Stands for "no level": blocks without signal and windows that are not yet full. Its power counts
// as zero in a mean, and std::isfinite tells it from a real reading.
constexpr double silent = -std::numeric_limits<double>::infinity();

// Short-term (3 s) and momentary (400 ms) loudness of a signal whose 100 ms blocks have the given
// loudness, each window's mean power, as a meter reads it; -inf before a window is full.
double windowLoudness (const std::vector<double>& blockLufs, size_t last, size_t blocks)
{
    // The window ends at block `last` and reaches back `blocks` blocks, so 30 of them are first
    // complete at index 29. Returning here also keeps the unsigned `last + 1 - blocks` below from
    // wrapping round.
    if (last + 1 < blocks)
        return silent;

    // Loudness is averaged as power, not in dB. With 15 blocks at -30 and 15 at -10 the mean power
    // is (15 * 0.001 + 15 * 0.1) / 30 = 0.0505, which reads -12.97, far nearer the loud half than
    // the -20 a mean of dB values gives.
    auto power = 0.0;

    for (auto i = last + 1 - blocks; i <= last; ++i)
        power += std::isfinite (blockLufs[i]) ? std::pow (10.0, blockLufs[i] / 10.0) : 0.0;

    // A window made of silent blocks has no power at all and gives `silent` without a logarithm of
    // zero being taken.
    return power > 0.0 ? 10.0 * std::log10 (power / (double) blocks) : silent;
}

// A timeline of an input whose blocks have the loudness given, limited by `reductionDb(i)` dB
// wherever it is above zero; the true peak sits 3 dB over the output's block loudness.
std::shared_ptr<LoudnessTimeline> timelineOf (const std::vector<double>& inputLufs, const std::function<double (size_t)>& reductionDb)
{
    // The whole output has to exist before the blocks are filled in, because a block's windows
    // look back over the blocks before it.
    std::vector<double> outputLufs;

    // A silent input block stays silent: -inf less a finite reduction is still -inf.
    for (size_t i = 0; i < inputLufs.size(); ++i)
        outputLufs.push_back (inputLufs[i] - reductionDb (i));

    auto timeline = std::make_shared<LoudnessTimeline>();

    for (size_t i = 0; i < inputLufs.size(); ++i)
    {
        Block block;
        // The windows are 30 blocks for 3 s and 4 blocks for 400 ms. With less input than that the
        // value stays at `silent`, which is how a 0.3 s timeline ends up with no loudness at all.
        block.inputShortTermLufs = windowLoudness (inputLufs, i, 30);
        block.inputMomentaryLufs = windowLoudness (inputLufs, i, 4);
        block.outputShortTermLufs = windowLoudness (outputLufs, i, 30);
        block.outputMomentaryLufs = windowLoudness (outputLufs, i, 4);
        // Stored as a positive number of dB, while the reduction lane's scale runs downwards from
        // 0: 2 dB here is looked for at yOf (-2.0).
        block.gainReductionDb = reductionDb (i);
        block.outputTruePeakDb = std::isfinite (outputLufs[i]) ? outputLufs[i] + 3.0 : silent;
        // Both peaks are the same here, so a test that has to tell the sample peak from the true
        // peak must set them itself.
        block.outputSamplePeakDb = block.outputTruePeakDb;
        timeline->blocks.push_back (block);
    }

    return timeline;
}

// Rounded rather than cut off, because a quotient such as 0.3 / 0.1 falls just short of 3 in
// floating point and would lose a block.
std::vector<double> constant (double lufs, double seconds)
{
    return std::vector<double> ((size_t) std::round (seconds / LoudnessTimeline::blockSeconds), lufs);
}

// Wraps one timeline as a picture of one part whose length follows from its number of blocks, so
// axis and curve agree. No rule, target or ceiling is set; tests that need one add it to the
// result.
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
    // Each half is 100 blocks, so the first loud block has index 100, the same index at which the
    // reduction below begins.
    auto input = constant (-30.0, 10.0);
    const auto loud = constant (-10.0, 10.0);
    input.insert (input.end(), loud.begin(), loud.end());

    auto content = contentOf (timelineOf (input, [] (size_t i) { return i >= 100 ? 2.0 : 0.0; }));
    // The first figure is the integrated loudness and the third the true peak. The peaks fit the
    // timeline: -10 + 3 = -7 at the input and -12 + 3 = -9 at the output.
    content.input = { -13.0, 12.0, -7.0 };
    content.output = { -15.0, 11.0, -9.0 };
    return content;
}

// Runs from 0 for black to 1 for white, so a lower threshold in a test asks for darker ink.
float brightness (juce::Colour colour) { return colour.getPerceivedBrightness(); }

// The rows of a column inside a lane (its border left out) whose pixels the predicate picks.
std::vector<int> rowsWhere (const juce::Image& image, float x, const PlotLayout::Lane& lane, const std::function<bool (juce::Colour)>& picked)
{
    // Rows are collected from the top down and in the picture's own coordinates. They can be
    // compared with lane.yOf directly, front() is the highest level found in the column and back()
    // the lowest.
    std::vector<int> rows;

    // Two rows at the top and about one at the bottom are skipped, since the lane's dark border
    // would otherwise pass for a curve.
    for (auto y = (int) lane.area.getY() + 2; y < (int) lane.area.getBottom() - 1; ++y)
        if (picked (image.getPixelAt ((int) x, y)))
            rows.push_back (y);

    return rows;
}

bool near (juce::Colour a, juce::Colour b)
{
    // The three channel differences are added, out of a possible 765, which leaves room for
    // smoothed edges: 7 off in each channel sums to 21 and matches, 8 off in each sums to 24 and
    // does not.
    return std::abs (a.getRed() - b.getRed()) + std::abs (a.getGreen() - b.getGreen()) + std::abs (a.getBlue() - b.getBlue()) < 24;
}

// The output's short-term curve is the only near-black line inside the loudness lane.
bool isOutputCurve (juce::Colour colour) { return brightness (colour) < 0.3f; }

// Holds every picked row to the expected height, so a stray dark mark elsewhere in the column
// fails as surely as a curve at the wrong level.
void expectRowsAround (const std::vector<int>& rows, float expectedY, const char* what)
{
    // An ASSERT leaves this helper alone, not the test that called it; the caller goes on with its
    // next check.
    ASSERT_FALSE (rows.empty()) << what << ": nothing drawn in the column";

    for (const auto row : rows)
        EXPECT_NEAR ((float) row, expectedY, 3.0f) << what;
}

// Draws the step once and reads two columns of it, one on each side of the step, comparing the
// rows found with the heights the layout's own scales give for the known levels.
TEST (RenderPlot, LoudnessCurvesAndGainReductionFollowAStep)
{
    const auto content = stepContent();
    const PlotLayout layout (content, 1600, 900);
    const auto image = LoudnessPlot::drawImage (layout.getScene());
    // A picture of the wrong size ends the test here, as the pixel columns below would then mean
    // nothing.
    ASSERT_EQ (image.getWidth(), 1600);
    ASSERT_EQ (image.getHeight(), 900);

    const auto& loudness = layout.loudnessLane();
    const auto palette = PlotLayout::palette();

    // Before the step, both curves at -30; well after it (the 3 s window full again), the output
    // at -12 and the input at -10 above it. Columns between the time grid's lines.
    const auto before = layout.xOf (6.05), after = layout.xOf (17.05);
    // Before the step there is no reduction, so input and output have the same level and just the
    // output's curve is looked for.
    expectRowsAround (rowsWhere (image, before, loudness, isOutputCurve), loudness.yOf (-30.0), "output before the step");
    expectRowsAround (rowsWhere (image, after, loudness, isOutputCurve), loudness.yOf (-12.0), "output after the step");
    // The input's curve is told from the output's by its colour, the palette's dim text colour,
    // and has to lie 2 dB higher.
    expectRowsAround (rowsWhere (image, after, loudness, [&] (auto c) { return near (c, palette.textDim); }), loudness.yOf (-10.0),
                      "input after the step");

    // Gain reduction: nothing before the step, 2 dB of it down from the lane's top after.
    const auto& reduction = layout.reductionLane();
    // With no reduction the lane must hold no dark pixel in this column, not even a line along 0
    // dB.
    EXPECT_TRUE (rowsWhere (image, before, reduction, isOutputCurve).empty());
    const auto reduced = rowsWhere (image, after, reduction, isOutputCurve);
    ASSERT_FALSE (reduced.empty());
    // The reduction hangs from the top of its lane: the highest dark row lies at 0 dB and the
    // lowest at the amount of reduction.
    EXPECT_NEAR ((float) reduced.front(), reduction.yOf (0.0), 3.0f);
    EXPECT_NEAR ((float) reduced.back(), reduction.yOf (-2.0), 2.0f);
}

// Guards against ink that stands for nothing: a signal without reduction or overs must leave those
// places empty, while its loudness curve and header are still drawn where there is something to
// show.
TEST (RenderPlot, NothingIsDrawnWhereNothingHappened)
{
    struct Case
    {
        const char* name;
        std::vector<double> input;
    };

    // Silence, and a tone the limiter leaves alone: neither has gain reduction or a peak over the ceiling.
    const Case cases[] { { "silence", constant (silent, 12.0) }, { "quiet tone", constant (-20.0, 12.0) } };

    for (const auto& c : cases)
    {
        // No reduction in either case. The quiet tone's peaks come to -20 + 3 = -17 dB, well under
        // the ceiling of -1.
        auto content = contentOf (timelineOf (c.input, [] (size_t) { return 0.0; }), c.name);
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
            // Rows count downwards, so a smaller y is a higher level. The 2 pixels leave room for
            // the ceiling's own line, which may be dark without marking an over.
            EXPECT_TRUE (std::none_of (overCeiling.begin(), overCeiling.end(), [&] (int y) { return (float) y < peak.yOf (-1.0) - 2.0f; }))
                << c.name << " at " << time;
        }

        const auto curve = rowsWhere (image, layout.xOf (6.05), layout.loudnessLane(), isOutputCurve);

        // Made a std::string because comparing two character pointers with == would compare
        // addresses, not text.
        if (std::string (c.name) == "silence")
            EXPECT_TRUE (curve.empty()) << "silence drew a loudness curve";
        else
            expectRowsAround (curve, layout.loudnessLane().yOf (-20.0), c.name);

        // The header says what it is.
        auto headerInk = 0;
        // Ink is counted over the whole header, not read as text. A few hundred darker pixels are
        // enough to show that words were drawn.
        const auto header = layout.headerArea().toNearestInt();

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
    // The helper puts peaks 3 dB over the loudness, so -3 gives 0 dBTP, 1 dB over the ceiling,
    // while the quiet blocks peak at -17.
    const auto hot = constant (-3.0, 2.0);
    // Inserted at block 20, the hot passage runs from 2.0 s to 4.0 s of a picture that is 6 s
    // long.
    input.insert (input.begin() + 20, hot.begin(), hot.end());

    auto content = contentOf (timelineOf (input, [] (size_t) { return 0.0; }));
    content.ceilingDb = -1.0;
    const PlotLayout layout (content, 1600, 900);
    const auto image = LoudnessPlot::drawImage (layout.getScene());
    const auto& peak = layout.peakLane();
    // Counts the dark rows above the ceiling line in the column at a time, again with 2 pixels
    // left for the line itself.
    const auto aboveCeiling = [&] (double time)
    {
        const auto rows = rowsWhere (image, layout.xOf (time), peak, isOutputCurve);
        return std::count_if (rows.begin(), rows.end(), [&] (int y) { return (float) y < peak.yOf (-1.0) - 2.0f; });
    };

    // 3.05 s falls inside the hot passage, 1.05 s and 5.05 s on either side of it.
    EXPECT_GT (aboveCeiling (3.05), 0);
    EXPECT_EQ (aboveCeiling (1.05), 0);
    EXPECT_EQ (aboveCeiling (5.05), 0);

    const auto texts = layout.getScene().texts();
    // Two seconds of 100 ms blocks are 20 blocks, and the layout has to state that number along
    // with the ceiling.
    EXPECT_TRUE (std::any_of (texts.begin(), texts.end(), [] (const auto& t) { return t.text == "20 blocks over -1.0 dBTP"; }));
}

// Contents that crowd a picture: a long name and a miss, a dozen files, hours, a fraction of a second.
std::vector<std::pair<juce::String, PlotContent>> crowdedContents()
{
    // Each entry pairs a name, used in failure messages, with a picture. Those that have a rule
    // are given figures that miss it, which the test relies on when it looks for the word
    // "misses".
    std::vector<std::pair<juce::String, PlotContent>> contents;
    // A fixed seed makes the same music on each run, so a failure can be repeated.
    juce::Random random (27);
    std::vector<double> music;

    // Three minutes of blocks swinging between about -24 and -5 LUFS.
    for (auto i = 0; i < 1800; ++i)
        music.push_back (-16.0 + 8.0 * std::sin (i * 0.013) + random.nextDouble() * 3.0);

    // Takes whatever is louder than -14 down to -14: a block at -6 gets 8 dB of reduction, one at
    // -20 gets none.
    auto limited = contentOf (timelineOf (music, [&] (size_t i) { return std::max (0.0, music[i] + 14.0); }),
                              "a very long file name of a live recording, second set, encore, take 3 (final master).wav");
    limited.ruleName = "streaming";
    limited.targetLufs = -14.0;
    limited.ceilingDb = -1.0;
    limited.threshold = -7.25f;
    limited.outputGainDb = -0.41f;
    limited.passes = 9;
    limited.input = { -17.93, 9.1, 0.4 };
    // Over the target by 0.79 LU and over the ceiling by 0.59 dB, so the verdict has two reasons
    // to fit in and is long.
    limited.output = { -13.21, 7.4, -0.41 };
    contents.push_back ({ "a miss with a long name", limited });

    // A copy keeps the rule, the figures and the verdict; title and parts are replaced.
    auto album = limited;
    album.title = "album: 12 files";
    album.parts.clear();

    // Track lengths grow from 15 s to 92 s and levels from -18 to -7 LUFS. The short tracks have
    // little width for their long names.
    for (auto i = 0; i < 12; ++i)
        album.parts.push_back ({ "track " + juce::String (i + 1) + " - a song with a long title.flac", 15.0 + i * 7.0,
                                 timelineOf (constant (-18.0 + i, 15.0 + i * 7.0), [] (size_t) { return 1.0; }) });

    contents.push_back ({ "an album", album });

    // 108,000 blocks, many times more than the widest picture tested has columns.
    auto hours = contentOf (timelineOf (constant (-23.0, 3.0 * 3600.0), [] (size_t) { return 0.0; }), "hours.wav");
    contents.push_back ({ "three hours", hours });
    // Three blocks, too few for a momentary or a short-term window to fill, so this timeline has
    // no finite loudness.
    contents.push_back ({ "a fraction of a second", contentOf (timelineOf (constant (-10.0, 0.3), [] (size_t) { return 0.0; }), "click.wav") });

    auto bare = limited;
    // The pointer is replaced rather than the timeline emptied, because the copy still shares that
    // timeline with the first entry and the album's source.
    bare.parts.front().timeline = std::make_shared<LoudnessTimeline>(); // no timeline recorded: the axis bare
    contents.push_back ({ "no timeline", bare });

    // ACX's four lanes, its long rule and a miss on every level.
    auto levels = timelineOf (music, [&] (size_t i) { return std::max (0.0, music[i] + 14.0); });

    // Sets the output first and the input from it: a short-term loudness of -14 gives an output
    // RMS of -20 and an input RMS of -28. Blocks before the window is full stay at -inf.
    for (auto& block : levels->blocks)
        block.inputRmsDb = (block.outputRmsDb = block.outputShortTermLufs - 6.0) - 8.0;

    auto acx = contentOf (levels, "chapter 12 - the long goodbye.wav");
    acx.ruleName = "acx";
    acx.acx = true;

    // After integrated loudness, a second figure and true peak come the short-term and momentary
    // maxima, the RMS, the sample peak and the noise floor. The output's last three miss by 1.25
    // dB under, 0.04 dB over and 4.5 dB over.
    acx.input = { -20.0, 6.0, -5.0, -15.0, -12.0, -28.1, -9.2, -71.0 };
    acx.output = { -17.0, 6.0, -2.5, -12.0, -9.0, -24.25, -2.96, -55.5 };
    contents.push_back ({ "acx", acx });
    return contents;
}

// Works on the layout's text boxes, not on pixels: for every crowded content and size, the boxes
// must lie inside the picture and apart from each other, and the texts a reader can't do without
// must still be there.
TEST (RenderPlot, TextsNeverOverlapAndTheHeaderStays)
{
    for (const auto& [name, content] : crowdedContents())
    {
        // The smallest size the layout offers is included, as that is where texts have to be left
        // out or shortened.
        for (const auto& [width, height] : { std::pair { 800, 450 }, std::pair { 1600, 900 }, std::pair { PlotLayout::smallestWidth, PlotLayout::smallestHeight } })
        {
            const PlotLayout layout (content, width, height);
            const auto texts = layout.getScene().texts();
            const juce::Rectangle<float> picture (0.0f, 0.0f, (float) width, (float) height);
            const auto where = name + " at " + juce::String (width) + "x" + juce::String (height);

            for (size_t i = 0; i < texts.size(); ++i)
            {
                EXPECT_TRUE (picture.contains (texts[i].box)) << where << ": " << texts[i].text << " is cut off";

                // Starting at i + 1 compares each pair once. Boxes that merely touch along an edge
                // do not count as intersecting.
                for (size_t j = i + 1; j < texts.size(); ++j)
                    EXPECT_FALSE (texts[i].box.intersects (texts[j].box)) << where << ": '" << texts[i].text << "' and '" << texts[j].text << "'";
            }

            // The file, the verdict and the figures are never the ones left out, and the time axis
            // keeps at least its start and another label.
            const auto has = [&] (const juce::String& start)
            {
                // Matches on the start of a text, so one shortened at its end to fit is still
                // found.
                return std::count_if (texts.begin(), texts.end(), [&] (const auto& t) { return t.text.startsWith (start); });
            };

            // Six characters are enough to know the title by and survive its shortening; exactly
            // one match also rules out its being drawn twice.
            EXPECT_EQ (has (content.title.substring (0, 6)), 1) << where;
            EXPECT_EQ (has ("in "), 1) << where;
            // The contents with a rule were all built to miss it, so having a rule and showing a
            // miss come to the same thing here.
            EXPECT_EQ (has ("misses"), content.hasRule() ? 1 : 0) << where;
            EXPECT_GE (has ("0:0"), 1) << where;
            // The first part speaks for the whole picture. An empty timeline gives false below, as
            // does the three-block one, and then the output's curve must have no label.
            const auto& blocks = content.parts.front().timeline->blocks;
            const auto anyShortTerm = std::any_of (blocks.begin(), blocks.end(), [] (const auto& b) { return std::isfinite (b.outputShortTermLufs); });
            EXPECT_EQ (has ("output"), anyShortTerm ? 1 : 0) << where;
        }
    }
}

// Checks the SVG twice: as XML, text by text against the layout, and then as a picture, drawn by
// JUCE and compared pixel by pixel with the PNG drawing of the same scene.
TEST (RenderPlot, SvgIsTheSameLayoutAsXml)
{
    auto content = stepContent();
    // Holds the characters that would break the XML if written unescaped; parsing the document
    // would fail or give back another title.
    content.title = "<step> & \"quotes\".wav";
    const PlotLayout layout (content, 800, 450);
    const auto svg = LoudnessPlot::svgText (layout.getScene());
    const auto document = juce::XmlDocument::parse (svg);
    ASSERT_NE (document, nullptr);
    EXPECT_EQ (document->getTagName(), "svg");
    EXPECT_EQ (document->getIntAttribute ("width"), 800);
    EXPECT_EQ (document->getIntAttribute ("height"), 450);

    // Each text of the layout, in its order and at its place, the title escaped and read back as it was.
    std::vector<std::pair<juce::String, float>> read;

    // Looks at direct children of the root element, so text elements wrapped in a group would not
    // be found and the count below would not match.
    for (auto* text : document->getChildWithTagNameIterator ("text"))
        read.push_back ({ text->getAllSubText(), (float) text->getDoubleAttribute ("x") });

    const auto texts = layout.getScene().texts();
    // Must hold before the loop, which indexes both lists with the same i.
    ASSERT_EQ (read.size(), texts.size());

    for (size_t i = 0; i < texts.size(); ++i)
    {
        EXPECT_EQ (read[i].first, texts[i].text);
        // The text's x has to be the left edge of its box in the layout, whatever alignment led to
        // that place.
        EXPECT_NEAR (read[i].second, texts[i].box.getX(), 0.01f) << texts[i].text;
    }

    EXPECT_TRUE (std::any_of (read.begin(), read.end(), [&] (const auto& text) { return text.first == content.title; }));

    // Drawn by another reader (JUCE's own SVG parser), the lanes look as the PNG draws them.
    const auto drawable = juce::Drawable::createFromSVGString (svg);
    ASSERT_NE (drawable, nullptr);
    // The image starts out black, so the SVG has to paint its own background to look like the PNG.
    // The software image type keeps the pixels in memory, readable without a display.
    juce::Image fromSvg (juce::Image::RGB, 800, 450, true, juce::SoftwareImageType());
    {
        // The inner scope ends the graphics context before the image's pixels are read.
        juce::Graphics g (fromSvg);
        drawable->draw (g, 1.0f);
    }

    const auto png = LoudnessPlot::drawImage (layout.getScene());
    auto compared = 0, differing = 0;

    // Three lanes are compared and the header is left out, so the check rests on lines and fills
    // more than on how two renderers draw letters.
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

    // Half a percent may differ, for edges the two renderers smooth differently: of 400,000
    // pixels, fewer than 2,000.
    EXPECT_LT (differing, compared / 200) << differing << " of " << compared << " pixels differ";
}

TEST (RenderPlot, PngIsWrittenWithoutADisplayAndOnlyWhereAllowed)
{
    rendertest::Folder folder;
    const auto* display = std::getenv ("DISPLAY");
    // Copied before the variable is removed, since the pointer from getenv need not stay valid
    // once the environment changes.
    const std::string kept = display != nullptr ? display : "";
    ::unsetenv ("DISPLAY");

    const auto png = folder / "step.png";
    // The last argument is the leave to replace an existing file, refused here.
    const auto written = LoudnessPlot::write (stepContent(), 800, 450, png.getFullPathName().toStdString(), false);

    // Put back before the first ASSERT: one that failed earlier would leave the test with DISPLAY
    // still unset for the tests after it.
    if (! kept.empty())
        ::setenv ("DISPLAY", kept.c_str(), 1);

    ASSERT_TRUE (written.wasOk()) << written.getErrorMessage();
    const auto image = juce::ImageFileFormat::loadFrom (png);
    EXPECT_EQ (image.getWidth(), 800);
    EXPECT_EQ (image.getHeight(), 450);

    // An existing file stays without leave to replace it; with it, it is replaced whole.
    const auto again = LoudnessPlot::write (stepContent(), 640, 360, png.getFullPathName().toStdString(), false);
    EXPECT_TRUE (again.failed());
    EXPECT_TRUE (again.getErrorMessage().contains ("already exists")) << again.getErrorMessage();
    // The refused picture was 640 wide, so a width of 800 shows that the first file is untouched.
    EXPECT_EQ (juce::ImageFileFormat::loadFrom (png).getWidth(), 800);

    ASSERT_TRUE (LoudnessPlot::write (stepContent(), 640, 360, png.getFullPathName().toStdString(), true).wasOk());
    EXPECT_EQ (juce::ImageFileFormat::loadFrom (png).getWidth(), 640);
    // The folder holds the picture and nothing else, so neither the refused nor the replacing
    // write may leave a temporary file behind.
    EXPECT_EQ (folder.names(), juce::StringArray ("step.png"));
}

// Sets target, ceiling and measured figures by hand, without a timeline, and compares the whole
// sentence, including its rounding and the order of its reasons.
TEST (RenderPlot, VerdictSaysWhyTheOutputMisses)
{
    struct Case
    {
        // An empty value means the rule does not limit that figure; with both empty there is no
        // rule and the verdict is an empty text.
        std::optional<double> target, ceiling;
        double lufs, truePeak;
        const char* verdict;
    };

    // Loudness has a tolerance: 0.04 LU off the target still meets it, 0.13 LU does not. The
    // ceiling has less: exactly -1.0 meets it, while -0.96 is already over. Silence is reported as
    // -inf, without a distance in LU.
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
        PlotContent content;
        content.targetLufs = c.target;
        content.ceilingDb = c.ceiling;
        // The second figure plays no part in the verdict expected here, so it is the same in each
        // case.
        content.output = { c.lufs, 5.0, c.truePeak };
        EXPECT_EQ (content.verdict(), c.verdict);
    }

    // The brief form names the distances without the measured values: -13.21 is 0.79 over -14, and
    // -0.41 is 0.59 over -1.
    PlotContent both;
    both.targetLufs = -14.0;
    both.ceilingDb = -1.0;
    both.output = { -13.21, 5.0, -0.41 };
    EXPECT_EQ (both.verdict (true), "misses: 0.79 LU over, TP 0.59 dB over");

    PlotContent streaming;
    streaming.ruleName = "streaming";
    streaming.targetLufs = -14.0;
    streaming.ceilingDb = -1.0;
    // A whole-number target is written without decimals, the true peak ceiling with one.
    EXPECT_EQ (streaming.ruleText(), "streaming: -14 LUFS, true peak at most -1.0 dBTP");
}

// Needs the complete text to match; for a piece of a longer line there is hasTextContaining.
bool hasText (const PlotLayout& layout, const juce::String& text)
{
    // Kept in a local so that begin() and end() below belong to the same list.
    const auto texts = layout.getScene().texts();
    return std::any_of (texts.begin(), texts.end(), [&] (const auto& t) { return t.text == text; });
}

// For texts the layout may join with others on one line, such as the rule or the output's figures.
bool hasTextContaining (const PlotLayout& layout, const juce::String& part)
{
    const auto texts = layout.getScene().texts();
    return std::any_of (texts.begin(), texts.end(), [&] (const auto& t) { return t.text.contains (part); });
}

// A dashed line across a lane at a value: how a limit is drawn.
bool hasLimitAt (const PlotLayout& layout, const PlotLayout::Lane& lane, double value)
{
    // Heights are compared in pixels, through the lane's own scale, so the value needs no rounding
    // to match the line.
    const auto y = lane.yOf (value);

    return std::any_of (layout.getScene().items.begin(), layout.getScene().items.end(), [&] (const auto& item)
    {
        const auto* stroke = std::get_if<PlotScene::Stroke> (&item);
        // A limit is a dashed stroke of two points, level to half a pixel and running left to
        // right over more than nine tenths of the lane's width. Solid lines at the same height,
        // curves with more points and short dashes are thus not taken for one.
        return stroke != nullptr && stroke->dash > 0.0f && stroke->points.size() == 2 && std::abs (stroke->points[0].y - y) < 0.5f
            && std::abs (stroke->points[1].y - y) < 0.5f && stroke->points[1].x - stroke->points[0].x > lane.area.getWidth() * 0.9f;
    });
}

// Goes through the rules beyond target and ceiling, and checks three texts for each: the rule as
// stated, the full verdict and its brief form.
TEST (RenderPlot, VerdictHoldsEveryRuleThatRan)
{
    struct Case
    {
        const char* name;
        // Fills in a fresh PlotContent, so that a case sets the fields it is about and the others
        // keep their defaults.
        std::function<void (PlotContent&)> set;
        const char* rule;
        const char* verdict;
        const char* brief;
    };

    const auto acx = [] (double rms, double peak, double floor)
    {
        // The numbers are captured by value because the returned function runs long after this
        // call's parameters are gone.
        return [=] (PlotContent& c) { c.ruleName = "acx"; c.acx = true; c.output.rmsDb = rms; c.output.samplePeakDb = peak; c.output.noiseFloorDb = floor; };
    };

    // A value on its limit still meets it, as the momentary -8 does, and a noise floor of -inf
    // counts as met. The distances are plain differences: -45 is 15 dB over -60, -24.25 is 1.25
    // under -23, and -2.96 is 0.04 over -3 and already a miss. The podcast case keeps its loudness
    // and true peak within the rule, so the window limit is the one reason named.
    const Case cases[] {
        { "acx met", acx (-20.5, -3.2, -65.0), "acx: RMS -23 to -18 dB, peak at most -3 dBFS, noise floor at most -60 dB", "meets the rule", "meets the rule" },
        { "acx noise", acx (-20.5, -3.2, -45.0), "acx: RMS -23 to -18 dB, peak at most -3 dBFS, noise floor at most -60 dB",
          "misses: noise floor -45.00 dB, 15.00 dB over -60 dB", "misses: floor 15.00 dB over" },
        { "acx quiet and hot", acx (-24.25, -2.96, silent), "acx: RMS -23 to -18 dB, peak at most -3 dBFS, noise floor at most -60 dB",
          "misses: RMS -24.25 dB, 1.25 dB under -23 dB; peak -2.96 dBFS, 0.04 dB over -3 dBFS", "misses: RMS 1.25 dB under, peak 0.04 dB over" },
        { "short-term limit", [] (PlotContent& c) { c.ruleName = "podcast"; c.targetLufs = -16.0; c.ceilingDb = -1.0; c.maxShortTermLufs = -11.0;
                                                    c.output = { -16.0, 5.0, -1.2, -10.5, -8.0 }; },
          "podcast: -16 LUFS, true peak at most -1.0 dBTP, short-term at most -11 LUFS", "misses: short-term max -10.50 LUFS, 0.50 LU over -11 LUFS",
          "misses: S 0.50 LU over" },
        { "momentary limit met", [] (PlotContent& c) { c.maxMomentaryLufs = -8.0; c.output = { -20.0, 5.0, -3.0, -14.0, -8.0 }; },
          "momentary at most -8 LUFS", "meets the rule", "meets the rule" },
    };

    for (const auto& c : cases)
    {
        PlotContent content;
        c.set (content);
        EXPECT_EQ (content.ruleText(), c.rule) << c.name;
        EXPECT_EQ (content.verdict(), c.verdict) << c.name;
        EXPECT_EQ (content.verdict (true), c.brief) << c.name;
    }
}

// ACX: the RMS in its window, the sample peak against -3 dBFS and the noise floor against -60 dB,
// each in a lane of its own; a room whose noise reads -45 dB is seen, not hidden.
TEST (RenderPlot, AcxIsDrawnAsItsOwnRule)
{
    // Built by hand rather than with timelineOf, which sets no RMS and makes sample peak and true
    // peak equal.
    auto timeline = std::make_shared<LoudnessTimeline>();

    for (int i = 0; i < 300; ++i)
    {
        Block block;
        // Changes every 20 blocks: speech from 0 to 2 s, a pause from 2 to 4 s, and so on for 30
        // s.
        const auto speaking = (i / 20) % 2 == 0;
        // The first three blocks are marked as not measured, so the curve begins with a gap
        // instead of a level.
        block.inputRmsDb = i < 3 ? Block::notMeasured : speaking ? -28.0 : -52.0;
        block.outputRmsDb = i < 3 ? Block::notMeasured : speaking ? -20.0 : -45.0;
        // Half a dB below the true peak in speech, which lets the test see which of the two the
        // lane draws.
        block.outputSamplePeakDb = speaking ? -4.0 : -30.0;
        block.outputTruePeakDb = speaking ? -3.5 : -29.0;
        block.outputShortTermLufs = -20.0;
        block.gainReductionDb = speaking ? 2.0 : 0.0;
        timeline->blocks.push_back (block);
    }

    auto content = contentOf (timeline, "chapter.wav");
    content.ruleName = "acx";
    content.acx = true;
    content.input.rmsDb = -30.0;
    // RMS and sample peak lie within the rule and the noise floor 15 dB over it, so the noise
    // floor is the one reason the verdict may give.
    content.output = { -19.0, 6.0, -3.5, -15.0, -12.0, -20.5, -4.0, -45.0 };
    const PlotLayout layout (content, 1600, 900);
    const auto image = LoudnessPlot::drawImage (layout.getScene());

    EXPECT_TRUE (hasText (layout, "misses: noise floor -45.00 dB, 15.00 dB over -60 dB"));
    EXPECT_TRUE (hasTextContaining (layout, "acx: RMS -23 to -18 dB, peak at most -3 dBFS, noise floor at most -60 dB"));
    EXPECT_TRUE (hasTextContaining (layout, "out RMS -20.5 dB, peak -4.0 dBFS, noise floor -45.0 dB"));
    EXPECT_TRUE (hasText (layout, "Sample peak per 100 ms, dBFS"));

    // The peak lane holds the sample peak against -3 dBFS; the noise floor lane exists, with -60 in it.
    const auto& peak = layout.peakLane();
    const auto& floor = layout.floorLane();
    // The checks below read pixels inside this lane, so the test ends here if it has no area.
    ASSERT_FALSE (floor.area.isEmpty());
    EXPECT_TRUE (hasLimitAt (layout, peak, -3.0));
    EXPECT_TRUE (hasLimitAt (layout, floor, -60.0));
    // 1.05 s lies in the first stretch of speech, 3.05 s in the first pause.
    const auto speakingX = layout.xOf (1.05), pauseX = layout.xOf (3.05);
    // These peaks stay under the limit and are looked for in the dim colour, not the near-black
    // that marks a block over it.
    const auto peakRows = rowsWhere (image, speakingX, peak, [&] (auto c) { return near (c, PlotLayout::palette().textDim); });
    ASSERT_FALSE (peakRows.empty());
    // The highest row is the top of the drawn peak. The true peak would put it at -3.5 instead of
    // -4.
    EXPECT_NEAR ((float) peakRows.front(), peak.yOf (-4.0), 3.0f) << "the sample peak, not the true peak";

    // The RMS curve in the loudness lane, and the pause's -45 dB in the floor lane, well over its limit.
    expectRowsAround (rowsWhere (image, speakingX, layout.loudnessLane(), isOutputCurve), layout.loudnessLane().yOf (-20.0), "output RMS");
    const auto floorRows = rowsWhere (image, pauseX, floor, isOutputCurve);
    ASSERT_FALSE (floorRows.empty());
    EXPECT_NEAR ((float) floorRows.front(), floor.yOf (-45.0), 3.0f);
    // A higher level has a smaller y, so this asks that the pause be drawn at least 10 pixels
    // above the limit's line.
    EXPECT_LT (floor.yOf (-45.0), floor.yOf (-60.0) - 10.0f);
}

// Window limits are lines in the loudness lane, named, with the curve that must stay under them.
TEST (RenderPlot, WindowLimitsAreDrawnInTheLoudnessLane)
{
    // The step's timeline stays as it is; just the rule and the figures change, since limit lines
    // and verdict follow from those.
    auto content = stepContent();
    content.targetLufs = -16.0;
    content.maxShortTermLufs = -11.0;
    content.maxMomentaryLufs = -6.0;
    // The fourth figure, -10.5, is 0.5 LU over the short-term limit of -11; the fifth, -7, stays
    // under the momentary limit of -6.
    content.output = { -15.0, 11.0, -9.0, -10.5, -7.0 };
    const PlotLayout layout (content, 1600, 900);

    EXPECT_TRUE (hasLimitAt (layout, layout.loudnessLane(), -11.0));
    // -6 lies above the loudest block of the step, -10, and the line for the limit has to be drawn
    // all the same.
    EXPECT_TRUE (hasLimitAt (layout, layout.loudnessLane(), -6.0));
    EXPECT_TRUE (hasText (layout, "max S -11"));
    EXPECT_TRUE (hasText (layout, "max M -6"));
    EXPECT_TRUE (hasTextContaining (layout, "short-term at most -11 LUFS, momentary at most -6 LUFS"));
    EXPECT_TRUE (hasTextContaining (layout, "short-term max -10.50 LUFS, 0.50 LU over -11 LUFS"));
}

// The picture's details: what each case needs to be read, drawn where it can be seen.
TEST (RenderPlot, ShortFilesEarlyPeaksAndAlbumsAreReadable)
{
    {
        // The loudest peak in the first 100 ms, then a quiet passage: drawn clear of the lane's border.
        std::vector<double> input (100, -30.0);
        // With -30 in each block the peaks come to -27, so the one changed below stands out by
        // far.
        auto timeline = timelineOf (input, [] (size_t) { return 0.0; });
        timeline->blocks[0].outputTruePeakDb = -0.5;
        auto content = contentOf (timeline, "early.wav");
        const PlotLayout layout (content, 1600, 900);
        const auto image = LoudnessPlot::drawImage (layout.getScene());
        const auto& peak = layout.peakLane();
        // The middle of the first 100 ms block, the place where its peak is drawn.
        const auto x = layout.xOf (0.05);
        EXPECT_GE (x, peak.area.getX() + 3.0f) << "the first block lies on the lane's border";
        // A looser threshold than for the curves, as a thin or smoothed mark is enough here.
        const auto rows = rowsWhere (image, x, peak, [&] (auto c) { return brightness (c) < 0.7f; });
        EXPECT_TRUE (std::any_of (rows.begin(), rows.end(), [&] (int y) { return std::abs ((float) y - peak.yOf (-0.5)) < 4.0f; }))
            << "no ink at the early peak";
    }

    {
        // A 1 s file: no whole 3 s window, so the momentary loudness is drawn, at its level and in view.
        auto timeline = std::make_shared<LoudnessTimeline>();

        for (int i = 0; i < 10; ++i)
        {
            Block block;
            // The first three values climb, as a 400 ms window does while it fills; from the
            // fourth block on it is whole and steady.
            block.inputMomentaryLufs = i < 3 ? -30.0 + 3.0 * i : -22.0;
            block.outputMomentaryLufs = i < 3 ? -22.0 + 3.0 * i : -14.0;
            block.inputShortTermLufs = block.inputMomentaryLufs - 8.0; // what a 3 s window of mostly silence reads
            // Set 8 LU lower so that a layout drawing the short-term curve by mistake would show
            // -22 where -14 is expected.
            block.outputShortTermLufs = block.outputMomentaryLufs - 8.0;
            block.outputTruePeakDb = -4.0;
            timeline->blocks.push_back (block);
        }

        auto content = contentOf (timeline, "one.wav");
        content.targetLufs = -14.0;
        content.output.integratedLufs = -14.0;
        const PlotLayout layout (content, 1600, 900);
        const auto image = LoudnessPlot::drawImage (layout.getScene());
        const auto& loudness = layout.loudnessLane();
        EXPECT_TRUE (hasText (layout, "Momentary loudness (400 ms), LUFS"));
        // `top` is a level, not a pixel row: the scale has to reach above the curve and target at
        // -14 to keep them off the lane's edge.
        EXPECT_GT (loudness.top, -14.0);
        // 0.75 s is in the eighth block, where the window is whole; 0.15 s is in the second, where
        // it is not.
        expectRowsAround (rowsWhere (image, layout.xOf (0.75), loudness, isOutputCurve), loudness.yOf (-14.0), "momentary of a 1 s file");
        EXPECT_TRUE (rowsWhere (image, layout.xOf (0.15), loudness, isOutputCurve).empty()) << "a window not yet whole is drawn";
    }

    {
        // 0.3 s: an axis of tenths.
        const PlotLayout layout (contentOf (timelineOf (constant (-10.0, 0.3), [] (size_t) { return 0.0; }), "click.wav"), 1600, 900);
        // At this length, labels in whole seconds would leave the axis with nothing but its start.
        EXPECT_TRUE (hasText (layout, "0:00.1") && hasText (layout, "0:00.2"));
    }

    {
        // The first 3 s of short-term loudness as a meter reports them (silence before the start
        // counted) are no fade-in: the curve starts where its window is whole.
        std::vector<double> input (200, -20.0);
        auto timeline = timelineOf (input, [] (size_t) { return 0.0; });

        // Replaces the -inf of the 29 blocks before the window is full with what a filling window
        // reads: after 15 of 30 blocks, 3.01 dB under the final -20. These are finite numbers, so
        // the layout can't leave them out by testing for infinity.
        for (size_t i = 0; i < 29; ++i)
            timeline->blocks[i].outputShortTermLufs = -20.0 + 10.0 * std::log10 ((double) (i + 1) / 30.0);

        const PlotLayout layout (contentOf (timeline), 1600, 900);
        const auto image = LoudnessPlot::drawImage (layout.getScene());
        EXPECT_TRUE (rowsWhere (image, layout.xOf (1.05), layout.loudnessLane(), isOutputCurve).empty());
        // The curve is back at its full level once the window is whole, which shows that the empty
        // column before was not an empty lane.
        expectRowsAround (rowsWhere (image, layout.xOf (8.05), layout.loudnessLane(), isOutputCurve), layout.loudnessLane().yOf (-20.0), "after 3 s");
    }

    {
        // An album's names share their artist and album; what tells the files apart stays.
        auto album = contentOf (timelineOf (constant (-14.0, 200.0), [] (size_t) { return 0.0; }), "album");
        // contentOf gives one part named after the picture; the two tracks take its place.
        album.parts.clear();
        album.parts.push_back ({ "Some Artist - The Album Title - 01 - Intro.flac", 200.0, timelineOf (constant (-14.0, 200.0), [] (size_t) { return 0.0; }) });
        // This track has 20 of 220 seconds, an eleventh of the width, so its number is all that is
        // asked for at both sizes, while the long track must show its number and title.
        album.parts.push_back ({ "Some Artist - The Album Title - 11 - Outro.flac", 20.0, timelineOf (constant (-14.0, 20.0), [] (size_t) { return 0.0; }) });

        for (const auto& [width, height] : { std::pair { 800, 450 }, std::pair { 1600, 900 } })
        {
            const PlotLayout layout (album, width, height);
            EXPECT_TRUE (hasTextContaining (layout, "01 - Intro")) << width;
            EXPECT_TRUE (hasTextContaining (layout, "11")) << width;
            // The part common to both names must go even at the larger size.
            EXPECT_FALSE (hasTextContaining (layout, "Some Artist")) << width;
        }
    }

}

// The picture a command line asks for, checked as the program checks it before the first pass.
struct PlotRequest
{
    RenderOptions options;
    std::vector<FileRenderer::Job> jobs;
    juce::String said;

    // Runs the check with its messages sent to a temporary file, then keeps the first line of them
    // in `said` and returns the status. No picture is drawn and no audio rendered.
    int prepare (const LimiterSettings& limiter = {})
    {
        auto* messages = std::tmpfile();
        ConsoleReporter reporter (messages, false, true);
        PlotFiles plots (options, limiter);
        const auto status = plots.prepare (jobs, reporter);
        // Back to the start, since the messages were written through the same stream that is now
        // read.
        std::rewind (messages);
        char line[512] {};
        // Nothing written makes fgets return null, which becomes an empty text: the sign of a
        // check passed without a message. trimEnd takes off the line break.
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
    // The text serves as a marker, read back at the end to show that no check has written to the
    // file.
    ASSERT_TRUE ((folder / "taken.png").replaceWithText ("keep"));
    ASSERT_TRUE ((folder / "taken.png").getSiblingFile ("dir.png").createDirectory().wasOk());
    // A hard link: another name for the same audio file. Comparing paths would not notice it, and
    // writing the picture there would destroy the input.
    ASSERT_EQ (::link (path ("a.wav").c_str(), path ("linked.png").c_str()), 0);
    ASSERT_TRUE ((folder / "plain-file").replaceWithText ("x"));

    struct Case
    {
        std::vector<std::string> arguments; // the command line, its files in the folder
        int status;
        const char* said; // how the message starts after "corvane-render: "
    };

    // --force gives leave to replace an ordinary file, but not a folder or an input. The last case
    // has status 2 rather than 1: pictures in a folder are named after their inputs, so a.wav and
    // other/a.wav would both become a.png.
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

    // The cases use relative names, so the working directory moves into the folder for the loop.
    // The loop uses EXPECT and not ASSERT, so a failed case still gets to the line that moves it
    // back.
    const auto previous = juce::File::getCurrentWorkingDirectory();
    folder.dir.setAsCurrentWorkingDirectory();

    for (const auto& c : cases)
    {
        PlotRequest request { RenderOptions::parse (c.arguments), {}, {} };
        const auto& o = request.options;

        // One job per input, as the command line names them. With --analyze there is no output,
        // and its path is left empty.
        for (size_t i = 0; i < o.inputs.size(); ++i)
            request.jobs.push_back ({ o.inputs[i], o.output.value_or (""), o.inputNames[(int) i], o.outputName });

        juce::StringArray words;

        for (const auto& argument : c.arguments)
            words.add (argument);

        const auto line = words.joinIntoString (" ");
        EXPECT_EQ (request.prepare(), c.status) << line << ": " << request.said;
        // A passed check must be silent; a refused one must name the file as it was typed, after
        // the program's name.
        EXPECT_TRUE (c.status == 0 ? request.said.isEmpty() : request.said.startsWith (juce::String ("corvane-render: ") + c.said))
            << line << ": " << request.said;
    }

    previous.setAsCurrentWorkingDirectory();
    // Several cases aimed at this file, one with --force, and none may have touched it, as
    // checking comes before writing.
    EXPECT_EQ ((folder / "taken.png").loadFileAsString(), "keep");
}

// Hands made-up render results to PlotFiles and checks the content it makes of them, first for one
// file, then for an album, then under other delivery rules. The outcome is changed along the way,
// so the order of the sections matters.
TEST (RenderPlotFiles, ThePictureShowsTheRenderAsDone)
{
    const auto options = rendertest::parse ({ "--plot", "p.png", "--delivery", "podcast", "in.wav", "out.mp3" });
    FileRenderer::Outcome outcome;
    outcome.ok = true;
    // Length is in samples: 48000 * 90 at 48 kHz is the 90 s expected for the part below.
    outcome.stats.length = 48000 * 90;
    outcome.stats.sampleRate = 48000.0;
    outcome.stats.inputLoudness = { -20.5, 8.0, -0.3, -0.5 };
    // 0.02 LU off the podcast target, within its tolerance, but 0.05 dB over the ceiling, so the
    // verdict names the true peak alone.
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
    // Neither the options nor the outcome give a threshold here, so it comes from the loaded
    // state; likewise no gain was chosen and it reads 0.
    EXPECT_NEAR (*content.threshold, -12.5f, 0.01f);
    EXPECT_EQ (content.outputGainDb, 0.0f);
    EXPECT_EQ (content.passes, 7);
    EXPECT_TRUE (content.measuredDecoded);
    EXPECT_EQ (content.input.integratedLufs, -20.5);
    EXPECT_EQ (content.output.truePeakDb, -0.95);
    ASSERT_EQ (content.parts.size(), 1u);
    EXPECT_EQ (content.parts[0].seconds, 90.0);
    // The same timeline object is passed on, not a copy of its blocks.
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
    album.threshold = -10.0f;
    album.outputGainDb = -1.5f;
    album.loudnessLufs = -16.0;
    album.truePeakDb = -1.1;
    album.loudnessRangeLu = 7.0;
    album.passes = 12;
    // Two copies of the outcome, so the changes to the second below leave the first and `outcome`
    // itself as they were.
    album.files = { outcome, outcome };
    album.files[1].stats.length = 48000 * 30;
    // Louder than the first file's -0.3, so the set's input peak has to come from the second file.
    album.files[1].stats.inputLoudness.truePeakDb = 0.4;
    const auto set = plots.contentForAlbum ({ { "x/one.wav", "o/one.wav", "x/one.wav", "o/one.wav" }, { "x/two.wav", "o/two.wav", "x/two.wav", "o/two.wav" } }, album);
    ASSERT_EQ (set.parts.size(), 2u);
    // The part is named by the file alone, without its folder.
    EXPECT_EQ (set.parts[0].name, "one.wav");
    EXPECT_EQ (set.parts[1].name, "two.wav");
    // 90 s from the first file and 30 s from the second.
    EXPECT_EQ (set.totalSeconds(), 120.0);
    EXPECT_EQ (set.output.integratedLufs, -16.0);
    EXPECT_EQ (set.input.truePeakDb, 0.4);
    // The set has no input loudness measured as a whole, and NaN says so instead of a figure taken
    // from one of its files.
    EXPECT_TRUE (std::isnan (set.input.integratedLufs));
    EXPECT_EQ (*set.threshold, -10.0f);
    // -16.0 is on the target and -1.1 under the ceiling. The files' own peaks of -0.95 do not
    // count; the set's figures do.
    EXPECT_EQ (set.verdict(), "meets the rule");

    // ACX and window limits are the rule the picture holds the render to, with the figures they need.
    outcome.stats.outputLoudness.rmsDb = -20.4;
    outcome.stats.outputLoudness.samplePeakDb = -3.4;
    outcome.stats.outputLoudness.noiseFloorDb = -52.0;
    const auto acxOptions = rendertest::parse ({ "--plot", "p.png", "--delivery", "acx", "in.wav", "out.mp3" });
    const PlotFiles acxPlots (acxOptions, limiter);
    const auto acx = acxPlots.contentFor (job, outcome);
    EXPECT_TRUE (acx.acx);
    // ACX replaces the loudness target and true peak ceiling instead of adding to them.
    EXPECT_FALSE (acx.targetLufs || acx.ceilingDb);
    EXPECT_EQ (acx.verdict(), "misses: noise floor -52.00 dB, 8.00 dB over -60 dB");

    // 0.20 LU over the -11 given on the command line, which joins the podcast rule's own target
    // and ceiling.
    outcome.stats.outputLoudness.maxShortTermLufs = -10.8;
    const auto windowOptions = rendertest::parse ({ "--plot", "p.png", "--delivery", "podcast", "--max-short-term", "-11", "in.wav", "out.wav" });
    const PlotFiles windowPlots (windowOptions, limiter);
    const auto windows = windowPlots.contentFor (job, outcome);
    EXPECT_EQ (windows.maxShortTermLufs, -11.0);
    EXPECT_EQ (windows.ruleText(), "podcast: -16 LUFS, true peak at most -1.0 dBTP, short-term at most -11 LUFS");
    // A part of the verdict is checked because the true peak of -0.95 still misses the ceiling and
    // is named as well.
    EXPECT_TRUE (windows.verdict().contains ("short-term max -10.80 LUFS, 0.20 LU over -11 LUFS")) << windows.verdict();
}
} // namespace
