/*
 * Opens the plug-in's editor on a real processor, with no window, and checks what it lays out,
 * paints and shows. The fixture builds the processor, then the editor on it, then EditorChildren,
 * which turns child positions into typed references. Tests push a value in at one end, through a
 * parameter, a control or the processor's meter fields, and read it back at the other. Control
 * bindings are expected to answer within the call, while meter levels need tickUntil to fire the
 * editor's timer. The lifetime tests do without the fixture: they let the processor create its
 * active editor and must pass it to closeEditor before the processor goes.
 */
#include "GuiTestHelpers.h"

#include "editor/CorvaneAudioEditor.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace
{
using guitest::childAt;
using Meter = CorvaneAudioEditor::Meter;

// The editor's children, found by the order in which it adds them.
struct EditorChildren
{
    // childAt throws when a position holds no child or one of another type, so most changes of
    // order fail right here. Two swapped knobs or meters share a type and get through; the bounds
    // and caption tests are what tell them apart.
    explicit EditorChildren (juce::Component& editor)
        : title (childAt<juce::Label> (editor, 0)),
          subtitle (childAt<juce::Label> (editor, 1)),
          thresholdKnob (childAt<zshared::ZKnob> (editor, 2)),
          releaseKnob (childAt<zshared::ZKnob> (editor, 3)),
          makeupKnob (childAt<zshared::ZKnob> (editor, 4)),
          mixKnob (childAt<zshared::ZKnob> (editor, 5)),
          linkButton (childAt<juce::ToggleButton> (editor, 6)),
          reductionMeter (childAt<Meter> (editor, 7)),
          outputMeter (childAt<Meter> (editor, 8))
    {
    }

    // A knob's own children are read by position too: the slider is child 0 and the caption label
    // child 1.
    static juce::Slider& sliderOf (zshared::ZKnob& knob) { return childAt<juce::Slider> (knob, 0); }
    static juce::String captionOf (zshared::ZKnob& knob) { return childAt<juce::Label> (knob, 1).getText(); }

    // These refer into one editor and dangle once it is destroyed, so a new editor needs a new
    // EditorChildren.
    juce::Label& title;
    juce::Label& subtitle;
    zshared::ZKnob& thresholdKnob;
    zshared::ZKnob& releaseKnob;
    zshared::ZKnob& makeupKnob;
    zshared::ZKnob& mixKnob;
    juce::ToggleButton& linkButton;
    Meter& reductionMeter;
    Meter& outputMeter;
};

// Lets the editor's timer come due and fires it as the message loop would, until `done` holds.
bool tickUntil (const std::function<bool()>& done)
{
    // Gives up after five seconds and returns false, so a timer that never fires fails the
    // caller's ASSERT_TRUE instead of hanging the run.
    for (auto deadline = juce::Time::getMillisecondCounter() + 5000; juce::Time::getMillisecondCounter() < deadline;)
    {
        // Only timers whose interval has run out are fired by the next call, so time has to pass
        // between two attempts.
        juce::Thread::sleep (5);
        juce::Timer::callPendingTimersSynchronously();

        if (done())
            return true;
    }

    return false;
}

// Takes the value in the parameter's own units and normalises it, because setValueNotifyingHost
// expects 0 to 1. The id must exist: getParameter returns null for an unknown one, and the result
// is used unchecked.
void setParameter (CorvaneAudioProcessor& processor, const char* id, float value)
{
    auto* parameter = processor.apvts.getParameter (id);
    parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
}

// As a host does it: the processor forgets the editor before the editor goes.
void closeEditor (juce::AudioProcessor& processor, std::unique_ptr<juce::AudioProcessorEditor>& editor)
{
    // Needs the pointer while it is still valid; it also clears the processor's active editor,
    // which the lifetime tests check afterwards.
    processor.editorBeingDeleted (editor.get());
    editor.reset();
}

// Reads the parameter in real units, such as -20 for a threshold in dB, not in the normalised 0 to
// 1 form.
float raw (CorvaneAudioProcessor& processor, const char* id)
{
    return processor.apvts.getRawParameterValue (id)->load();
}

class Editor : public testing::Test
{
protected:
    Editor() : editor (std::make_unique<CorvaneAudioEditor> (processor)), children (*editor) {}

    // The order of these three matters: the editor is constructed on the processor, and the
    // children are looked up in the editor. Destruction runs backwards, so the editor goes before
    // the processor it uses.
    CorvaneAudioProcessor processor;
    std::unique_ptr<CorvaneAudioEditor> editor;
    EditorChildren children;
};

TEST_F (Editor, OpensAtItsFixedSize)
{
    EXPECT_EQ (editor->getWidth(), 620);
    EXPECT_EQ (editor->getHeight(), 300);
    EXPECT_FALSE (editor->isResizable());
    // Matches positions 0 to 8 in EditorChildren. A tenth child added at the end would leave those
    // lookups working and show up only here.
    EXPECT_EQ (editor->getNumChildComponents(), 9);
}

TEST_F (Editor, LaysOutEveryChild)
{
    // The four knobs stand side by side, each 108 wide: 94, 202, 310 and 418, ending at 526. That
    // leaves 10 pixels to the output meter at 536, the same gap as between the reduction meter's
    // right edge at 84 and the first knob.
    const std::pair<juce::Component*, juce::Rectangle<int>> expected[] = {
        { &children.title, { 28, 22, 240, 30 } },
        { &children.subtitle, { 28, 52, 240, 18 } },
        { &children.linkButton, { 466, 40, 122, 22 } },
        { &children.reductionMeter, { 28, 80, 56, 198 } },
        { &children.outputMeter, { 536, 80, 56, 198 } },
        { &children.thresholdKnob, { 94, 84, 108, 142 } },
        { &children.releaseKnob, { 202, 84, 108, 142 } },
        { &children.makeupKnob, { 310, 84, 108, 142 } },
        { &children.mixKnob, { 418, 84, 108, 142 } },
    };

    for (const auto& [component, bounds] : expected)
    {
        EXPECT_EQ (component->getBounds(), bounds) << component->getBounds().toString();
        EXPECT_TRUE (component->isVisible());
    }

    // Each knob's dial comes out square: 142 leaves 18 for the caption and 16 for the value box.
    EXPECT_EQ (EditorChildren::sliderOf (children.mixKnob).getBounds(), juce::Rectangle<int> (0, 0, 108, 124));
}

TEST_F (Editor, ShowsItsTextsInSpanish)
{
    EXPECT_EQ (children.title.getText(), "Corvane");
    EXPECT_EQ (children.subtitle.getText(), "limitador tarvo  -  brickwall");
    EXPECT_EQ (children.linkButton.getButtonText(), "VINCULO L-R");
    EXPECT_EQ (EditorChildren::captionOf (children.thresholdKnob), "Umbral");
    EXPECT_EQ (EditorChildren::captionOf (children.releaseKnob), "Release");
    EXPECT_EQ (EditorChildren::captionOf (children.makeupKnob), "Ganancia");
    EXPECT_EQ (EditorChildren::captionOf (children.mixKnob), "Mix");
}

TEST_F (Editor, KnobsAreBoundToTheirParameters)
{
    const std::pair<zshared::ZKnob*, const char*> knobs[] = {
        { &children.thresholdKnob, "threshold" },
        { &children.releaseKnob, "release" },
        { &children.makeupKnob, "makeup" },
        { &children.mixKnob, "mix" },
    };

    for (const auto& [knob, id] : knobs)
    {
        auto& slider = EditorChildren::sliderOf (*knob);
        // A quarter of the way up the slider's own range: for the threshold, -30 to 0 gives -22.5,
        // well away from its default of -6. The synchronous notification makes the binding write
        // the parameter before setValue returns, and the tolerance of 0.5 leaves room for rounding
        // to the parameter's steps.
        const auto target = (float) (slider.getMinimum() + 0.25 * (slider.getMaximum() - slider.getMinimum()));
        slider.setValue (target, juce::sendNotificationSync);
        EXPECT_NEAR (raw (processor, id), target, 0.5f) << id;
    }
}

TEST_F (Editor, PaintsPanelAccentBarAndDivider)
{
    const auto image = guitest::render (*editor);
    const auto at = [&image] (int x, int y) { return image.getPixelAt (x, y); };
    const juce::Colour background (0xfff2ebd9), panel (0xfffbf6e9), outline (0xffdcd0b8), accent (0xff1a1a1a);

    EXPECT_EQ (at (3, 3), background);
    EXPECT_EQ (at (610, 295), background);
    EXPECT_EQ (at (15, 11), background) << "the panel's corner is rounded";
    EXPECT_EQ (at (20, 150), panel);
    EXPECT_EQ (at (300, 260), panel);
    // Row 10 is the panel's antialiased edge, so the outline colour covers it only by half: midway
    // between (251, 246, 233) and (220, 208, 184) is about (235, 227, 208). The tolerance of 4
    // absorbs rounding in the blend.
    EXPECT_TRUE (guitest::sameRgb (at (300, 10), panel.interpolatedWith (outline, 0.5f), 4)) << "half the panel's outline";

    // The accent bar shows where the gain-reduction meter's track does not cover it.
    EXPECT_EQ (at (32, 87), accent);
    // x 90 lies in the gap between the reduction meter, which ends at 84, and the first knob at
    // 94. x 32 is inside the meter's bounds, so the bar must show through there.
    EXPECT_EQ (at (90, 87), accent);
    EXPECT_EQ (at (32, 90), panel);

    // The divider is two rows high, 86 and 87, and has ended before x 485. Both columns lie within
    // knob bounds (release and mix), so these checks also need the knobs to leave that area
    // unpainted.
    EXPECT_EQ (at (300, 86), outline);
    EXPECT_EQ (at (300, 87), outline);
    EXPECT_EQ (at (300, 85), panel);
    EXPECT_EQ (at (300, 88), panel);
    EXPECT_EQ (at (485, 87), panel);
}

TEST_F (Editor, LinkButtonAndParameterFollowEachOther)
{
    auto& button = children.linkButton;
    EXPECT_TRUE (button.getToggleState()) << "link is on by default";

    // What a click does: toggle, then tell the listeners.
    button.setToggleState (false, juce::sendNotificationSync);
    EXPECT_EQ (raw (processor, "link"), 0.0f);
    button.setToggleState (true, juce::sendNotificationSync);
    EXPECT_EQ (raw (processor, "link"), 1.0f);

    // Now the other direction. The button is read straight after the change with no message loop
    // run in between, so the update has to happen within the call.
    setParameter (processor, "link", 0.0f);
    EXPECT_FALSE (button.getToggleState());
    setParameter (processor, "link", 1.0f);
    EXPECT_TRUE (button.getToggleState());
}

TEST_F (Editor, ControlsFollowARestoredState)
{
    CorvaneAudioProcessor saved;
    // Every value here differs from its default (link on, -6, 100, 0 and 100), so a control that
    // ignored the restored state would be noticed.
    setParameter (saved, "link", 0.0f);
    setParameter (saved, "threshold", -20.0f);
    setParameter (saved, "release", 250.0f);
    setParameter (saved, "makeup", 6.0f);
    setParameter (saved, "mix", 40.0f);

    // The tree takes parameter changes up later; copyState flushes them first.
    juce::MemoryBlock blob;
    juce::AudioProcessor::copyXmlToBinary (*saved.apvts.copyState().createXml(), blob);

    // The editor is already open at this point, so its existing bindings have to carry the new
    // values to the controls.
    processor.setStateInformation (blob.getData(), (int) blob.getSize());

    EXPECT_FALSE (children.linkButton.getToggleState());
    EXPECT_NEAR (EditorChildren::sliderOf (children.thresholdKnob).getValue(), -20.0, 1.0e-4);
    EXPECT_NEAR (EditorChildren::sliderOf (children.releaseKnob).getValue(), 250.0, 1.0e-3);
    EXPECT_NEAR (EditorChildren::sliderOf (children.makeupKnob).getValue(), 6.0, 1.0e-4);
    EXPECT_NEAR (EditorChildren::sliderOf (children.mixKnob).getValue(), 40.0, 1.0e-4);
}

TEST_F (Editor, ATimerTickCopiesBothMeterValuesAsTheyAre)
{
    processor.gainReductionMeter = 0.7f;
    processor.outputMeter = 0.4f;

    // Waits for any level other than zero, not for 0.7 itself: a smoothed or scaled value would
    // end the wait and then fail the exact comparisons below.
    ASSERT_TRUE (tickUntil ([this] { return ! juce::exactlyEqual (children.reductionMeter.getLevel(), 0.0f); }));
    EXPECT_EQ (children.reductionMeter.getLevel(), 0.7f);
    EXPECT_EQ (children.outputMeter.getLevel(), 0.4f) << "both are copied in the same tick";

    // No decay or peak hold: a lower value shows as soon as it is published.
    processor.gainReductionMeter = 0.1f;
    processor.outputMeter = 0.0f;
    ASSERT_TRUE (tickUntil ([this] { return juce::exactlyEqual (children.reductionMeter.getLevel(), 0.1f); }));
    EXPECT_EQ (children.outputMeter.getLevel(), 0.0f);
}

// Records what a component is asked to repaint, without any window.
class RepaintRecorder : public juce::CachedComponentImage
{
public:
    explicit RepaintRecorder (std::vector<juce::Rectangle<int>>& areasToFill) : areas (areasToFill) {}

    void paint (juce::Graphics&) override {}
    // This call carries no rectangle, so the editor's full size is recorded in its place; a
    // repaint of the whole editor then cannot match the expected meter bounds.
    bool invalidateAll() override { areas.push_back ({ 0, 0, 620, 300 }); return true; }
    // A child's repaint request climbs to its parent and is converted to the parent's coordinates
    // on the way, so a fully repainted meter arrives here as its bounds within the editor.
    bool invalidate (const juce::Rectangle<int>& area) override { areas.push_back (area); return true; }
    void releaseResources() override {}

private:
    std::vector<juce::Rectangle<int>>& areas;
};

TEST_F (Editor, ATimerTickRepaintsOnlyTheMeters)
{
    std::vector<juce::Rectangle<int>> repainted;
    // JUCE drops repaint requests for an invisible component, so without this the recorder would
    // see nothing.
    editor->setVisible (true);
    // The editor takes ownership of the recorder. Installing it triggers a repaint of its own,
    // which is why the list is cleared next.
    editor->setCachedComponentImage (new RepaintRecorder (repainted));
    repainted.clear();

    processor.gainReductionMeter = 0.5f;
    ASSERT_TRUE (tickUntil ([this] { return ! juce::exactlyEqual (children.reductionMeter.getLevel(), 0.0f); }));

    // The value did not change for the output meter, and it is repainted all the same.
    const std::vector<juce::Rectangle<int>> expected { children.reductionMeter.getBounds(), children.outputMeter.getBounds() };
    // Order and count matter too: one request per meter, reduction first. Just one tick has
    // changed the level when the wait ends, so no second pair can have been recorded.
    EXPECT_EQ (repainted, expected);
}

TEST_F (Editor, ANewEditorShowsEmptyMetersUntilItsFirstTick)
{
    processor.gainReductionMeter = 0.6f;
    processor.outputMeter = 1.0f;
    setParameter (processor, "threshold", -12.0f);
    // From here on the fixture's `children` refer to a destroyed editor, so the test uses `fresh`
    // instead. closeEditor is not needed, because an editor built directly was never made the
    // processor's active one.
    editor.reset();

    editor = std::make_unique<CorvaneAudioEditor> (processor);
    EditorChildren fresh (*editor);
    EXPECT_EQ (fresh.reductionMeter.getLevel(), 0.0f);
    EXPECT_EQ (fresh.outputMeter.getLevel(), 0.0f);
    EXPECT_FLOAT_EQ ((float) EditorChildren::sliderOf (fresh.thresholdKnob).getValue(), -12.0f) << "knobs show the values at once";

    // Half way up each meter's track.
    const juce::Colour panel (0xfffbf6e9), accent (0xff1a1a1a);
    // The points are (56, 170) and (564, 170). A level of 0.6 is more than half, so the reduction
    // meter's fill reaches the middle whichever end it grows from; the output meter at 1.0 is
    // full.
    const auto middleOfReduction = juce::Point<int> { 28 + 28, 80 + 90 };
    const auto middleOfOutput = juce::Point<int> { 536 + 28, 80 + 90 };

    auto image = guitest::render (*editor);
    EXPECT_EQ (image.getPixelAt (middleOfReduction.x, middleOfReduction.y), panel);
    EXPECT_EQ (image.getPixelAt (middleOfOutput.x, middleOfOutput.y), panel);

    ASSERT_TRUE (tickUntil ([&fresh] { return ! juce::exactlyEqual (fresh.reductionMeter.getLevel(), 0.0f); }));
    image = guitest::render (*editor);
    EXPECT_EQ (image.getPixelAt (middleOfReduction.x, middleOfReduction.y), accent);
    EXPECT_NE (image.getPixelAt (middleOfOutput.x, middleOfOutput.y), panel);
}

//==============================================================================
TEST (EditorLifetime, TwoHundredEditorsOnOneProcessor)
{
    CorvaneAudioProcessor processor;

    for (int i = 0; i < 200; ++i)
    {
        // The caller owns the returned editor, while the processor keeps only a note of it as the
        // active one.
        std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditorAndMakeActive());
        ASSERT_NE (dynamic_cast<CorvaneAudioEditor*> (editor.get()), nullptr);
        EXPECT_EQ (processor.getActiveEditor(), editor.get());

        // Gives every round a real change while the bindings are live: the values run from 0 to 99
        // and start again, so neighbouring rounds never send the same one.
        setParameter (processor, "mix", (float) (i % 100));

        // Rounds 0, 50, 100 and 150 are painted; the others are closed without ever having been
        // drawn.
        if (i % 50 == 0)
            guitest::render (*editor);

        closeEditor (processor, editor);
        ASSERT_EQ (processor.getActiveEditor(), nullptr);
    }

    // No attachment may outlive its editor: a change now must reach no deleted control.
    setParameter (processor, "threshold", -25.0f);
    setParameter (processor, "link", 0.0f);
    EXPECT_EQ (raw (processor, "threshold"), -25.0f);
}

// "Reset to default state": the editor goes, then the processor, and new ones are built.
TEST (EditorLifetime, ResetToDefaultStateBuildsFreshOnes)
{
    auto processor = std::make_unique<CorvaneAudioProcessor>();
    std::unique_ptr<juce::AudioProcessorEditor> editor (processor->createEditorAndMakeActive());

    for (int round = 0; round < 3; ++round)
    {
        // Moves everything off its defaults, so a value that survived in shared state would show
        // up in the next processor or editor.
        setParameter (*processor, "threshold", -20.0f);
        setParameter (*processor, "link", 0.0f);
        processor->gainReductionMeter = 0.8f;
        guitest::render (*editor);

        closeEditor (*processor, editor);
        processor.reset();
        processor = std::make_unique<CorvaneAudioProcessor>();
        editor.reset (processor->createEditorAndMakeActive());

        EditorChildren children (*editor);
        EXPECT_FLOAT_EQ ((float) EditorChildren::sliderOf (children.thresholdKnob).getValue(), -6.0f);
        EXPECT_TRUE (children.linkButton.getToggleState());
        EXPECT_EQ (children.reductionMeter.getLevel(), 0.0f);
    }

    // The last round leaves a fresh editor open, and it too has to go before its processor.
    closeEditor (*processor, editor);
}
} // namespace
