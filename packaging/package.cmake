# Installation and the Debian package. `cpack -G DEB` in the build directory makes
# kestro-agent_<version>_<arch>.deb; `cmake --install <build dir>` installs the same files.

# A system agent started by systemd belongs under /usr, where the unit expects it, unless the
# prefix was chosen on purpose.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
    set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Installation prefix" FORCE)
endif()

set(KESTRO_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
set(KESTRO_PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)
set(KESTRO_AGENT_PATH ${CMAKE_INSTALL_PREFIX}/sbin/kestro-agent)

install(TARGETS kestro-agent RUNTIME DESTINATION sbin
        PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                    WORLD_READ WORLD_EXECUTE)

# The man page carries @PROJECT_VERSION@ where the version goes.
configure_file(${KESTRO_PACKAGING_DIR}/kestro-agent.8 ${KESTRO_PACKAGING_OUT}/kestro-agent.8 @ONLY)
add_custom_command(
    OUTPUT ${KESTRO_PACKAGING_OUT}/kestro-agent.8.gz
    COMMAND sh -c "gzip -9 -n -c \"$0\" > \"$1\"" ${KESTRO_PACKAGING_OUT}/kestro-agent.8
            ${KESTRO_PACKAGING_OUT}/kestro-agent.8.gz
    DEPENDS ${KESTRO_PACKAGING_OUT}/kestro-agent.8
    COMMENT "Compressing the man page"
    VERBATIM)
add_custom_target(kestro-manpage ALL DEPENDS ${KESTRO_PACKAGING_OUT}/kestro-agent.8.gz)
install(FILES ${KESTRO_PACKAGING_OUT}/kestro-agent.8.gz DESTINATION share/man/man8)

configure_file(${KESTRO_PACKAGING_DIR}/kestro-agent.service.in
               ${KESTRO_PACKAGING_OUT}/kestro-agent.service @ONLY)
install(FILES ${KESTRO_PACKAGING_OUT}/kestro-agent.service DESTINATION /lib/systemd/system)
install(FILES ${KESTRO_PACKAGING_DIR}/kestro-agent.logrotate DESTINATION /etc/logrotate.d
        RENAME kestro-agent)

# The configuration holds the token: 0600 from the start. An install from source must not
# replace a configured file with the example (dpkg keeps it as a conffile on its own).
install(CODE "
    if(EXISTS \"\$ENV{DESTDIR}/etc/kestro-agent.conf\")
        message(STATUS \"Keeping the existing \$ENV{DESTDIR}/etc/kestro-agent.conf\")
    else()
        file(INSTALL DESTINATION /etc TYPE FILE
             PERMISSIONS OWNER_READ OWNER_WRITE
             FILES \"${KESTRO_PACKAGING_DIR}/kestro-agent.conf\")
    endif()")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestro-agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_CONTACT "kestro-agent maintainers <root@localhost>")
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
# The libraries the binary links (readelf -d), at the versions of Debian 12 it is built on.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libc6 (>= 2.34), libcpp-httplib0.11 (>= 0.11.4), libssl3 (>= 3.0.0), libstdc++6 (>= 12), libgcc-s1 (>= 3.0)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS logrotate)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${KESTRO_PACKAGING_DIR}/debian/conffiles;${KESTRO_PACKAGING_DIR}/debian/postinst;${KESTRO_PACKAGING_DIR}/debian/prerm;${KESTRO_PACKAGING_DIR}/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# Only what the install rules above name; the trial server and the tests stay out.
include(CPack)
