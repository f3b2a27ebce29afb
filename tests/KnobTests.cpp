/*
 * Exercises a single knob against a real processor, from layout and drawing to mouse gestures and
 * help texts. The Knob fixture sets up a threshold knob at its default of -6; tests then change
 * the parameter and look at the knob, or work the knob through Pointer and read the parameter.
 * Suites that need another parameter or tooltip build a knob of their own in the same way. A knob
 * must be sized and made visible before Pointer can hit it.
 */
#include "GuiTestHelpers.h"

#include "processor/CorvaneAudioProcessor.h"
#include "zshared/ZKnob.h"
#include "zshared/ZLookAndFeel.h"

#include <gtest/gtest.h>

namespace
{
using guitest::childAt;
using guitest::Pointer;

// One knob on a real processor's parameters, at the editor's knob size.
class Knob : public testing::Test
{
protected:
    explicit Knob (const juce::String& parameterID = "threshold", const juce::String& tooltip = {})
        : knob (processor.apvts, parameterID, "Umbral", lookAndFeel, tooltip)
    {
        // A new component is invisible and has no size, and Pointer would find nothing in it.
        knob.setBounds (0, 0, 108, 142);
        knob.setVisible (true);
    }

    juce::Slider& slider() { return childAt<juce::Slider> (knob, 0); }
    juce::Label& caption() { return childAt<juce::Label> (knob, 1); }

    juce::Label& valueBox()
    {
        // The slider creates this label itself, so it is searched for by type instead of relying
        // on a child position.
        for (auto* child : slider().getChildren())
            if (auto* label = dynamic_cast<juce::Label*> (child))
                return *label;

        throw std::logic_error ("the slider has no value box");
    }

    float raw (const char* id) { return processor.apvts.getRawParameterValue (id)->load(); }

    void set (const char* id, float value)
    {
        auto* parameter = processor.apvts.getParameter (id);
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
    }

    // The knob is constructed with the processor's parameters and the look and feel, so it comes
    // last: both exist before it and outlive it.
    CorvaneAudioProcessor processor;
    zshared::ZLookAndFeel lookAndFeel { guitest::distinctPalette() };
    zshared::ZKnob knob;
};

struct LayoutCase
{
    int height, captionHeight;
};

void PrintTo (const LayoutCase& c, std::ostream* os) { *os << "height " << c.height; }

class KnobLayout : public Knob, public testing::WithParamInterface<LayoutCase> {};

// The caption is a seventh of the height, held between 14 and 18, and never taller than the knob.
TEST_P (KnobLayout, CaptionAtTheBottomAndTheDialAbove)
{
    const auto c = GetParam();
    knob.setSize (108, c.height);

    EXPECT_EQ (caption().getBounds(), juce::Rectangle<int> (0, c.height - c.captionHeight, 108, c.captionHeight));
    EXPECT_EQ (slider().getBounds(), juce::Rectangle<int> (0, 0, 108, c.height - c.captionHeight));
}

// A seventh of 10 is far below 14, but the knob's height caps the caption at 10 and leaves the
// dial none. 70 gives 10, raised to 14; 112 gives 16, used as it is; 140 gives 20 and 142 a little
// more, both cut to 18.
INSTANTIATE_TEST_SUITE_P (Heights, KnobLayout,
                          testing::Values (LayoutCase { 10, 10 }, LayoutCase { 70, 14 }, LayoutCase { 112, 16 },
                                           LayoutCase { 140, 18 }, LayoutCase { 142, 18 }),
                          [] (const auto& testInfo) { return "height" + std::to_string (testInfo.param.height); });

TEST_F (Knob, AtTheEditorsSizeTheDialIsASquareAboveTheValueBox)
{
    // The slider is 124 high, so a 16-high box at its bottom starts at 108, and the 84-wide box is
    // centred: (108 - 84) / 2 is 12.
    EXPECT_EQ (valueBox().getBounds(), juce::Rectangle<int> (12, 108, 84, 16));
    EXPECT_EQ (valueBox().getText(), "-6.00 dB");

    // Threshold -6 in -30..0 sits at 0.8 of the travel; the dial is drawn in the 108 x 108 square.
    const auto image = guitest::render (knob);
    const juce::Point<float> centre { 54.0f, 54.0f };
    // The travel starts at 1.2 pi and spans 1.6 pi, so 0.8 of it ends at 2.48 pi: one full turn
    // plus 0.48 pi, just short of three o'clock.
    const auto angle = juce::MathConstants<float>::pi * (1.2f + 0.8f * 1.6f);
    const auto palette = guitest::distinctPalette();

    // The first point lies on the pointer and is read without any search around it. The other two
    // lie on the ring: twelve o'clock (2 pi) is within the part already travelled, so it has the
    // accent colour, while 0.3 radians past the value is still bare track, as the travel runs on
    // to 2.8 pi.
    EXPECT_EQ (guitest::strongestPixelNear (image, guitest::pointOnCircle (centre, 26.44f, angle), 0), palette.accent);
    EXPECT_EQ (guitest::strongestPixelNear (image, guitest::pointOnCircle (centre, 36.72f, 0.0f)), palette.accent);
    EXPECT_EQ (guitest::strongestPixelNear (image, guitest::pointOnCircle (centre, 36.72f, angle + 0.3f)), palette.track);
}

TEST_F (Knob, ShowsTheParameterAndFollowsIt)
{
    EXPECT_DOUBLE_EQ (slider().getMinimum(), -30.0);
    EXPECT_DOUBLE_EQ (slider().getMaximum(), 0.0);
    EXPECT_EQ (caption().getText(), "Umbral");

    set ("threshold", -20.0f);
    EXPECT_FLOAT_EQ ((float) slider().getValue(), -20.0f);
    EXPECT_EQ (valueBox().getText(), "-20.00 dB");
}

TEST_F (Knob, AnUpwardDragRaisesTheValue)
{
    Pointer pointer (knob);
    ASSERT_EQ (pointer.componentAt ({ 54, 54 }), &slider());

    pointer.drag ({ 54, 54 }, { 54, 14 });
    // Asks for more than 1 dB of movement, so that a mere rounding step does not count as a drag.
    EXPECT_GT (raw ("threshold"), -6.0f + 1.0f);

    const auto raised = raw ("threshold");
    pointer.drag ({ 54, 54 }, { 54, 94 });
    EXPECT_LT (raw ("threshold"), raised - 1.0f);
}

struct DefaultCase
{
    const char* id;
    float moveTo, defaultValue;
};

void PrintTo (const DefaultCase& c, std::ostream* os) { *os << c.id << " from " << c.moveTo; }

class KnobDoubleClick : public testing::TestWithParam<DefaultCase> {};

TEST_P (KnobDoubleClick, ReturnsToTheDefault)
{
    const auto c = GetParam();
    CorvaneAudioProcessor processor;
    zshared::ZLookAndFeel lookAndFeel (guitest::distinctPalette());
    zshared::ZKnob knob (processor.apvts, c.id, "caption", lookAndFeel, {});
    knob.setBounds (0, 0, 108, 142);
    knob.setVisible (true);

    auto* parameter = processor.apvts.getParameter (c.id);
    parameter->setValueNotifyingHost (parameter->convertTo0to1 (c.moveTo));
    // Makes sure the value has left its default; otherwise a knob that ignored the double-click
    // would pass as well.
    ASSERT_FLOAT_EQ (processor.apvts.getRawParameterValue (c.id)->load(), c.moveTo);

    Pointer (knob).doubleClick ({ 54, 54 });
    EXPECT_FLOAT_EQ (processor.apvts.getRawParameterValue (c.id)->load(), c.defaultValue);
}

INSTANTIATE_TEST_SUITE_P (Parameters, KnobDoubleClick,
                          testing::Values (DefaultCase { "threshold", -20.0f, -6.0f }, DefaultCase { "release", 500.0f, 100.0f },
                                           DefaultCase { "makeup", 12.0f, 0.0f }, DefaultCase { "mix", 25.0f, 100.0f }),
                          [] (const auto& testInfo) { return std::string (testInfo.param.id); });

TEST_F (Knob, ValueBoxCannotBeTypedInto)
{
    EXPECT_FALSE (slider().isTextBoxEditable());

    auto& box = valueBox();
    EXPECT_FALSE (box.isEditableOnSingleClick());
    EXPECT_FALSE (box.isEditableOnDoubleClick());

    Pointer pointer (knob);
    // The box's bounds are relative to the slider, so the slider's position is added to get a
    // point in the knob: (54, 116).
    const auto boxCentre = box.getBounds().getCentre() + slider().getPosition();
    pointer.doubleClick (boxCentre);
    EXPECT_EQ (box.getCurrentTextEditor(), nullptr);
}

TEST_F (Knob, ClicksOnTheCaptionDoNothing)
{
    Pointer pointer (knob);
    const juce::Point<int> onCaption { 54, 133 };
    ASSERT_TRUE (caption().getBounds().contains (onCaption));

    // The caption lets the mouse through, so the hit falls on the knob behind it and not on the
    // slider.
    EXPECT_EQ (pointer.componentAt (onCaption), &knob);

    // Away from the default of -6, so a double-click that reached the dial after all would reset
    // the value and be noticed.
    set ("threshold", -20.0f);
    pointer.doubleClick (onCaption);
    // Ends at (54, 73), over the dial: a gesture begun on the caption must not move the slider
    // there either.
    pointer.drag (onCaption, onCaption - juce::Point<int> (0, 60));
    EXPECT_FLOAT_EQ (raw ("threshold"), -20.0f);
    EXPECT_EQ (caption().getCurrentTextEditor(), nullptr);
}

struct TooltipCase
{
    const char* tooltip;
    const char* expected;
};

void PrintTo (const TooltipCase& c, std::ostream* os) { *os << "tooltip \"" << c.tooltip << "\""; }

class KnobTooltip : public testing::TestWithParam<TooltipCase> {};

// Assistive technology reads the help text; an empty tooltip falls back to the caption.
TEST_P (KnobTooltip, FallsBackToTheCaption)
{
    CorvaneAudioProcessor processor;
    zshared::ZLookAndFeel lookAndFeel (guitest::distinctPalette());
    zshared::ZKnob knob (processor.apvts, "mix", "Mix", lookAndFeel, GetParam().tooltip);
    auto& slider = childAt<juce::Slider> (knob, 0);

    EXPECT_EQ (slider.getTooltip(), GetParam().expected);
    EXPECT_EQ (slider.getHelpText(), GetParam().expected);
    EXPECT_EQ (slider.getName(), "Mix mix");
}

INSTANTIATE_TEST_SUITE_P (Texts, KnobTooltip,
                          testing::Values (TooltipCase { "", "Mix" }, TooltipCase { "Dry/wet blend", "Dry/wet blend" }));

TEST (KnobUnknownParameter, LeavesTheSliderUnbound)
{
    CorvaneAudioProcessor processor;
    zshared::ZLookAndFeel lookAndFeel (guitest::distinctPalette());
    zshared::ZKnob knob (processor.apvts, "no-such-parameter", "Nada", lookAndFeel, {});
    knob.setBounds (0, 0, 108, 142);
    knob.setVisible (true);
    auto& slider = childAt<juce::Slider> (knob, 0);

    // Comparing the whole saved state means the test need not know which parameter a wrong binding
    // would touch.
    juce::MemoryBlock before;
    processor.getStateInformation (before);

    // 0 to 10 is the range a juce::Slider has from the start, so no parameter has put its own in
    // place.
    EXPECT_DOUBLE_EQ (slider.getMinimum(), 0.0);
    EXPECT_DOUBLE_EQ (slider.getMaximum(), 10.0);

    Pointer (knob).drag ({ 54, 54 }, { 54, 14 });
    // The slider still moves by itself, which shows that the drag landed and that the unchanged
    // state below means something.
    EXPECT_GT (slider.getValue(), 0.0);

    juce::MemoryBlock after;
    processor.getStateInformation (after);
    EXPECT_EQ (before, after);
}
} // namespace
