/*
 * Turns a task's place in an array job into a LibraryShard, either from a K/N text or from what a
 * scheduler puts in the environment. Both ways read their numbers through wholeNumber, check the
 * range and end with an index counted from 0. On failure they return none with the cause set; on
 * success the cause is left as it was.
 */
#include "render/library/LibraryShard.h"

#include <cerrno>
#include <cstdlib>

namespace
{
// The whole text as a whole number, or none.
std::optional<long> wholeNumber (const char* text)
{
    // strtol would skip leading blanks and take a sign, so the first character has to be a digit;
    // this turns away empty text too.
    if (text == nullptr || *text < '0' || *text > '9')
        return std::nullopt;

    char* end = nullptr;
    errno = 0;
    const auto value = std::strtol (text, &end, 10);

    // The bound keeps each number within an int, so the casts to int further down lose nothing.
    if (*end != '\0' || errno == ERANGE || value > 1000000000L)
        return std::nullopt;

    return value;
}
} // namespace

std::optional<LibraryShard> LibraryShard::parse (const std::string& text, juce::String& cause)
{
    const auto slash = text.find ('/');
    const auto k = wholeNumber (text.substr (0, slash).c_str());
    // Without a slash k is read from the whole text but n is none, so "3" is refused; so is
    // "1/2/3", as "2/3" has more than digits.
    const auto n = slash == std::string::npos ? std::nullopt : wholeNumber (text.substr (slash + 1).c_str());

    if (! k || ! n)
    {
        cause = "is not K/N (such as 2/4), or auto";
        return std::nullopt;
    }

    if (*n < 1 || *k < 1 || *k > *n)
    {
        cause = "K must be from 1 to N";
        return std::nullopt;
    }

    return LibraryShard { (int) *k - 1, (int) *n };
}

std::optional<LibraryShard> LibraryShard::fromEnvironment (const Environment& environment, std::optional<int> count, juce::String& cause)
{
    struct Source
    {
        const char* indexName;
        const char* countName; // nullptr: the count is given
        const char* lowestName;
    };

    static constexpr Source sources[] { { "SLURM_ARRAY_TASK_ID", "SLURM_ARRAY_TASK_COUNT", "SLURM_ARRAY_TASK_MIN" },
                                        { "JOB_COMPLETION_INDEX", nullptr, nullptr },
                                        { "AWS_BATCH_JOB_ARRAY_INDEX", nullptr, nullptr } };

    for (const auto& source : sources)
    {
        const auto* indexText = environment (source.indexName);

        // The first variable that is set decides: if its value is malformed the call fails, and
        // the later ones are not tried.
        if (indexText == nullptr)
            continue;

        const auto index = wholeNumber (indexText);
        const auto lowest = source.lowestName != nullptr && environment (source.lowestName) != nullptr ? wholeNumber (environment (source.lowestName))
                                                                                                       : std::optional<long> (0);
        const auto given = source.countName != nullptr && environment (source.countName) != nullptr ? wholeNumber (environment (source.countName))
                                                                                                    : std::nullopt;
        // A count from the caller wins over the scheduler's own.
        const auto total = count ? std::optional<long> (*count) : given;

        if (! index || ! lowest)
        {
            cause = juce::String (source.indexName) + " is not a task number";
            return std::nullopt;
        }

        if (! total || *total < 1)
        {
            cause = juce::String (source.indexName) + " is set, but not how many tasks there are: give auto/N";
            return std::nullopt;
        }

        // Slurm numbers an array as it was asked for (--array=1-4); the part is the place in it.
        const auto part = *index - *lowest;

        // With --array=1-4, task 3 is part 3 - 1 = 2 of 4, while a count given as 2 would refuse
        // it.
        if (part < 0 || part >= *total)
        {
            cause = juce::String (source.indexName) + " " + indexText + " is not one of " + juce::String ((int) *total) + " tasks";
            return std::nullopt;
        }

        return LibraryShard { (int) part, (int) *total };
    }

    cause = "auto needs SLURM_ARRAY_TASK_ID, JOB_COMPLETION_INDEX or AWS_BATCH_JOB_ARRAY_INDEX";
    return std::nullopt;
}
