# One Debian package with every tool registered through add_bpf_tool and its
# manual page:  cmake --build .output --target package
# (writes .output/callmeter_VERSION_ARCH.deb).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "callmeter maintainers <https://bugs.callmeter.example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "BPF tracing tools: system-call tally and receive-path packet watcher")
# CPack takes the summary as the synopsis line and indents this text below it.
set(CPACK_PACKAGE_DESCRIPTION
    "tallier counts completed system calls per number, machine-wide, for one\n\
process or for one PID namespace, and prints the calls with the highest\n\
counts. pktwatcher prints one line per IPv4 packet received on a network\n\
interface. Both load CO-RE BPF probes and need a kernel with BTF.")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# auditd supplies ausyscall, from which tallier takes the machine's
# system-call names; procps supplies ps for pktwatcher's namespace report.
# Both tools run without them.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "auditd, procps")
# The static tools need no shared library at all; a dynamic build depends on
# whatever dpkg-shlibdeps finds (libbpf, libc, libstdc++).
if(CALLMETER_STATIC)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
# The services' options are the administrator's: an upgrade keeps their edits.
file(WRITE ${CMAKE_BINARY_DIR}/conffiles "/etc/default/tallier-exporter\n/etc/default/pktwatcher-exporter\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/conffiles)
# The build keeps debug information for the build tree; the package does not.
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
