#pragma once

#include "render/report/LoudnessTimeline.h"

#include <juce_core/juce_core.h>

#include <limits>
#include <memory>
#include <optional>
#include <vector>

/** What a loudness picture shows, in the renderer's own terms: the files along its time axis with
    their timelines, the rule they were rendered for and what the render read. The command line
    fills it from a render's outcome; the picture never sees how an option was spelt. */
struct PlotContent
{
    static constexpr double notMeasured = std::numeric_limits<double>::quiet_NaN();

    /** Integrated loudness, loudness range and true peak of one side of the render; the loudest
        windows, and ACX's levels, where a rule holds them. */
    struct Figures
    {
        double integratedLufs = notMeasured, loudnessRangeLu = notMeasured, truePeakDb = notMeasured;
        double maxShortTermLufs = notMeasured, maxMomentaryLufs = notMeasured;
        double rmsDb = notMeasured, samplePeakDb = notMeasured, noiseFloorDb = notMeasured;
    };

    /** One file along the time axis; an album has several, in order. */
    struct Part
    {
        juce::String name;
        double seconds = 0.0; // its length; the timeline's blocks when not known
        std::shared_ptr<const LoudnessTimeline> timeline; // none, or empty: the axis is drawn bare

        double length() const;
    };

    juce::String title;                       // the file's name, or the album's
    juce::String ruleName;                    // "streaming", or empty when the rule was given as figures
    std::optional<double> targetLufs, ceilingDb;
    std::optional<double> maxShortTermLufs, maxMomentaryLufs; // the loudest 3 s and 400 ms windows allowed
    bool acx = false;                         // ACX's RMS, sample peak and noise floor, in the place of loudness and true peak
    std::optional<float> threshold;           // the threshold rendered at: found, or the settings'
    float outputGainDb = 0.0f;
    int passes = 0;
    bool measuredDecoded = false;             // MP3 and Opus: the output figures are the decoded file's
    Figures input, output;
    std::vector<Part> parts;

    /** The whole axis: every part's length. */
    double totalSeconds() const;

    bool hasRule() const { return acx || targetLufs || ceilingDb || maxShortTermLufs || maxMomentaryLufs; }

    /** The rule in words: "streaming: -14 LUFS, true peak at most -1.0 dBTP, short-term at most
        -11 LUFS"; "acx: RMS -23 to -18 dB, peak at most -3 dBFS, noise floor at most -60 dB";
        empty without one. */
    juce::String ruleText() const;

    /** Whether the output is within the rule (the target within 0.1 LU, the true peak and the
        loudest windows at or under their limits; ACX's three levels within theirs), with why when
        it is not; empty without a rule. `brief`: the misses by how much only ("misses: 0.79 LU
        over, TP 0.59 dB over"). */
    juce::String verdict (bool brief = false) const;
};
