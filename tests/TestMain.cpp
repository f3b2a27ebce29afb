#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <cstdlib>

int main (int argc, char** argv)
{
    // Everything here renders offscreen. JUCE falls back to display :0 when none is set, and an X
    // server that happens to run there (or goes away mid-run) must not decide the outcome.
    setenv ("DISPLAY", ":no-display-for-unit-tests", 1);

    testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
