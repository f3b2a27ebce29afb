#pragma once

#include <atomic>
#include <cstddef>

/** The bytes of decoded samples that may be held in memory at once, drawn on by every input being
    worked on side by side, so that a run's threads together keep to one limit: an input whose
    samples do not fit in what is left goes to a spool on disk (see DecodedAudio). */
class DecodedAudioBudget
{
public:
    explicit DecodedAudioBudget (size_t bytes) noexcept : left (bytes) {}

    /** Takes `bytes` if that many are left; false, taking nothing, if not. */
    bool take (size_t bytes) noexcept;

    /** What take() took, given back once the samples are let go. */
    void giveBack (size_t bytes) noexcept { left.fetch_add (bytes); }

    size_t getBytesLeft() const noexcept { return left.load(); }

private:
    std::atomic<size_t> left;
};
