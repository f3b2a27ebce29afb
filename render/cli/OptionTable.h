#pragma once

#include "render/cli/RenderOptions.h"

#include <functional>
#include <string>
#include <vector>

/** corvane-render's options, declared once: each one's spellings, its value and range, the field
    it sets and its lines in --help. RenderOptions::parse reads arguments through it, and --help
    is written from it, so a range shown is the range checked. */
class OptionTable
{
public:
    struct Option
    {
        const char* name;      // "--jobs"
        const char* alias;     // "-j", or nullptr
        const char* valueName; // "N" in --help; nullptr: a switch, which takes no value
        const char* help;      // its lines beside it in --help, "{range}" standing for its range; nullptr: not listed

        // Checks the value (ignored by a switch) and sets the option's field; throws UsageError
        // naming the option as spelt.
        std::function<void (RenderOptions&, const juce::String& spelling, const std::string& value)> apply;
        std::function<juce::String()> range; // "-30 to 0", or empty when the value has no range

        bool takesValue() const noexcept { return valueName != nullptr; }
    };

    /** Every option, in the order --help lists them. */
    static const std::vector<Option>& options();

    /** The option spelt so ("--name" or "-x"), or nullptr. */
    static const Option* find (const std::string& spelling);

    /** The --help text: usage, every listed option, what the program reads and writes, examples. */
    static std::string helpText();
};
