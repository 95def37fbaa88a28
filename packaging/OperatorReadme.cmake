# cmake -DINPUT=README.md -DOUTPUT=out.md -P OperatorReadme.cmake
#
# The README as the package ships it: what an operator needs to run and watch the server, without
# the sections written for the people who work on it (the measurement history and the
# development notes). Each dropped section runs from its "## " heading to the next one.
set(_dropped_sections "Performance" "Development")

file(STRINGS "${INPUT}" _lines)
set(_kept "")
set(_skipping FALSE)
foreach(_line IN LISTS _lines)
    if(_line MATCHES "^## (.*)$")
        set(_skipping FALSE)
        foreach(_section IN LISTS _dropped_sections)
            if(CMAKE_MATCH_1 STREQUAL _section)
                set(_skipping TRUE)
            endif()
        endforeach()
    endif()
    if(NOT _skipping)
        string(APPEND _kept "${_line}\n")
    endif()
endforeach()
file(WRITE "${OUTPUT}" "${_kept}")
