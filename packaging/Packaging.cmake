# Installation and the Debian package.
#
#   cmake --install build/release --prefix /usr/local     from source
#   cd build/release && cpack -G DEB                      hubrik-server_<version>_<arch>.deb
#
# Building the package needs dpkg-dev (dpkg-shlibdeps works out the library dependencies) and
# file (cpack uses it to find the programs to hand to dpkg-shlibdeps).
# packaging/tests/package_test.sh builds, inspects, installs and removes the package.

include(GNUInstallDirs)

set(_hubrik_packaging_dir "${CMAKE_CURRENT_LIST_DIR}")
set(_hubrik_packaging_out "${PROJECT_BINARY_DIR}/packaging")

# The server goes to bin, not sbin: it needs no privileges, and running it by hand in a terminal
# (with the console log in front of you, or on port 0 for a test) is as ordinary a use as
# running it as a service. Its manual is in section 1 for the same reason.
install(TARGETS hubrik-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# hubrik-cli installs itself (cli/CMakeLists.txt); its manual lives here with the server's.

# ---------------------------------------------------------------------------------------------
# Manual pages, compressed as Debian ships them. -n leaves out the name and time stamp, so the
# same page always compresses to the same bytes.
set(_hubrik_man_pages hubrik-server.1 hubrik-cli.1)
find_program(HUBRIK_GZIP gzip)
mark_as_advanced(HUBRIK_GZIP)
set(_hubrik_man_outputs "")
foreach(_page IN LISTS _hubrik_man_pages)
    set(_source "${_hubrik_packaging_dir}/man/${_page}")
    if(HUBRIK_GZIP)
        set(_copy "${_hubrik_packaging_out}/man/${_page}")
        set(_output "${_copy}.gz")
        add_custom_command(
            OUTPUT "${_output}"
            COMMAND ${CMAKE_COMMAND} -E copy "${_source}" "${_copy}"
            COMMAND ${HUBRIK_GZIP} -9nf "${_copy}"
            DEPENDS "${_source}"
            COMMENT "Compressing ${_page}"
            VERBATIM)
        list(APPEND _hubrik_man_outputs "${_output}")
    else()
        list(APPEND _hubrik_man_outputs "${_source}")
    endif()
endforeach()
add_custom_target(hubrik_man_pages ALL DEPENDS ${_hubrik_man_outputs})
install(FILES ${_hubrik_man_outputs} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# ---------------------------------------------------------------------------------------------
# systemd units. Relative to the prefix, so a /usr/local install lands in
# /usr/local/lib/systemd/system, which systemd reads as well; not CMAKE_INSTALL_LIBDIR, which
# may carry a multiarch triplet that systemd never looks in.
set(HUBRIK_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING
    "Where the systemd units are installed, relative to the installation prefix")

# The units name the server by its full path, so they are written when they are installed:
# CMAKE_INSTALL_FULL_BINDIR as known at configure time follows the configured prefix, and the
# package (installed under /usr) or "cmake --install --prefix" may use another. At install time
# CMAKE_INSTALL_PREFIX is the one really used; DESTDIR, where cpack stages the package, is
# deliberately left out because the files will not stay there.
set(_hubrik_units hubrik-server.service hubrik-server@.service)
foreach(_unit IN LISTS _hubrik_units)
    set(_template "${_hubrik_packaging_dir}/systemd/${_unit}.in")
    set(_generated "${_hubrik_packaging_out}/systemd/${_unit}")
    install(CODE "
        set(CMAKE_INSTALL_FULL_BINDIR [==[${CMAKE_INSTALL_BINDIR}]==])
        if(NOT IS_ABSOLUTE \"\${CMAKE_INSTALL_FULL_BINDIR}\")
            set(CMAKE_INSTALL_FULL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/\${CMAKE_INSTALL_FULL_BINDIR}\")
        endif()
        configure_file([==[${_template}]==] [==[${_generated}]==] @ONLY)
        unset(CMAKE_INSTALL_FULL_BINDIR)
    ")
    install(FILES "${_generated}" DESTINATION ${HUBRIK_SYSTEMD_UNITDIR})
endforeach()

# ---------------------------------------------------------------------------------------------
# The operators' options for the units (HUBRIK_OPTS), where the units read them whatever the
# prefix: /etc/default, as Debian has it. The package makes it a conffile, so dpkg keeps the
# administrator's edits; an install from source likewise leaves a file that is already there
# alone and installs a fresh copy only where there is none.
set(_hubrik_defaults "${_hubrik_packaging_dir}/default/hubrik-server")
install(CODE "
    set(_target \"\$ENV{DESTDIR}/etc/default/hubrik-server\")
    if(EXISTS \"\${_target}\")
        message(STATUS \"Kept (not overwritten): \${_target}\")
    else()
        file(INSTALL [==[${_hubrik_defaults}]==] DESTINATION /etc/default
             PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
")

# One lobby's options file, as an example to copy to /etc/default/hubrik-server-PORT. Not
# installed there: which lobbies exist is the administrator's to say.
install(FILES "${_hubrik_packaging_dir}/examples/hubrik-server-PORT"
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# Alerting rules for Prometheus, for its rule_files to name.
install(FILES "${_hubrik_packaging_dir}/prometheus/alerts.yml"
        DESTINATION ${CMAKE_INSTALL_DATADIR}/hubrik-server/prometheus)

# Rotation of the event logs, where logrotate reads it whatever the prefix, and a conffile
# kept as the options file is.
set(_hubrik_logrotate "${_hubrik_packaging_dir}/logrotate/hubrik-server")
install(CODE "
    set(_target \"\$ENV{DESTDIR}/etc/logrotate.d/hubrik-server\")
    if(EXISTS \"\${_target}\")
        message(STATUS \"Kept (not overwritten): \${_target}\")
    else()
        file(INSTALL [==[${_hubrik_logrotate}]==] DESTINATION /etc/logrotate.d
             PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
")

# The operator's part of the README, and the licence in Debian's machine-readable form.
set(_hubrik_operator_readme "${_hubrik_packaging_out}/doc/README.md")
add_custom_command(
    OUTPUT "${_hubrik_operator_readme}"
    COMMAND ${CMAKE_COMMAND} -DINPUT=${PROJECT_SOURCE_DIR}/README.md
            -DOUTPUT=${_hubrik_operator_readme} -P ${_hubrik_packaging_dir}/OperatorReadme.cmake
    DEPENDS "${PROJECT_SOURCE_DIR}/README.md" "${_hubrik_packaging_dir}/OperatorReadme.cmake"
    COMMENT "Writing the operator's README"
    VERBATIM)
add_custom_target(hubrik_operator_readme ALL DEPENDS "${_hubrik_operator_readme}")
install(FILES "${_hubrik_operator_readme}" DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES "${_hubrik_packaging_dir}/debian/copyright" DESTINATION ${CMAKE_INSTALL_DOCDIR})

# ---------------------------------------------------------------------------------------------
# The Debian package: one package, everything above, installed under /usr.
set(CPACK_GENERATOR DEB)
# Values reach the package exactly as written here, quotes and backslashes included.
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_PACKAGE_NAME hubrik-server)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "The Hubrik project")
set(CPACK_PACKAGE_CONTACT "Hubrik Server developers <dev@hubrik.example>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "relay for single-line messages among game clients")
# Lines of the long description stay under 80 columns, as package managers show them as they are.
set(CPACK_PACKAGE_DESCRIPTION
    "The Hubrik Server relays single-line text messages among the running
copies of a multiplayer game's client over TCP. Each client gets a small
numeric id; its lines go to one other client or to every other client,
and arrivals and departures are announced. There is no state on disk:
the port and a few limits are given on the command line, and every
event is one line of the console log on standard output.

The package holds the server, the hubrik-cli client for people and
scripts, their manual pages, and systemd units for port 5500
(hubrik-server.service) and for any port (hubrik-server@PORT.service),
which read the server's options from /etc/default/hubrik-server, shipped
with the settings recommended on the Internet commented out, and each
lobby's own from /etc/default/hubrik-server-PORT. Alerting rules for
Prometheus come with it. It enables and starts nothing.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Debug information would make the package several times larger and is of no use to the people
# who install it.
set(CPACK_STRIP_FILES ON)
# Only what systemd needs to see the units come and go, and a stop on removal so no server
# keeps running from a deleted file; the scripts enable and start nothing. The units use a
# dynamic user, so there is no account to create.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${_hubrik_packaging_dir}/debian/postinst"
    "${_hubrik_packaging_dir}/debian/prerm"
    "${_hubrik_packaging_dir}/debian/postrm"
    "${_hubrik_packaging_dir}/debian/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# A source package, should anyone run cpack --config CPackSourceConfig.cmake, must not sweep up
# build trees or the repository.
set(CPACK_SOURCE_IGNORE_FILES "/\\.git/" "/build/" "/\\.cache/")

include(CPack)
