# SPDX-License-Identifier: Apache-2.0
# Where `cmake --install` puts things, and the Debian package CPack makes of it.
include(GNUInstallDirs)

# Programs of the main package ("vmherd" component), one name each; a program not
# built in this tree is skipped.
set(VMHERD_PROGRAMS
  vmherd
  vmherd-report
)
# Stand-ins for VirtualBox and the client, for trying jobs: a component of their
# own, in a private folder, so that no "VBoxManage" of ours lands on a host's PATH.
set(VMHERD_STANDINS
  VBoxManage
  vbox-sim-vm
  orvex-client-sim
)
set(VMHERD_STANDIN_DIR lib/vmherd/standins)
# A folder per package, as Debian lays it out.
set(VMHERD_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/vmherd)

foreach(p IN LISTS VMHERD_PROGRAMS)
  if(TARGET ${p})
    install(TARGETS ${p} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT vmherd)
  endif()
endforeach()
foreach(p IN LISTS VMHERD_STANDINS)
  if(TARGET ${p})
    install(TARGETS ${p} RUNTIME DESTINATION ${VMHERD_STANDIN_DIR} COMPONENT standins)
  endif()
endforeach()
install(FILES packaging/copyright DESTINATION ${VMHERD_DOC_DIR} COMPONENT vmherd)
install(FILES docs/jobs.md docs/qemu-guest.md DESTINATION ${VMHERD_DOC_DIR} COMPONENT vmherd)

# vmherd(1) from the program's own --help text, made when the program is.
if(TARGET vmherd AND NOT VMHERD_FUZZ)
  set(man ${CMAKE_BINARY_DIR}/man/vmherd.1.gz)
  add_custom_command(
    OUTPUT ${man}
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:vmherd> -DOUT=${man}
            -DVERSION=${PROJECT_VERSION} -P ${PROJECT_SOURCE_DIR}/cmake/manpage.cmake
    DEPENDS vmherd ${PROJECT_SOURCE_DIR}/cmake/manpage.cmake
    COMMENT "Writing the vmherd(1) man page from vmherd --help")
  add_custom_target(vmherd-manpage ALL DEPENDS ${man})
  install(FILES ${man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT vmherd)
endif()
# vmherd-report(1) is written by hand.
if(TARGET vmherd-report AND NOT VMHERD_FUZZ)
  set(report_man ${CMAKE_BINARY_DIR}/man/vmherd-report.1.gz)
  add_custom_command(
    OUTPUT ${report_man}
    COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/packaging/vmherd-report.1
            -DOUT=${report_man} -P ${PROJECT_SOURCE_DIR}/cmake/gzip.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/vmherd-report.1 ${PROJECT_SOURCE_DIR}/cmake/gzip.cmake
    COMMENT "Compressing the vmherd-report(1) man page")
  add_custom_target(vmherd-report-manpage ALL DEPENDS ${report_man})
  install(FILES ${report_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT vmherd)
endif()

# ---- the package: only the "vmherd" component
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vmherd)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "vmherd developers <vmherd@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "runs a volunteer-computing project's job inside a virtual machine")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "vmherd is started by the volunteer's client in a task's slot directory. It creates or reuses a virtual machine in VirtualBox (through VBoxManage) or QEMU, supervises it once a second and reports progress, checkpoints and the job's end to the client. vmherd-report draws its task logs as an HTML page.")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
# Either hypervisor runs the jobs.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "virtualbox | qemu-system-x86")
# With QEMU, a guest allowed on the network reaches it through passt (never the host's loopback).
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "passt")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL vmherd)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS OFF)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
find_program(DPKG_SHLIBDEPS dpkg-shlibdeps)
if(DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()
find_program(DPKG dpkg)
if(DPKG)
  execute_process(COMMAND ${DPKG} --print-architecture OUTPUT_VARIABLE deb_arch
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${deb_arch})
  set(CPACK_DEBIAN_FILE_NAME vmherd_${PROJECT_VERSION}_${deb_arch}.deb)
endif()
include(CPack)
