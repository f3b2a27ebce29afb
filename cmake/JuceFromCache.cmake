# Loads JUCE's CMake API from the unpacked Debian packages in the project cache
# (scripts/fetch-juce.sh), without JUCEConfig.cmake: that file hard-codes /usr paths
# and a prebuilt LV2 helper built against a newer C library.

set(CORVANE_JUCE_ROOT "${CMAKE_SOURCE_DIR}/.cache/juce/root" CACHE PATH "Unpacked JUCE packages")

file(GLOB _juce_cmake_dirs LIST_DIRECTORIES true "${CORVANE_JUCE_ROOT}/usr/lib/*/cmake/JUCE-*")
list(LENGTH _juce_cmake_dirs _juce_cmake_dir_count)
if(NOT _juce_cmake_dir_count EQUAL 1)
    message(FATAL_ERROR "JUCE was not found in ${CORVANE_JUCE_ROOT}: run scripts/fetch-juce.sh first.")
endif()

set(JUCE_MODULES_DIR "${CORVANE_JUCE_ROOT}/usr/share/juce/modules" CACHE INTERNAL "The path to JUCE modules")

include("${_juce_cmake_dirs}/JUCEModuleSupport.cmake")
include("${_juce_cmake_dirs}/JUCEUtils.cmake")

# Linux plug-in builds never run juceaide, but JUCE's CMake expects the target to exist.
if(NOT TARGET juce::juceaide)
    add_executable(juce::juceaide IMPORTED)
    set_target_properties(juce::juceaide PROPERTIES IMPORTED_LOCATION "/bin/false")
endif()

foreach(_module IN ITEMS juce_core juce_events juce_data_structures juce_graphics juce_gui_basics
                         juce_gui_extra juce_audio_basics juce_audio_devices juce_audio_formats
                         juce_audio_processors_headless juce_audio_processors juce_audio_utils
                         juce_audio_plugin_client juce_dsp)
    juce_add_module("${JUCE_MODULES_DIR}/${_module}" ALIAS_NAMESPACE juce)
endforeach()
