#pragma once

#include "render/report/PlotContent.h"
#include "render/report/PlotScene.h"
#include "zshared/Palette.h"

/** The loudness picture laid out at a size: a header with the file, the rule, the figures and the
    verdict; under it three lanes on one time axis, the short-term loudness of input and output
    (the output's momentary faintly behind, the target and its ±1 LU band, the integrated
    loudness marked), the limiter's gain reduction, and the output's true peak with the ceiling
    and the blocks over it. Curves are named where they end, not in a legend. Every text is
    measured with the font it is drawn in; one that would overlap another is left out, the less
    important first, so no two texts ever cover each other at any size. */
class PlotLayout
{
public:
    PlotLayout (const PlotContent& content, int width, int height);

    const PlotScene& getScene() const noexcept { return scene; }

    /** A lane's place, and where a value of its scale falls in it. */
    struct Lane
    {
        juce::Rectangle<float> area;
        double top = 0.0, bottom = -1.0; // the values at its top and bottom edges

        float yOf (double value) const;
    };

    const Lane& loudnessLane() const noexcept { return loudness; }
    const Lane& reductionLane() const noexcept { return reduction; }
    const Lane& peakLane() const noexcept { return peak; }
    const Lane& floorLane() const noexcept { return floor; } // ACX's noise floor; empty without ACX
    juce::Rectangle<float> headerArea() const noexcept { return header; }

    /** Where a time on the axis (seconds from the first file's start) falls. */
    float xOf (double seconds) const;

    /** The editor's colours, which the picture shares. */
    static zshared::Palette palette();

    static constexpr int defaultWidth = 1600, defaultHeight = 900;
    static constexpr int smallestWidth = 640, smallestHeight = 360, largestWidth = 3840, largestHeight = 2160;

private:
    struct Fonts
    {
        float title, body, small, pad;
    };

    // A stretch of the axis as wide as a pixel or a block, whichever is wider, with the largest
    // figure of the blocks in it; -inf: no finite figure.
    // The loudness lane's curves are the short-term loudness, or the momentary where no file is
    // long enough for a whole 3 s window, or for ACX the RMS of 400 ms windows; the peak lane's
    // the true peak, or for ACX the sample peak; `quietest` is the lowest RMS window, ACX's floor.
    struct Bin
    {
        size_t part = 0;
        float x0 = 0.0f, x1 = 0.0f;
        double inputShortTerm, outputShortTerm, outputMomentary, gainReduction, truePeak, quietest;
    };

    // A text and how much it matters: where two would overlap, the one with the higher rank goes.
    struct Candidate
    {
        PlotScene::Text text;
        int rank;
    };

    struct GutterLabel
    {
        juce::String text;
        float wantedY;
        juce::Colour colour;
        int rank;
    };

    // What the lanes draw of a block, the `index`-th of its file: windows that are whole only, so
    // that the first seconds do not look like a fade-in.
    struct Shown
    {
        double input, output, momentary, peak, quietest;
    };

    Shown shownOf (const LoudnessTimeline::Block& block, size_t index) const;

    void placeLanes();
    void chooseScales();
    void placeColumns();
    void chooseTimeStep();
    void collectBins();
    void binPart (size_t index, double start, double end);

    void drawHeader();
    void drawLanes();
    void drawTimeAxis();
    void drawValueAxis (const Lane& lane, const std::vector<double>& ticks);
    void drawLoudness();
    void drawLoudnessMarks();
    void drawReduction();
    void drawPeaks();
    void drawFloor();
    void drawParts();
    void drawGutter (const Lane& lane, std::vector<GutterLabel> labels);
    void drawStripTexts (const Lane& lane, const juce::StringArray& titles, const juce::StringArray& notes);
    void drawCurve (double Bin::*figure, const Lane& lane, juce::Colour colour, float thickness);
    void drawLimit (const Lane& lane, double value, juce::Colour colour, float thickness, float dash);
    juce::String partName (size_t index) const;
    void keepTexts();

    PlotScene::Text measured (const juce::String& text, float fontHeight, bool bold, juce::Colour colour) const;
    void addText (PlotScene::Text text, float x, float centreY, juce::Justification justification, int rank);
    juce::String fitted (const juce::StringArray& alternatives, float fontHeight, bool bold, float width) const;
    std::vector<double> ticksFor (const Lane& lane, std::initializer_list<double> steps) const;
    float stripHeight() const { return fonts.small * 1.7f; }

    const PlotContent content; // a copy: the timelines are shared, not copied
    const zshared::Palette colours = palette();
    Fonts fonts;
    PlotScene scene;
    std::vector<Candidate> candidates;

    // What the loudness lane shows: the short-term loudness, the momentary, or ACX's RMS.
    enum class LoudnessCurves { shortTerm, momentary, rms };

    juce::Rectangle<float> header;
    Lane loudness, reduction, peak, floor;
    LoudnessCurves curves = LoudnessCurves::shortTerm;
    float plotLeft = 0.0f, plotRight = 0.0f, axisTop = 0.0f, partsRowTop = 0.0f;
    float inset = 0.0f; // the time axis starts and ends this far inside the lanes, clear of their borders
    double totalSeconds = 1.0, timeStep = 1.0;
    std::vector<double> loudnessTicks, reductionTicks, peakTicks, floorTicks;
    std::vector<juce::String> partNames; // what tells the files apart, their common words left out
    std::vector<Bin> bins;
    double largestReduction = 0.0, ceilingDb = 0.0;
    int blocksOver = 0;
};
