# -DKESTRO_PORTABLE=ON: one static, position-independent binary that needs nothing of the host
# but the kernel, for every x86-64 Linux from EL7's kernel (3.10) on. Everything comes from
# Debian: OpenSSL, zlib and brotli from their static libraries, libstdc++, libgcc and glibc
# static, and the HTTP library compiled in from Debian's own source package of the version
# the dynamic build links (scripts/setup.sh --release unpacks it under /usr/src).
#
# The binary loads no shared object of the host: src/portable_runtime.cpp pins glibc's name
# services to the files and dns back-ends built into its static libc (/etc/hosts, then DNS
# through /etc/resolv.conf, whatever nsswitch.conf says) and starts OpenSSL without reading
# OPENSSL_CONF or an openssl.cnf (README: what the portable binary gives up).
#
# The link prints three of glibc's notes, "Using '<function>' in statically linked
# applications requires at runtime the shared libraries from the glibc version used for
# linking". Each warns of a shared object loaded at run time, which would have to come from
# this very glibc (another one's libc.so.6 aborts the binary); none is loaded now, and
# scripts/portable-test.sh shows it under strace in a root holding Debian 11's glibc and
# libnss_myhostname:
# - 'getaddrinfo' (the HTTP library, server_api, proxy): the hosts database, whose modules
#   nsswitch.conf names; it is pinned to files and dns, both inside libc.a since glibc 2.34,
#   and so is every other database. AI_IDN, which would load libidn2, is never passed.
# - 'gethostbyname' (OpenSSL's deprecated BIO_gethostbyname, linked in with its socket BIO):
#   the same pinned hosts database.
# - 'dlopen' (OpenSSL's DSO code): engines and providers loaded from a file, which only a
#   configuration file or a load by name asks for; OpenSSL never reads one here, and the agent
#   loads none by name.
# glibc's other loader, iconv's gconv modules, gives no note and stays unused: the agent sets
# no locale, so only the conversions built into libc are ever needed. ld has no switch that
# silences one such note without silencing every warning, so the three stay, explained here.

# The same version as the shared library the dynamic build uses, so both builds speak one
# library; its flags (TLS, zlib, brotli) are taken from the package too.
execute_process(COMMAND dpkg-query -W "-f=\${source:Version}" libcpp-httplib-dev
                OUTPUT_VARIABLE KESTRO_HTTPLIB_DEBIAN_VERSION RESULT_VARIABLE status
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "The portable build needs libcpp-httplib-dev: sh scripts/setup.sh --release")
endif()
string(REGEX REPLACE "^[0-9]+:" "" KESTRO_HTTPLIB_UPSTREAM "${KESTRO_HTTPLIB_DEBIAN_VERSION}")
string(REGEX REPLACE "-[^-]*$" "" KESTRO_HTTPLIB_UPSTREAM "${KESTRO_HTTPLIB_UPSTREAM}")
set(KESTRO_HTTPLIB_SOURCE /usr/src/cpp-httplib-${KESTRO_HTTPLIB_UPSTREAM}
    CACHE PATH "Debian's cpp-httplib source, unpacked by scripts/setup.sh --release")
if(NOT EXISTS ${KESTRO_HTTPLIB_SOURCE}/httplib.h)
    message(FATAL_ERROR "${KESTRO_HTTPLIB_SOURCE}/httplib.h is missing: sh scripts/setup.sh --release")
endif()
message(STATUS "Portable: cpp-httplib ${KESTRO_HTTPLIB_DEBIAN_VERSION} from ${KESTRO_HTTPLIB_SOURCE}")

pkg_check_modules(HTTPLIB_PACKAGE REQUIRED cpp-httplib)
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_library(KESTRO_LIBZ_STATIC libz.a REQUIRED)
find_library(KESTRO_BROTLIENC_STATIC libbrotlienc.a REQUIRED)
find_library(KESTRO_BROTLIDEC_STATIC libbrotlidec.a REQUIRED)
find_library(KESTRO_BROTLICOMMON_STATIC libbrotlicommon.a REQUIRED)

# Under the name the dynamic build's pkg-config target has, so every target that links the
# HTTP library gets the compiled-in one without knowing which build this is.
add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED)
# A system directory for the compiler: the library's own header is not held to -Werror.
target_include_directories(PkgConfig::HTTPLIB SYSTEM INTERFACE ${KESTRO_HTTPLIB_SOURCE})
target_compile_options(PkgConfig::HTTPLIB INTERFACE ${HTTPLIB_PACKAGE_CFLAGS_OTHER})
target_link_libraries(PkgConfig::HTTPLIB INTERFACE ${KESTRO_BROTLIENC_STATIC} ${KESTRO_BROTLIDEC_STATIC}
                      ${KESTRO_BROTLICOMMON_STATIC} ${KESTRO_LIBZ_STATIC})

add_compile_definitions(KESTRO_PORTABLE)
add_compile_options(-fPIE)
# static-pie: glibc's own static start-up relocates the binary, so it keeps ASLR.
# Alone: with -static-libstdc++ or -static-libgcc beside it, GCC 12 links glibc dynamically
# again into a binary that cannot start. -static-pie already takes their static archives.
set(KESTRO_PORTABLE_LINK -static-pie)
