#pragma once

#include <juce_core/juce_core.h>

#include <string>

/** What the places of the reports written beside a render (pictures, loudness logs) are checked
    for before the first pass, the same for every kind of report. */
struct ReportPlace
{
    /** Two paths name the same place when their folders are one folder and their names one name,
        whether or not a file is there yet. */
    static bool samePlace (const std::string& a, const std::string& b);

    /** Why reports cannot be written into a folder ("no such folder", "not a folder", "cannot
        write in this folder"), or nothing when they can. */
    static juce::String whyNotFolder (const std::string& folder);
};
