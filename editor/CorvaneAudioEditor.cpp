/*
 * Draws the plugin window and keeps its controls and meters in step with the processor. The
 * constructor builds one palette and look and feel, hands them to the children, binds the controls
 * to parameters by id, and starts a timer last. From then on the timer copies two atomic levels
 * out of the processor into the meters and asks them to repaint, while edits travel the other way
 * through the parameter attachments. Layout happens in resized(), apart from painting, so the
 * fixed ornament coordinates in paint() suit only the size set in the constructor.
 */
#include "editor/CorvaneAudioEditor.h"

namespace
{
zshared::Palette corvanePalette()
{
    // Colours are 0xAARRGGBB, all opaque here. Designated initialisers must keep the order in
    // which zshared::Palette declares its fields, or this stops compiling.
    return { .panel = juce::Colour (0xfffbf6e9),
             .outline = juce::Colour (0xffdcd0b8),
             .text = juce::Colour (0xff1a1a1a),
             .textDim = juce::Colour (0xff8a8374),
             .accent = juce::Colour (0xff1a1a1a),
             .track = juce::Colour (0xffd5c9af),
             .background = juce::Colour (0xfff2ebd9),
             .highlightText = juce::Colour (0xfffbf6e9) };
}
} // namespace

//==============================================================================
CorvaneAudioEditor::Meter::Meter (const juce::String& captionText, bool shouldFillSolid, const zshared::Palette& paletteToUse)
    : solidFill (shouldFillSolid),
      caption (captionText),
      palette (paletteToUse)
{
}

CorvaneAudioEditor::Meter::~Meter() = default;

void CorvaneAudioEditor::Meter::paint (juce::Graphics& g)
{
    // The caption strip is cut off first, because removeFromBottom shrinks the content that the
    // track is then taken from.
    auto content = getLocalBounds().toFloat().reduced (1.0f, 0.0f);
    const auto captionStrip = content.removeFromBottom (18.0f);
    const auto track = content.reduced (8.0f, 2.0f);

    // No upper clamp: the processor keeps the level within [0, 1].
    const auto fillHeight = juce::jmax (0.0f, track.getHeight() * level);
    // Anchored at the bottom, so y moves up as the level grows: in a 56 by 198 meter the track is
    // 176 high from y = 2, and level 0.5 gives a fill 88 high starting at y = 90.
    const juce::Rectangle<float> fill { track.getX(), track.getBottom() - fillHeight, track.getWidth(), fillHeight };

    g.setColour (palette.panel);
    g.fillRoundedRectangle (track, 5.0f);
    g.setColour (palette.outline);
    g.drawRoundedRectangle (track, 5.0f, 1.0f);

    // The gradient spans the fill, not the track, so the top edge of the bar has alpha 0.35 at a
    // low level as at a high one.
    if (solidFill)
        g.setColour (palette.accent);
    else
        g.setGradientFill (juce::ColourGradient (palette.accent.withAlpha (0.95f), fill.getX(), fill.getBottom(),
                                                 palette.accent.withAlpha (0.35f), fill.getX(), fill.getY(),
                                                 false));

    g.fillRoundedRectangle (fill, 4.0f);

    g.setColour (palette.textDim);
    g.setFont (juce::Font (juce::FontOptions (10.0f).withStyle ("Bold")));
    g.drawText (caption, captionStrip, juce::Justification::centredBottom, true);
}

//==============================================================================
CorvaneAudioEditor::CorvaneAudioEditor (CorvaneAudioProcessor& processorToEdit)
    : AudioProcessorEditor (processorToEdit),
      processorRef (processorToEdit),
      stateRef (processorToEdit.apvts),
      palette (corvanePalette()),
      editorLookAndFeel (palette),
      thresholdKnob (stateRef, "threshold", "Umbral", editorLookAndFeel, {}),
      releaseKnob (stateRef, "release", "Release", editorLookAndFeel, {}),
      makeupKnob (stateRef, "makeup", "Ganancia", editorLookAndFeel, {}),
      mixKnob (stateRef, "mix", "Mix", editorLookAndFeel, {}),
      reductionMeter ("REDUCCION", true, palette),
      outputLevelMeter ("SALIDA", false, palette)
{
    // Lays the children out first, so each is configured and added with its final bounds.
    setSize (620, 300);

    titleLabel.setText ("Corvane", juce::dontSendNotification);
    titleLabel.setFont (juce::Font (juce::FontOptions (24.0f).withStyle ("Bold")));
    titleLabel.setColour (juce::Label::textColourId, palette.text);

    subtitleLabel.setText ("limitador tarvo  -  brickwall", juce::dontSendNotification);
    subtitleLabel.setFont (juce::Font (juce::FontOptions (11.0f)));
    subtitleLabel.setColour (juce::Label::textColourId, palette.textDim);

    linkButton.setButtonText ("VINCULO L-R");
    linkButton.setLookAndFeel (&editorLookAndFeel);
    // The id must match the one in createParameterLayout(). Attaching also sets the button to the
    // parameter's current value, so it opens in the right state.
    linkAttachment = std::make_unique<juce::AudioProcessorValueTreeState::ButtonAttachment> (stateRef, "link", linkButton);

    addAndMakeVisible (titleLabel);
    addAndMakeVisible (subtitleLabel);
    addAndMakeVisible (thresholdKnob);
    addAndMakeVisible (releaseKnob);
    addAndMakeVisible (makeupKnob);
    addAndMakeVisible (mixKnob);
    addAndMakeVisible (linkButton);
    addAndMakeVisible (reductionMeter);
    addAndMakeVisible (outputLevelMeter);

    // Callbacks come on the message thread, which also paints, so Meter's plain float level needs
    // no lock.
    startTimerHz (30);
}

// The Timer base class stops the timer as it is destroyed, so no explicit stopTimer() is needed
// here.
CorvaneAudioEditor::~CorvaneAudioEditor() = default;

void CorvaneAudioEditor::paint (juce::Graphics& g)
{
    g.fillAll (palette.background);

    const auto panelArea = getLocalBounds().toFloat().reduced (14.0f, 10.0f);
    g.setColour (palette.panel);
    g.fillRoundedRectangle (panelArea, 14.0f);
    g.setColour (palette.outline);
    g.drawRoundedRectangle (panelArea, 14.0f, 1.0f);

    // Fixed ornaments under the header; the children paint over whatever of them they cover.
    g.setColour (palette.accent);
    g.fillRoundedRectangle ({ 30.0f, 86.0f, 66.0f, 3.0f }, 1.5f);
    g.setColour (palette.outline);
    g.fillRoundedRectangle ({ 150.0f, 86.0f, 330.0f, 2.0f }, 1.0f);
}

// First runs inside the constructor's setSize(), when all members already exist. Each removeFrom
// call shrinks the remaining area, so the order of the cuts decides the layout.
void CorvaneAudioEditor::resized()
{
    auto area = getLocalBounds().reduced (28, 22);

    auto header = area.removeFromTop (58);
    auto titleColumn = header.removeFromLeft (240);
    titleLabel.setBounds (titleColumn.removeFromTop (30));
    subtitleLabel.setBounds (titleColumn.removeFromTop (18));
    // At 620 by 300 the 130 by 58 slice shrinks to a button of 122 by 22.
    linkButton.setBounds (header.removeFromRight (130).reduced (4, 18));

    // Both meters are cut before the knob row, so they take the full 198 pixels left under the
    // header and the knobs share the width between them.
    reductionMeter.setBounds (area.removeFromLeft (56));
    outputLevelMeter.setBounds (area.removeFromRight (56));

    auto knobRow = area.removeFromTop (150).reduced (10, 4);
    // Integer division: 432 / 4 gives 108 exactly at the set size; at other widths up to 3 pixels
    // stay free on the right.
    const auto knobWidth = knobRow.getWidth() / 4;

    for (auto* knob : { &thresholdKnob, &releaseKnob, &makeupKnob, &mixKnob })
        knob->setBounds (knobRow.removeFromLeft (knobWidth));
}

// The two loads are independent, so they may come from different audio blocks, and the last levels
// stay up when processing stops. An input peak 12 dB over the threshold arrives as 12 / 24 = 0.5;
// an output peak of -15 dB as 45 / 60 = 0.75.
void CorvaneAudioEditor::timerCallback()
{
    // Copied as published: any ballistics belong to the processor.
    reductionMeter.setLevel (processorRef.gainReductionMeter.load());
    reductionMeter.repaint();
    outputLevelMeter.setLevel (processorRef.outputMeter.load());
    outputLevelMeter.repaint();
}
