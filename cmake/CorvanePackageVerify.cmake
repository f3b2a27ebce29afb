# Run by CPack after packing: reads the package back (its contents list and its control fields) and
# removes it if a part is missing there, so that no incomplete package is left for apt to install.

function(refuse sentence)
    file(REMOVE ${CPACK_PACKAGE_FILES})
    message(FATAL_ERROR "corvane-package: ${sentence}")
endfunction()

foreach(_deb IN LISTS CPACK_PACKAGE_FILES)
    execute_process(COMMAND dpkg-deb --contents "${_deb}" OUTPUT_VARIABLE _listing RESULT_VARIABLE _status)
    if(NOT _status EQUAL 0)
        refuse("dpkg-deb cannot read ${_deb}.")
    endif()
    set(_expected ${CPACK_CORVANE_PARTS})
    foreach(_program IN LISTS CPACK_CORVANE_PROGRAMS)
        list(APPEND _expected bin/${_program} share/man/man1/${_program}.1.gz)
    endforeach()
    foreach(_part IN LISTS _expected)
        string(FIND "${_listing}" " .${CPACK_PACKAGING_INSTALL_PREFIX}/${_part}\n" _at)
        if(_at LESS 0)
            refuse("the packed ${_deb} lacks ${CPACK_PACKAGING_INSTALL_PREFIX}/${_part}.")
        endif()
    endforeach()

    # dpkg-shlibdeps found the C library at least: the Depends line is the computed one.
    execute_process(COMMAND dpkg-deb --field "${_deb}" Depends OUTPUT_VARIABLE _depends)
    if(NOT _depends MATCHES "(^|, )libc6 ")
        refuse("the package's Depends line (${_depends}) was not computed from the binaries.")
    endif()

    # The renderer reads containers and AAC through FFmpeg's libraries: a package without them
    # installs a program that cannot start.
    foreach(_library libavformat libavcodec libavutil)
        if(NOT _depends MATCHES "(^|, )${_library}[0-9]+ ")
            refuse("the package's Depends line (${_depends}) lacks ${_library}.")
        endif()
    endforeach()

    # Every program and plug-in reads a saved state through expat.
    if(NOT _depends MATCHES "(^|, )libexpat1 ")
        refuse("the package's Depends line (${_depends}) lacks libexpat1.")
    endif()
endforeach()
