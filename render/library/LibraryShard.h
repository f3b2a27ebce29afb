#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <optional>

/** One of N equal parts of a manifest, for an array job: the entries at positions index, index + N,
    index + 2N... Every task of the array reads the same manifest and takes its own part, so the
    parts never overlap and together hold every entry, whatever order the tasks run in. */
class LibraryShard
{
public:
    int index = 0; // from 0
    int count = 1;

    bool contains (size_t position) const noexcept { return (int) (position % (size_t) count) == index; }

    /** "K/N", K from 1 to N; none, with the cause set, when malformed. */
    static std::optional<LibraryShard> parse (const std::string& text, juce::String& cause);

    using Environment = std::function<const char* (const char* name)>;

    /** The part a scheduler's array task is: Slurm's SLURM_ARRAY_TASK_ID (less SLURM_ARRAY_TASK_MIN)
        of SLURM_ARRAY_TASK_COUNT, Kubernetes' JOB_COMPLETION_INDEX or AWS Batch's
        AWS_BATCH_JOB_ARRAY_INDEX (both from 0) of `count`, which those two do not give; none, with
        the cause set, when the environment holds no task or one out of range. */
    static std::optional<LibraryShard> fromEnvironment (const Environment& environment, std::optional<int> count, juce::String& cause);

    /** "2/4", as parse() reads it. */
    juce::String describe() const { return juce::String (index + 1) + "/" + juce::String (count); }
};
