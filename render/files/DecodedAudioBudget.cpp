/*
 * Draws on the shared count by compare-and-swap, testing the refreshed value again after each
 * failed exchange.
 */
#include "render/files/DecodedAudioBudget.h"

bool DecodedAudioBudget::take (size_t bytes) noexcept
{
    for (auto now = left.load(); now >= bytes;)
        if (left.compare_exchange_weak (now, now - bytes))
            return true;

    return false;
}
