# One Debian package with every tool registered through add_bpf_tool and its
# manual page:  cmake --build .output --target package
# (writes .output/callmeter_VERSION_ARCH.deb).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The Maintainer field: a name and a mail address, as Debian policy has it.
set(CPACK_PACKAGE_CONTACT "callmeter maintainers <maintainers@callmeter.example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "BPF tracing tools: system-call tally and packet watcher")
# CPack takes the summary as the synopsis line and indents this text below it.
set(CPACK_PACKAGE_DESCRIPTION
    "tallier counts completed system calls per number, machine-wide, for one\n\
process or for one PID namespace, and prints the calls with the highest\n\
counts. On request it also counts errors and times, gives rows per process\n\
or per cgroup v2, counts only one cgroup or only the calls named, and\n\
exports its counters to Prometheus.\n\
.\n\
pktwatcher prints one line per IPv4 packet received on a network\n\
interface. On request it also shows IPv6 and the sending side, filters by\n\
protocol and port, prints JSON Lines, writes pcap capture files that\n\
tcpdump and Wireshark read, and exports per-interface counters to\n\
Prometheus.\n\
.\n\
Both load CO-RE BPF probes and need root and a kernel with BTF.")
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

# The copyright file and, the package being native, its changelog compressed
# as dpkg-parsechangelog and Debian's tools look for it.
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/changelog.gz
  COMMAND ${GZIP} -9n < ${CMAKE_SOURCE_DIR}/packaging/changelog > ${CMAKE_BINARY_DIR}/changelog.gz
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(package_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/changelog.gz)
install(FILES packaging/copyright ${CMAKE_BINARY_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${PROJECT_NAME})
include(CPack)
