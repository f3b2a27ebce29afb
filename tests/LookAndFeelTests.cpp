/*
 * Checks a ZLookAndFeel built from a test palette in two ways: by asking it for colours, and by
 * drawing rotary sliders into an image in memory and reading pixels back. One table pairs colour
 * ids with palette fields; the colour tests use it both for the ids that must follow the palette
 * and to skip those ids when comparing the rest with JUCE's dark scheme. The drawing tests share a
 * fixture that holds the look and feel and a slider. They draw at a chosen proportion, then sample
 * points worked out from the dial's circle. Two fixtures derived from it vary the area and the
 * enabled state.
 */
#include "GuiTestHelpers.h"

#include "zshared/ZLookAndFeel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace
{
using guitest::distinctPalette;
using guitest::pointOnCircle;
using guitest::sameRgb;
using guitest::strongestPixelNear;

struct ColourIdCase
{
    int id;
    // A pointer to member rather than a colour, so that one table can be read against whichever
    // palette a test holds, as palette.*(c.field).
    juce::Colour zshared::Palette::*field;
    const char* name;
};

// Several ids share a field, so a wrong pairing shows only if the palette's colours differ from
// one another. The panel field has no row here. An id added to the look and feel needs a row too,
// or the comparison with the dark scheme fails on it.
const ColourIdCase colourIdCases[] = {
    { juce::Slider::rotarySliderFillColourId, &zshared::Palette::accent, "rotarySliderFill" },
    { juce::Slider::rotarySliderOutlineColourId, &zshared::Palette::track, "rotarySliderOutline" },
    { juce::Slider::textBoxTextColourId, &zshared::Palette::text, "sliderTextBoxText" },
    { juce::Slider::textBoxBackgroundColourId, &zshared::Palette::background, "sliderTextBoxBackground" },
    { juce::Slider::textBoxOutlineColourId, &zshared::Palette::outline, "sliderTextBoxOutline" },
    { juce::ComboBox::backgroundColourId, &zshared::Palette::background, "comboBoxBackground" },
    { juce::ComboBox::outlineColourId, &zshared::Palette::outline, "comboBoxOutline" },
    { juce::ComboBox::textColourId, &zshared::Palette::text, "comboBoxText" },
    { juce::ComboBox::arrowColourId, &zshared::Palette::textDim, "comboBoxArrow" },
    { juce::PopupMenu::backgroundColourId, &zshared::Palette::background, "popupMenuBackground" },
    { juce::PopupMenu::textColourId, &zshared::Palette::text, "popupMenuText" },
    { juce::PopupMenu::highlightedBackgroundColourId, &zshared::Palette::accent, "popupMenuHighlightedBackground" },
    { juce::PopupMenu::highlightedTextColourId, &zshared::Palette::highlightText, "popupMenuHighlightedText" },
    { juce::ToggleButton::textColourId, &zshared::Palette::text, "toggleButtonText" },
    { juce::ToggleButton::tickColourId, &zshared::Palette::accent, "toggleButtonTick" },
    { juce::Label::textColourId, &zshared::Palette::textDim, "labelText" },
};

bool isPaletteId (int id)
{
    return std::any_of (std::begin (colourIdCases), std::end (colourIdCases), [id] (const auto& c) { return c.id == id; });
}

TEST (ZLookAndFeelColours, SixteenIdsComeFromThePalette)
{
    const auto palette = distinctPalette();
    const zshared::ZLookAndFeel lookAndFeel (palette);

    for (const auto& c : colourIdCases)
        EXPECT_EQ (lookAndFeel.findColour (c.id), palette.*(c.field)) << c.name;
}

TEST (ZLookAndFeelColours, EveryOtherIdKeepsTheDarkScheme)
{
    const zshared::ZLookAndFeel lookAndFeel (distinctPalette());
    // The reference is a plain LookAndFeel_V4 with its default scheme, so the expected colours
    // come from JUCE itself and need no list here.
    const juce::LookAndFeel_V4 darkScheme;

    // JUCE's own colour ids all lie in this range; walking it misses none that the base defines.
    auto comparedIds = 0;

    for (int id = 0x1000000; id < 0x1010000; ++id)
    {
        if (isPaletteId (id))
            continue;

        // Compared before any lookup, because findColour expects an id that has been specified.
        // The check also catches an id that only one of the two defines.
        ASSERT_EQ (lookAndFeel.isColourSpecified (id), darkScheme.isColourSpecified (id)) << std::hex << id;

        if (darkScheme.isColourSpecified (id))
        {
            EXPECT_EQ (lookAndFeel.findColour (id), darkScheme.findColour (id)) << std::hex << id;
            ++comparedIds;
        }
    }

    // Guards against a loop that compared nothing: were the range wrong, every check above would
    // pass without having looked at a colour.
    EXPECT_GT (comparedIds, 100);
    EXPECT_EQ (lookAndFeel.findColour (juce::Slider::thumbColourId), darkScheme.findColour (juce::Slider::thumbColourId));
}

TEST (ZLookAndFeelColours, LaterPaletteChangesDoNotReachIt)
{
    auto palette = distinctPalette();
    const zshared::ZLookAndFeel lookAndFeel (palette);
    // A second call stands in for the untouched palette, which works because distinctPalette gives
    // the same colours each time.
    const auto original = distinctPalette();

    // All eight fields are overwritten, panel included. A look and feel that kept a reference to
    // the palette would now answer red for the ids in the table.
    for (auto field : std::initializer_list<juce::Colour zshared::Palette::*> { &zshared::Palette::panel, &zshared::Palette::outline, &zshared::Palette::text,
                         &zshared::Palette::textDim, &zshared::Palette::accent, &zshared::Palette::track,
                         &zshared::Palette::background, &zshared::Palette::highlightText })
        palette.*field = juce::Colours::red;

    for (const auto& c : colourIdCases)
        EXPECT_EQ (lookAndFeel.findColour (c.id), original.*(c.field)) << c.name;
}

//==============================================================================
constexpr auto startAngle = juce::MathConstants<float>::pi * 1.2f;
// The sweep is 1.6 pi, from 1.2 pi to 2.8 pi, clockwise from twelve o'clock. Its middle is 2 pi,
// the top of the dial, and the gap is centred at the bottom.
constexpr auto endAngle = juce::MathConstants<float>::pi * 2.8f;

// Draws one slider's dial with the look and feel straight into an image, in the given rotary area.
class RotaryDrawing : public testing::Test
{
protected:
    RotaryDrawing() { slider.setLookAndFeel (&lookAndFeel); }

    juce::Image draw (float proportion, juce::Rectangle<int> area = { 0, 0, 100, 100 })
    {
        return draw (slider, proportion, area);
    }

    // The proportion is handed straight to drawRotarySlider, so the slider's own range and value
    // need no setting up. The slider is passed for its colours and its enabled state.
    juce::Image draw (juce::Slider& s, float proportion, juce::Rectangle<int> area = { 0, 0, 100, 100 })
    {
        // A software image keeps the pixels in ordinary memory. It starts out cleared, so an alpha
        // of 0 later means that nothing was drawn there.
        juce::Image image (juce::Image::ARGB, area.getRight() + 10, area.getBottom() + 10, true, juce::SoftwareImageType());
        juce::Graphics g (image);
        lookAndFeel.drawRotarySlider (g, area.getX(), area.getY(), area.getWidth(), area.getHeight(), proportion,
                                      startAngle, endAngle, s);
        return image;
    }

    // Linear along the sweep: 0.5 gives 1.2 pi + 0.5 * 1.6 pi = 2 pi, the same point as angle 0.
    static float angleAt (float proportion) { return startAngle + proportion * (endAngle - startAngle); }

    // The arcs' circle and the dot's, for the 100 x 100 area at the origin.
    static juce::Point<float> onArc (float angle) { return pointOnCircle ({ 50.0f, 50.0f }, 34.0f, angle); }
    // 34 is 0.34 of the 100-pixel side, and the dot's circle is 0.72 of that, about 24.5 pixels
    // from the centre. The dot therefore lies well inside the arcs and can be sampled apart from
    // them.
    static juce::Point<float> dotCentre (float angle) { return pointOnCircle ({ 50.0f, 50.0f }, 34.0f * 0.72f, angle); }

    const zshared::Palette palette = distinctPalette();
    // Member order matters: the palette must exist before the look and feel is built from it, and
    // the slider, declared last, is destroyed first, while the look and feel it points to is still
    // alive.
    zshared::ZLookAndFeel lookAndFeel { palette };
    juce::Slider slider;
};

TEST_F (RotaryDrawing, ValueArcAndDotRunFromStartToEnd)
{
    // A tenth of the sweep in from each end, so the samples keep clear of the arcs' tips.
    const auto nearStart = angleAt (0.1f), nearEnd = angleAt (0.9f);

    const auto atZero = draw (0.0f);
    EXPECT_TRUE (sameRgb (strongestPixelNear (atZero, onArc (nearStart)), palette.track)) << "no value arc at 0";
    EXPECT_TRUE (sameRgb (strongestPixelNear (atZero, onArc (nearEnd)), palette.track));
    EXPECT_EQ (strongestPixelNear (atZero, dotCentre (startAngle), 0), palette.accent);
    EXPECT_EQ (strongestPixelNear (atZero, dotCentre (endAngle), 1).getAlpha(), 0);

    const auto atOne = draw (1.0f);
    EXPECT_TRUE (sameRgb (strongestPixelNear (atOne, onArc (nearStart)), palette.accent));
    EXPECT_TRUE (sameRgb (strongestPixelNear (atOne, onArc (nearEnd)), palette.accent)) << "value arc covers the track";
    EXPECT_EQ (strongestPixelNear (atOne, dotCentre (endAngle), 0), palette.accent);
    EXPECT_EQ (strongestPixelNear (atOne, dotCentre (startAngle), 1).getAlpha(), 0);

    // Nothing but the arcs and the dot: the centre and the corners stay empty.
    for (const auto& image : { atZero, atOne })
        for (const auto point : { juce::Point<int> { 50, 50 }, { 2, 2 }, { 97, 97 } })
            EXPECT_EQ (image.getPixelAt (point.x, point.y).getAlpha(), 0) << point.toString();
}

TEST_F (RotaryDrawing, HalfWaySplitsTheCircleAtTwelveOClock)
{
    const auto image = draw (0.5f);
    // The value ends at 2 pi, so the dot is at the top. The arc samples lie 0.4 radians to either
    // side, at proportions of about 0.42 and 0.58: the first is on the value arc, the second on
    // bare track.
    EXPECT_EQ (strongestPixelNear (image, dotCentre (0.0f), 0), palette.accent);
    EXPECT_TRUE (sameRgb (strongestPixelNear (image, onArc (-0.4f)), palette.accent));
    EXPECT_TRUE (sameRgb (strongestPixelNear (image, onArc (0.4f)), palette.track));
}

class RotaryArea : public RotaryDrawing, public testing::WithParamInterface<juce::Rectangle<int>> {};

// A rotary area that is not square keeps the arcs centred, sized by its shorter side.
TEST_P (RotaryArea, ArcsAreCentredWithTheShorterSide)
{
    const auto area = GetParam();
    const auto centre = area.toFloat().getCentre();
    // For the 60 x 140 area at (30, 5) the centre is (60, 75) and the radius 60 * 0.34 = 20.4.
    // Sizing by the longer side would give 47.6, and the samples below would miss the arcs.
    const auto radius = (float) juce::jmin (area.getWidth(), area.getHeight()) * 0.34f;
    const auto image = draw (0.5f, area);

    // The arcs reach about 2.51 radians to either side of the top, so all five angles fall on
    // them: the negative ones on the value arc, the positive ones on the track.
    for (const auto angle : { -2.0f, -1.0f, 0.0f, 1.0f, 2.0f })
        EXPECT_EQ (strongestPixelNear (image, pointOnCircle (centre, radius, angle)).getAlpha(), 255) << angle;

    EXPECT_EQ (strongestPixelNear (image, pointOnCircle (centre, radius * 0.72f, 0.0f), 0), palette.accent);

    // Just outside and just inside the stroke, nothing.
    EXPECT_EQ (image.getPixelAt ((int) centre.x, (int) (centre.y - radius - 4.0f)).getAlpha(), 0);
    EXPECT_EQ (image.getPixelAt ((int) (centre.x + radius + 4.0f), (int) centre.y).getAlpha(), 0);
    // Nine o'clock, four pixels inside the circle, is away from the dot, which stands at twelve
    // for a proportion of 0.5.
    EXPECT_EQ (image.getPixelAt ((int) (centre.x - radius + 4.0f), (int) centre.y).getAlpha(), 0);
}

INSTANTIATE_TEST_SUITE_P (Areas, RotaryArea,
                          testing::Values (juce::Rectangle<int> { 0, 0, 100, 100 }, juce::Rectangle<int> { 10, 20, 200, 100 },
                                           juce::Rectangle<int> { 30, 5, 60, 140 }, juce::Rectangle<int> { 0, 0, 108, 108 }));

// The enabled state alone decides the opacity, whatever alpha the slider's own colours carry.
struct OpacityCase
{
    bool enabled;
    float colourAlpha;
    int expectedAlpha;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// OpacityCase. Without it a failing case would be printed as raw bytes.
void PrintTo (const OpacityCase& c, std::ostream* os)
{
    *os << (c.enabled ? "enabled" : "disabled") << ", colour alpha " << c.colourAlpha;
}

class RotaryOpacity : public RotaryDrawing, public testing::WithParamInterface<OpacityCase> {};

TEST_P (RotaryOpacity, ReplacesTheColoursAlpha)
{
    const auto c = GetParam();
    const auto fill = juce::Colour (0xff2080c0).withAlpha (c.colourAlpha);
    const auto outline = juce::Colour (0xffc08020).withAlpha (c.colourAlpha);
    // Set on the slider itself, these take precedence over the look and feel's colours, so the
    // drawing meets colours that carry an alpha of their own.
    slider.setColour (juce::Slider::rotarySliderFillColourId, fill);
    slider.setColour (juce::Slider::rotarySliderOutlineColourId, outline);
    slider.setEnabled (c.enabled);

    const auto image = draw (0.5f);
    // With the value at 0.5, the point at 0.8 has only the track under it, while the one at 0.2
    // has the value arc over the track.
    const auto track = strongestPixelNear (image, onArc (angleAt (0.8f)));
    const auto value = strongestPixelNear (image, onArc (angleAt (0.2f)));
    const auto dot = strongestPixelNear (image, dotCentre (0.0f), 0);

    EXPECT_NEAR (track.getAlpha(), c.expectedAlpha, 1);
    EXPECT_NEAR (dot.getAlpha(), c.expectedAlpha, 1);
    // Only the colour is compared here, since the drawn alpha is meant to differ from the one the
    // slider's colour was given.
    EXPECT_TRUE (sameRgb (track, outline));
    EXPECT_TRUE (sameRgb (dot, fill));

    // The value arc lies over the track arc, so there the two composite.
    const auto expectedValue = outline.withAlpha ((float) c.expectedAlpha / 255.0f)
                                   .overlaidWith (fill.withAlpha ((float) c.expectedAlpha / 255.0f));
    // For a disabled slider each layer is 89 / 255, about 0.35, so the two together cover 1 - 0.65
    // * 0.65, about 0.58, or 147 of 255. The wider tolerance allows for rounding in both layers.
    EXPECT_NEAR (value.getAlpha(), expectedValue.getAlpha(), 2);
    EXPECT_TRUE (sameRgb (value, expectedValue));
}

// 89 is expected whether the colour's alpha is 1.0, 0.8 or 0.1, and 255 even for an enabled slider
// at 0.1, so an alpha that was multiplied in rather than replaced would show.
INSTANTIATE_TEST_SUITE_P (States, RotaryOpacity,
                          testing::Values (OpacityCase { false, 1.0f, 89 }, OpacityCase { false, 0.8f, 89 },
                                           OpacityCase { false, 0.1f, 89 }, OpacityCase { true, 0.1f, 255 },
                                           OpacityCase { true, 0.5f, 255 }));

TEST_F (RotaryDrawing, DisabledParentFadesTheDial)
{
    juce::Component parent;
    // The slider's own flag stays enabled; isEnabled also asks the parents. The parent does not
    // own the slider and is destroyed before it, which detaches it.
    parent.addChildComponent (slider);
    parent.setEnabled (false);

    const auto image = draw (0.5f);
    EXPECT_NEAR (strongestPixelNear (image, dotCentre (0.0f), 0).getAlpha(), 89, 1);
}

TEST_F (RotaryDrawing, ColoursSetOnOneSliderStayWithIt)
{
    juce::Slider other;
    other.setLookAndFeel (&lookAndFeel);
    slider.setColour (juce::Slider::rotarySliderFillColourId, juce::Colours::red);
    slider.setColour (juce::Slider::rotarySliderOutlineColourId, juce::Colours::blue);

    const auto own = draw (slider, 0.5f);
    EXPECT_EQ (strongestPixelNear (own, onArc (angleAt (0.2f))), juce::Colours::red);
    EXPECT_EQ (strongestPixelNear (own, onArc (angleAt (0.8f))), juce::Colours::blue);

    // Drawn after the first slider with the same look and feel, so a colour that leaked from one
    // to the other would appear here.
    const auto plain = draw (other, 0.5f);
    EXPECT_EQ (strongestPixelNear (plain, onArc (angleAt (0.2f))), palette.accent);
    EXPECT_EQ (strongestPixelNear (plain, onArc (angleAt (0.8f))), palette.track);
    EXPECT_EQ (lookAndFeel.findColour (juce::Slider::rotarySliderFillColourId), palette.accent);
}
} // namespace
