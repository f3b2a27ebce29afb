#pragma once

#include <juce_core/juce_core.h>

#include <string>
#include <vector>

/** The files of a library run, one a line: an input, or an input, a tab and its output. Names are
    the bytes given (nothing trimmed or decoded), so a name may hold anything but a newline or a
    tab; empty lines are passed over, so that a list made by a shell loop reads as it is. */
class LibraryManifest
{
public:
    struct Entry
    {
        std::string input, output; // no output: named under the deliverable's folder
        int line = 0;              // from 1, for messages
    };

    /** The entries of a manifest's bytes; false, with the cause set, when a line is malformed. */
    static bool parse (const std::string& bytes, std::vector<Entry>& entries, juce::String& cause);

    /** Reads all of a descriptor (a file, or standard input); false, with the cause set, when it cannot. */
    static bool readAll (int descriptor, std::string& bytes, juce::String& cause);
};
