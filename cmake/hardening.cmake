# The Debian hardening flags, in every optimised build and not only the package's: the agent
# runs as root and parses what the network sends it. They come from dpkg-buildflags with
# hardening=+all (bookworm's defaults leave out BIND_NOW), keeping only the hardening flags so
# that the build type still decides -O and -g. A machine without dpkg-dev gets bookworm's set.
#
# Debug builds get none: _FORTIFY_SOURCE needs optimisation. The sanitizer build neither:
# AddressSanitizer intercepts the very functions that _FORTIFY_SOURCE replaces by their
# checked forms, and that build is never shipped.
if(KESTRO_SANITIZE OR NOT CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
    return()
endif()

set(KESTRO_HARDENING_COMPILE -fstack-protector-strong -D_FORTIFY_SOURCE=2 -Wformat
                             -Werror=format-security)
set(KESTRO_HARDENING_LINK -Wl,-z,relro -Wl,-z,now)
find_program(DPKG_BUILDFLAGS dpkg-buildflags)
if(DPKG_BUILDFLAGS)
    set(KESTRO_HARDENING_COMPILE)
    set(KESTRO_HARDENING_LINK)
    foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
        execute_process(
            COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                    ${DPKG_BUILDFLAGS} --get ${kind}
            OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
            RESULT_VARIABLE status)
        if(NOT status EQUAL 0)
            message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed: ${status}")
        endif()
        separate_arguments(flags UNIX_COMMAND "${flags}")
        foreach(flag IN LISTS flags)
            if(kind STREQUAL LDFLAGS)
                if(flag MATCHES "^-Wl,-z,")
                    list(APPEND KESTRO_HARDENING_LINK ${flag})
                endif()
            elseif(flag MATCHES "^(-fstack-protector|-fstack-clash-protection|-fcf-protection|-mbranch-protection|-U_FORTIFY_SOURCE|-D_FORTIFY_SOURCE|-Wformat|-Werror=format-security)")
                list(APPEND KESTRO_HARDENING_COMPILE ${flag})
            endif()
        endforeach()
    endforeach()
endif()
list(REMOVE_DUPLICATES KESTRO_HARDENING_COMPILE)
message(STATUS "Hardening: ${KESTRO_HARDENING_COMPILE} ${KESTRO_HARDENING_LINK}")
add_compile_options(${KESTRO_HARDENING_COMPILE})
add_link_options(${KESTRO_HARDENING_LINK})
