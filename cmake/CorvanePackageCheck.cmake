# Run by CPack on the staged tree, after the install rules and before packing: refuses a tree that
# lacks a part, then strips the binaries and gives every file Debian's modes (JUCE's bundles come
# with whatever modes the build left). A refusal is one line starting "corvane-package: ", which
# scripts/make-package.sh passes on.

# The staged tree: the one package of all the components gets a folder of its own.
set(_stage "${CPACK_TEMPORARY_DIRECTORY}/ALL_COMPONENTS_IN_ONE")
set(_prefix "${CPACK_PACKAGING_INSTALL_PREFIX}")
set(_root "${_stage}${_prefix}")

function(refuse sentence)
    message(FATAL_ERROR "corvane-package: ${sentence}")
endfunction()

foreach(_part IN LISTS CPACK_CORVANE_PARTS)
    if(NOT EXISTS "${_root}/${_part}")
        refuse("the package would lack ${_prefix}/${_part}; is the build complete?")
    endif()
endforeach()

foreach(_program IN LISTS CPACK_CORVANE_PROGRAMS)
    if(NOT EXISTS "${_root}/bin/${_program}")
        refuse("the package would lack the program ${_prefix}/bin/${_program}; is the build complete?")
    endif()
endforeach()
file(GLOB _installed_programs RELATIVE "${_root}/bin" "${_root}/bin/*")
foreach(_program IN LISTS _installed_programs)
    if(NOT EXISTS "${_root}/share/man/man1/${_program}.1.gz")
        refuse("${_prefix}/bin/${_program} has no manual page in packaging/.")
    endif()
endforeach()

# Only the packaging prefix: an install rule with an absolute destination (a per-user configuration)
# would put files elsewhere.
file(GLOB _top RELATIVE "${_stage}" "${_stage}/*")
string(REGEX REPLACE "^/([^/]*).*" "\\1" _prefix_top "${_prefix}")
list(REMOVE_ITEM _top "${_prefix_top}")
if(_top)
    refuse("the install rules put files outside ${_prefix} (${_top}); configure the build without CORVANE_INSTALL_PER_USER.")
endif()

file(GLOB_RECURSE _directories LIST_DIRECTORIES true "${_stage}/*")
foreach(_path IN LISTS _directories)
    if(IS_DIRECTORY "${_path}")
        file(CHMOD "${_path}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                                          GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    endif()
endforeach()

file(GLOB_RECURSE _files "${_stage}/*")
foreach(_file IN LISTS _files)
    if(IS_SYMLINK "${_file}")
        continue()
    endif()
    file(READ "${_file}" _magic LIMIT 4 HEX)
    string(FIND "${_file}" "${_root}/bin/" _in_bin)
    if(_magic STREQUAL "7f454c46")
        # As Debian's dh_strip does: programs keep their dynamic symbols, shared objects lose the
        # unneeded ones too; neither keeps the compiler's comment and note sections.
        set(_strip "${CPACK_CORVANE_STRIP}" --remove-section=.comment --remove-section=.note)
        if(NOT _in_bin EQUAL 0)
            list(APPEND _strip --strip-unneeded)
        endif()
        execute_process(COMMAND ${_strip} "${_file}" RESULT_VARIABLE _status ERROR_VARIABLE _error)
        if(NOT _status EQUAL 0)
            refuse("strip failed on ${_file}: ${_error}")
        endif()
        file(RPATH_REMOVE FILE "${_file}")
    endif()
    if(_in_bin EQUAL 0)
        file(CHMOD "${_file}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                                          GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    else()
        file(CHMOD "${_file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
endforeach()
