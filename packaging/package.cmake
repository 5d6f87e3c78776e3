# Installation and the Debian package. `cpack -G DEB` in the build directory makes
# kestro-agent_<version>-<release>_<arch>.deb; `cmake --install <build dir>` installs the same
# files, and /etc/kestro-agent.conf from the example when there is none. See packaging/README.

# A system agent started by systemd belongs under /usr, where the unit expects it, unless the
# prefix was chosen on purpose. This only decides `cmake --install`: the package always
# installs under /usr, whatever this build directory's cache holds (CPACK_PACKAGING_INSTALL_PREFIX).
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
    set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Installation prefix" FORCE)
endif()

set(KESTRO_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
set(KESTRO_PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)
# The Debian revision: a rebuild of the same upstream version raises it. The first entry of
# changelog.Debian must name <version>-<release>; cpack refuses a package whose does not.
set(KESTRO_DEBIAN_RELEASE 1)

# The package's directories are 0755 whatever the umask of the build.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                                GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(TARGETS kestro-agent RUNTIME DESTINATION sbin
        PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                    WORLD_READ WORLD_EXECUTE)
# The owner's signer of answers (instruction_key), for the machine that holds the private key.
install(TARGETS kestro-sign RUNTIME DESTINATION bin
        PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                    WORLD_READ WORLD_EXECUTE)
# As dh_strip does: the compiler's version strings are of no use in a stripped binary.
install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
        foreach(installed sbin/kestro-agent bin/kestro-sign)
            execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
                                    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${installed}\"
                            RESULT_VARIABLE status)
            if(NOT status EQUAL 0)
                message(FATAL_ERROR \"objcopy --remove-section=.comment failed: \${status}\")
            endif()
        endforeach()
    endif()")

# The man page carries @PROJECT_VERSION@ where the version goes.
configure_file(${KESTRO_PACKAGING_DIR}/kestro-agent.8 ${KESTRO_PACKAGING_OUT}/kestro-agent.8 @ONLY)
# Compressed as Debian ships them (gzip -9n: no name, no time stamp, reproducible).
set(KESTRO_GZIPPED)
foreach(pair "${KESTRO_PACKAGING_OUT}/kestro-agent.8;kestro-agent.8.gz"
             "${KESTRO_PACKAGING_DIR}/kestro-sign.1;kestro-sign.1.gz"
             "${KESTRO_PACKAGING_DIR}/changelog;changelog.gz"
             "${KESTRO_PACKAGING_DIR}/changelog.Debian;changelog.Debian.gz")
    list(GET pair 0 source)
    list(GET pair 1 target)
    add_custom_command(
        OUTPUT ${KESTRO_PACKAGING_OUT}/${target}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${KESTRO_PACKAGING_OUT}
        COMMAND sh -c "gzip -9 -n -c \"$0\" > \"$1\"" ${source} ${KESTRO_PACKAGING_OUT}/${target}
        DEPENDS ${source}
        COMMENT "Compressing ${target}"
        VERBATIM)
    list(APPEND KESTRO_GZIPPED ${KESTRO_PACKAGING_OUT}/${target})
endforeach()
add_custom_target(kestro-package-docs ALL DEPENDS ${KESTRO_GZIPPED})
install(FILES ${KESTRO_PACKAGING_OUT}/kestro-agent.8.gz DESTINATION share/man/man8)
install(FILES ${KESTRO_PACKAGING_OUT}/kestro-sign.1.gz DESTINATION share/man/man1)
install(FILES ${KESTRO_PACKAGING_DIR}/copyright ${KESTRO_PACKAGING_OUT}/changelog.gz
              ${KESTRO_PACKAGING_OUT}/changelog.Debian.gz
        DESTINATION share/doc/kestro-agent)
# The tags lintian gives that do not apply to this package, each with its reason.
set(KESTRO_LINTIAN_OVERRIDES ${KESTRO_PACKAGING_DIR}/lintian-overrides)
if(KESTRO_PORTABLE)
    # And those of the static binary.
    file(READ ${KESTRO_PACKAGING_DIR}/lintian-overrides common)
    file(READ ${KESTRO_PACKAGING_DIR}/lintian-overrides-portable portable)
    set(KESTRO_LINTIAN_OVERRIDES ${KESTRO_PACKAGING_OUT}/lintian-overrides)
    file(WRITE ${KESTRO_LINTIAN_OVERRIDES} "${common}${portable}")
endif()
install(FILES ${KESTRO_LINTIAN_OVERRIDES} DESTINATION share/lintian/overrides
        RENAME kestro-agent)
# The example, never the configuration itself: see debian/postinst.
install(FILES ${KESTRO_PACKAGING_DIR}/kestro-agent.conf DESTINATION share/kestro-agent
        RENAME kestro-agent.conf.example)

# The unit names the binary by the prefix of the installation that writes it, so it is made at
# install time: /usr/sbin/kestro-agent in the package, whatever this directory was configured
# with. The portable package goes to merged-/usr systems too (Debian 13), where a unit under
# /lib is one dpkg cannot clean up after: its unit lives under /usr/lib. The Debian-12 package
# keeps bookworm's /lib, as its own packages do.
set(KESTRO_UNIT_DIR /lib/systemd/system)
if(KESTRO_PORTABLE)
    set(KESTRO_UNIT_DIR /usr/lib/systemd/system)
endif()
install(CODE "
    set(KESTRO_AGENT_PATH \"\${CMAKE_INSTALL_PREFIX}/sbin/kestro-agent\")
    configure_file(\"${KESTRO_PACKAGING_DIR}/kestro-agent.service.in\"
                   \"${KESTRO_PACKAGING_OUT}/kestro-agent.service\" @ONLY)
    file(INSTALL DESTINATION ${KESTRO_UNIT_DIR} TYPE FILE
         FILES \"${KESTRO_PACKAGING_OUT}/kestro-agent.service\")")
install(FILES ${KESTRO_PACKAGING_DIR}/kestro-agent.logrotate DESTINATION /etc/logrotate.d
        RENAME kestro-agent)

# An install from source writes the configuration as postinst does: 0600 from the start, from
# the example, and never over an existing file. Its own component, which the package leaves
# out (dpkg must not own the file, or upgrades would stop at its conffile prompt).
install(CODE "
    if(EXISTS \"\$ENV{DESTDIR}/etc/kestro-agent.conf\")
        message(STATUS \"Keeping the existing \$ENV{DESTDIR}/etc/kestro-agent.conf\")
    else()
        file(INSTALL DESTINATION /etc TYPE FILE
             PERMISSIONS OWNER_READ OWNER_WRITE
             FILES \"${KESTRO_PACKAGING_DIR}/kestro-agent.conf\")
    endif()"
    COMPONENT host-config)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestro-agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KESTRO_DEBIAN_RELEASE})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "kestro-agent maintainers <kestro-agent@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "host agent for web servers run from a management server")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "kestro-agent polls its management server over HTTPS at a set interval. It runs
the shell commands the server schedules for the host, but only those that pass
a fixed command guard; it carries out the server's IP unblock requests through
csf and, where installed, imunify360-agent; and it keeps managed configuration
files identical to the server's copies, running each post-update command once.
It listens on no port and keeps no state between checks.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends comes from dpkg-shlibdeps, run on the staged binary, so it follows the libraries
# the binary really links at the versions of the machine that builds it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(KESTRO_PORTABLE)
    # The same package, files and scripts from the static binary: no library to depend on, so
    # it installs on every Debian and Ubuntu in use (scripts/release.sh names its file).
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
    string(APPEND CPACK_DEBIAN_PACKAGE_DESCRIPTION "
.
This is the portable build: one static binary with its own OpenSSL, for
Debian 11 to 13 and Ubuntu 20.04 to 24.04.")
endif()
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS logrotate)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${KESTRO_PACKAGING_DIR}/debian/conffiles;${KESTRO_PACKAGING_DIR}/debian/postinst;${KESTRO_PACKAGING_DIR}/debian/prerm;${KESTRO_PACKAGING_DIR}/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# One package of every component but host-config; the trial server and the tests have no
# install rules and stay out.
get_cmake_property(KESTRO_COMPONENTS COMPONENTS)
list(REMOVE_ITEM KESTRO_COMPONENTS host-config)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL ${KESTRO_COMPONENTS})
# Checks that only matter when cpack runs, so a configure without dpkg-dev still builds.
set(KESTRO_CHANGELOG_DEBIAN ${KESTRO_PACKAGING_DIR}/changelog.Debian)
configure_file(${KESTRO_PACKAGING_DIR}/cpack-checks.cmake.in
               ${KESTRO_PACKAGING_OUT}/cpack-checks.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${KESTRO_PACKAGING_OUT}/cpack-checks.cmake)
include(CPack)
