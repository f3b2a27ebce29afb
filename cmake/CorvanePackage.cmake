# The Debian package that `make package` builds with CPack from the install rules, and the files it
# adds to every install: manual pages, AppStream metadata and the copyright. The Debian changelog
# and the lintian overrides belong to the package alone (component "debian", which a plain
# `cmake --install` leaves out).
#
# The package itself is set up at the end of the top-level CMakeLists.txt, so that it sees every
# program target and install rule, wherever they are added.

# Release binaries get the hardening Debian builds its own packages with (dpkg-buildflags with
# hardening=+all): checked string and memory calls, and symbols bound at load time. Neither changes
# what the processor computes.
target_compile_options(Corvane PUBLIC "$<$<CONFIG:Release>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
target_link_options(Corvane INTERFACE "$<$<CONFIG:Release>:LINKER:-z,relro,-z,now>")

set(_corvane_packaging "${CMAKE_SOURCE_DIR}/packaging")
set(_corvane_generated "${CMAKE_BINARY_DIR}/packaging")
set(_corvane_metainfo_id org.corvane.Corvane)

macro(corvane_package)
    set(_corvane_doc_dir "${CMAKE_INSTALL_DATADIR}/doc/corvane")
    # Every program in bin/ comes with its manual page.
    set(_corvane_programs Corvane)
    set(CORVANE_METAINFO_MORE_BINARIES "")
    if(TARGET corvane-render)
        list(APPEND _corvane_programs corvane-render)
        string(APPEND CORVANE_METAINFO_MORE_BINARIES "    <binary>corvane-render</binary>\n")
    endif()

    # gzip -n keeps the file name and time out of the header, so the same page packs to the same bytes.
    set(_corvane_gzipped)
    foreach(_file IN ITEMS ${_corvane_programs} changelog.Debian)
        set(_name "${_file}")
        if(NOT _file STREQUAL "changelog.Debian")
            set(_name "${_file}.1")
        endif()
        add_custom_command(OUTPUT "${_corvane_generated}/${_name}.gz"
            COMMAND "${CMAKE_COMMAND}" -E copy "${_corvane_packaging}/${_name}" "${_corvane_generated}/${_name}"
            COMMAND gzip -9nf "${_corvane_generated}/${_name}"
            DEPENDS "${_corvane_packaging}/${_name}"
            VERBATIM)
        list(APPEND _corvane_gzipped "${_corvane_generated}/${_name}.gz")
    endforeach()
    add_custom_target(CorvanePackagingFiles ALL DEPENDS ${_corvane_gzipped})

    configure_file("${_corvane_packaging}/${_corvane_metainfo_id}.metainfo.xml.in"
                   "${_corvane_generated}/${_corvane_metainfo_id}.metainfo.xml" @ONLY)

    foreach(_program IN LISTS _corvane_programs)
        install(FILES "${_corvane_generated}/${_program}.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
    endforeach()
    install(FILES "${_corvane_generated}/${_corvane_metainfo_id}.metainfo.xml" DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo")
    install(FILES "${_corvane_packaging}/copyright" DESTINATION "${_corvane_doc_dir}")
    install(FILES "${_corvane_generated}/changelog.Debian.gz" DESTINATION "${_corvane_doc_dir}"
            COMPONENT debian EXCLUDE_FROM_ALL)
    install(FILES "${_corvane_packaging}/corvane.lintian-overrides" RENAME corvane
            DESTINATION "${CMAKE_INSTALL_DATADIR}/lintian/overrides" COMPONENT debian EXCLUDE_FROM_ALL)

    set(CPACK_GENERATOR DEB)
    set(CPACK_PACKAGE_NAME corvane)
    set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
    set(CPACK_PACKAGE_CONTACT "Corvane developers <maintainers@corvane.org>")
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
    # One package holding both components.
    set(CPACK_DEB_COMPONENT_INSTALL ON)
    set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
    set(CPACK_COMPONENTS_ALL Unspecified debian)
    set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "brickwall peak limiter for live audio, with LV2 and VST3 plug-ins")
    # One paragraph, wrapped as Debian's control files want it.
    string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
        "Corvane keeps the peaks of a live signal under a ceiling. Sound from an"
        "audio input passes through a two-stage brickwall limiter, a make-up gain"
        "and a dry/wet blend on its way to the output, over JACK or ALSA. Its"
        "window has knobs for the threshold, the release time, the make-up gain and"
        "the mix, a left/right link switch, and meters for the gain reduction and"
        "the output level. The same limiter comes as an LV2 plug-in"
        "(urn:corvane:limiter) and a VST3 plug-in for audio workstations.")
    set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION sound)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
    # dpkg-shlibdeps reads what the binaries link. JUCE opens the X libraries itself at run time,
    # where no tool can see them: X11 and Xext it cannot do without, the extensions it uses when present.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libx11-6, libxext6")
    set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
        "jackd2 | pipewire-jack, fonts-dejavu-core, libxcursor1, libxinerama1, libxrandr2, libxi6")
    set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
    # Strips the binaries, sets Debian's file modes and refuses to pack a tree that lacks a part.
    set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_SOURCE_DIR}/cmake/CorvanePackageCheck.cmake")
    # Reads the package back and removes it if a part is missing there.
    set(CPACK_POST_BUILD_SCRIPTS "${CMAKE_SOURCE_DIR}/cmake/CorvanePackageVerify.cmake")
    # Read by both, relative to the packaging prefix.
    set(CPACK_CORVANE_PROGRAMS ${_corvane_programs})
    set(CPACK_CORVANE_PARTS
        share/applications/corvane.desktop
        share/icons/hicolor/scalable/apps/corvane.svg
        share/metainfo/${_corvane_metainfo_id}.metainfo.xml
        lib/lv2/Corvane.lv2/manifest.ttl
        lib/lv2/Corvane.lv2/dsp.ttl
        lib/lv2/Corvane.lv2/libCorvane.so
        lib/vst3/Corvane.vst3/Contents/${JUCE_TARGET_ARCHITECTURE}-linux/Corvane.so
        share/doc/corvane/copyright
        share/doc/corvane/changelog.Debian.gz
        share/lintian/overrides/corvane)
    set(CPACK_CORVANE_STRIP "${CMAKE_STRIP}")
    include(CPack)
endmacro()

cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL corvane_package)
