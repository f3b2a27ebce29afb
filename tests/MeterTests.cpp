#include "GuiTestHelpers.h"

#include "editor/CorvaneAudioEditor.h"

#include <gtest/gtest.h>

#include <optional>

namespace
{
using Meter = CorvaneAudioEditor::Meter;

const auto palette = guitest::distinctPalette();

// How much of the accent covers the panel in a pixel of the bar: 0 is bare track, 1 is solid accent.
float accentShare (juce::Colour pixel)
{
    return (palette.panel.getFloatRed() - pixel.getFloatRed()) / (palette.panel.getFloatRed() - palette.accent.getFloatRed());
}

juce::Image renderMeter (const juce::String& caption, bool solidFill, int width, int height, float level)
{
    Meter meter (caption, solidFill, palette);
    meter.setSize (width, height);
    meter.setLevel (level);
    return guitest::render (meter);
}

// The box around every pixel of a given colour, or nothing when none has it.
std::optional<juce::Rectangle<int>> areaCoveredBy (const juce::Image& image, juce::Colour colour)
{
    std::optional<juce::Rectangle<int>> area;

    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            if (const auto pixel = image.getPixelAt (x, y); pixel.getAlpha() > 128 && guitest::sameRgb (pixel, colour, 24))
                area = area ? area->getUnion ({ x, y, 1, 1 }) : juce::Rectangle<int> (x, y, 1, 1);

    return area;
}

struct LevelCase
{
    float level;
    int fillTop; // the first row of the bar; 178 when nothing shows
};

void PrintTo (const LevelCase& c, std::ostream* os) { *os << "level " << c.level; }

class MeterLevel : public testing::TestWithParam<LevelCase> {};

// At 56 x 198 the track is (9, 2, 38, 176): the bar rises from row 178 by 176 rows per unit of level.
TEST_P (MeterLevel, FillsTheTrackFromTheBottom)
{
    const auto c = GetParam();
    const auto image = renderMeter ("REDUCCION", true, 56, 198, c.level);

    // Rows 2 and 177 carry half of the track's outline unless the bar covers them.
    for (int y = 3; y < 177; ++y)
        ASSERT_EQ (image.getPixelAt (28, y), y >= c.fillTop ? palette.accent : palette.panel) << "row " << y;

    if (c.fillTop < 178)
    {
        EXPECT_EQ (image.getPixelAt (28, 177), palette.accent);
    }

    // Across the track: the bar spans its full width, the outline sits on its edges.
    for (int x = 10; x < 46; ++x)
        EXPECT_EQ (image.getPixelAt (x, 160), 160 >= c.fillTop ? palette.accent : palette.panel) << x;

    // The meter is not opaque: outside the track the editor shows through.
    EXPECT_EQ (image.getPixelAt (28, 0).getAlpha(), 0);
    EXPECT_EQ (image.getPixelAt (4, 100).getAlpha(), 0);
    EXPECT_EQ (image.getPixelAt (51, 100).getAlpha(), 0);
    EXPECT_TRUE (guitest::sameRgb (image.getPixelAt (28, 1), palette.outline)) << "the track's outline";
}

INSTANTIATE_TEST_SUITE_P (Levels, MeterLevel,
                          testing::Values (LevelCase { 0.0f, 178 }, LevelCase { 0.5f, 90 }, LevelCase { 1.0f, 2 },
                                           LevelCase { -0.5f, 178 }, LevelCase { 0.25f, 134 }),
                          [] (const auto& testInfo) { return "level" + std::to_string ((int) (testInfo.param.level * 100.0f + 100.0f)); });

TEST (MeterCaption, SitsCentredAtTheBottomUnderTheTrack)
{
    const auto image = renderMeter ("SALIDA", false, 56, 198, 1.0f);
    const auto caption = areaCoveredBy (image, palette.textDim);

    ASSERT_TRUE (caption.has_value());
    EXPECT_GE (caption->getY(), 180);
    EXPECT_GE (caption->getBottom(), 192);
    EXPECT_LE (caption->getBottom(), 198);
    EXPECT_NEAR (caption->getCentreX(), 28, 2);
}

class MeterGradient : public testing::TestWithParam<float> {};

// The output bar fades from 95 % at its foot to 35 % at its top, whatever its height.
TEST_P (MeterGradient, IsStrongestAtTheFoot)
{
    const auto level = GetParam();
    const auto image = renderMeter ("SALIDA", false, 56, 198, level);
    const auto top = 178 - juce::roundToInt (176.0f * level);
    const auto expectedShare = [top] (int row) { return 0.95f - 0.6f * (178.0f - ((float) row + 0.5f)) / (float) (178 - top); };

    // Row `top` may also hold half of the track's outline, so the walk stops below it.
    auto previous = accentShare (image.getPixelAt (28, 177));
    EXPECT_NEAR (previous, expectedShare (177), 0.02f);

    for (int y = 176; y > top; --y)
    {
        const auto share = accentShare (image.getPixelAt (28, y));
        ASSERT_LE (share, previous + 0.005f) << "row " << y;
        previous = share;
    }

    EXPECT_NEAR (previous, expectedShare (top + 1), 0.02f);
    EXPECT_LT (previous, 0.45f);
}

INSTANTIATE_TEST_SUITE_P (Levels, MeterGradient, testing::Values (0.125f, 0.5f, 0.75f, 1.0f));

TEST (MeterSolidFill, IsUniform)
{
    const auto image = renderMeter ("REDUCCION", true, 56, 198, 0.75f);

    for (int y = 46; y < 178; ++y)
        ASSERT_EQ (image.getPixelAt (28, y), palette.accent) << "row " << y;
}

struct SizeCase
{
    int width, height;
    juce::Rectangle<int> captionStrip;
};

void PrintTo (const SizeCase& c, std::ostream* os) { *os << c.width << " x " << c.height; }

class MeterSize : public testing::TestWithParam<SizeCase> {};

// Too narrow or too low for a track: nothing of the track or bar shows, the caption still does.
TEST_P (MeterSize, TooSmallForATrackStillShowsTheCaption)
{
    const auto c = GetParam();
    const auto image = renderMeter ("REDUCCION", true, c.width, c.height, 1.0f);

    EXPECT_FALSE (areaCoveredBy (image, palette.panel).has_value());
    EXPECT_FALSE (areaCoveredBy (image, palette.accent).has_value());

    const auto caption = areaCoveredBy (image, palette.textDim);
    ASSERT_TRUE (caption.has_value());
    EXPECT_TRUE (c.captionStrip.contains (*caption)) << caption->toString();
}

INSTANTIATE_TEST_SUITE_P (Sizes, MeterSize,
                          testing::Values (SizeCase { 17, 198, { 0, 180, 17, 18 } }, SizeCase { 56, 21, { 0, 3, 56, 18 } },
                                           SizeCase { 56, 17, { 0, 0, 56, 17 } }, SizeCase { 56, 12, { 0, 0, 56, 12 } }),
                          [] (const auto& testInfo)
                          { return std::to_string (testInfo.param.width) + "x" + std::to_string (testInfo.param.height); });

TEST (MeterSize, JustWideAndHighEnoughHasATrack)
{
    const auto image = renderMeter ("REDUCCION", true, 24, 30, 0.0f);
    EXPECT_TRUE (areaCoveredBy (image, palette.panel).has_value());
}
} // namespace
