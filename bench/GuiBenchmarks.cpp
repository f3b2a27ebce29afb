// What the editor costs to draw, offscreen with JUCE's software renderer, as a window on Linux draws:
// the whole 620 x 300 editor, one meter on its own, and a meter's repaint as the window does it
// (the editor clipped to the meter's bounds, so the background behind the meter is drawn too).

#include "editor/CorvaneAudioEditor.h"
#include "processor/CorvaneAudioProcessor.h"
#include "tests/GuiTestHelpers.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

#include <cstdlib>
#include <memory>

namespace
{
using Meter = CorvaneAudioEditor::Meter;

enum class Which { reduction, output };

// A processor with its editor open, as a host holds them, and closed again as a host closes it.
struct OpenEditor
{
    OpenEditor() : editor (std::make_unique<CorvaneAudioEditor> (processor)) {}

    ~OpenEditor()
    {
        processor.editorBeingDeleted (editor.get());
        editor.reset();
    }

    // The children's order is the editor's: the reduction meter, then the output meter, come last.
    Meter& meter (Which which) { return guitest::childAt<Meter> (*editor, which == Which::reduction ? 7 : 8); }

    CorvaneAudioProcessor processor;
    std::unique_ptr<CorvaneAudioEditor> editor;
};

juce::Image softwareImage (int width, int height)
{
    return { juce::Image::ARGB, width, height, true, juce::SoftwareImageType() };
}

// The first paint fills the glyph and gradient caches; what repeats every frame is measured.
template <typename Paint>
void measurePaints (benchmark::State& state, Paint&& paint)
{
    paint();
    for (auto _ : state)
        paint();
}

void fullEditorPaint (benchmark::State& state)
{
    OpenEditor open;
    open.meter (Which::reduction).setLevel (0.5f);
    open.meter (Which::output).setLevel (0.5f);
    auto image = softwareImage (open.editor->getWidth(), open.editor->getHeight());

    measurePaints (state, [&]
    {
        juce::Graphics g (image);
        open.editor->paintEntireComponent (g, false);
    });
}

void meterAlonePaint (benchmark::State& state, Which which)
{
    OpenEditor open;
    auto& meter = open.meter (which);
    meter.setLevel (0.5f);
    auto image = softwareImage (meter.getWidth(), meter.getHeight());

    measurePaints (state, [&]
    {
        juce::Graphics g (image);
        meter.paintEntireComponent (g, false);
    });
}

// meter.repaint() makes the window redraw the meter's rectangle: the editor's background under it, then the meter.
void meterRepaintInWindow (benchmark::State& state, Which which)
{
    OpenEditor open;
    auto& meter = open.meter (which);
    meter.setLevel (0.5f);
    auto image = softwareImage (open.editor->getWidth(), open.editor->getHeight());

    measurePaints (state, [&]
    {
        juce::Graphics g (image);
        g.reduceClipRegion (meter.getBounds());
        open.editor->paintEntireComponent (g, false);
    });
}
} // namespace

int main (int argc, char** argv)
{
    // Offscreen only: without a display name JUCE would attach to any X server at ":0.0", and exit with it.
    setenv ("DISPLAY", ":-1", 1);
    juce::ScopedJuceInitialiser_GUI juce;

    benchmark::RegisterBenchmark ("Editor/full_paint", fullEditorPaint)->Unit (benchmark::kMicrosecond);

    for (const auto& [which, name] : { std::pair { Which::reduction, "reduction" }, std::pair { Which::output, "output" } })
    {
        benchmark::RegisterBenchmark ((std::string ("Meter/") + name + "/alone").c_str(), meterAlonePaint, which)
            ->Unit (benchmark::kMicrosecond);
        benchmark::RegisterBenchmark ((std::string ("Meter/") + name + "/repaint_in_window").c_str(), meterRepaintInWindow, which)
            ->Unit (benchmark::kMicrosecond);
    }

    benchmark::Initialize (&argc, argv);
    if (benchmark::ReportUnrecognizedArguments (argc, argv))
        return 1;

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
