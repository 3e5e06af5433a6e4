# What `cmake --install` installs and what `cpack -G DEB` packs:
#   bin/master, bin/torvo, bin/pvm-srun (PVM_RSH inside a Slurm allocation)
#   LIBDIR/libcommunicate.{a,so}: the library (communicate/CMakeLists.txt),
#     static and shared, with the layers below it (records, platform) in it
#   LIBDIR/libcommunicate_fortran.{a,so}: the Fortran modules' code and the
#     external subroutines for FORTRAN 77 workers
#   include/communicate/: the library's public headers (its file set, the
#     generated contract.h, pool_constants.h and fcontract.h among them) and
#     in records/ the record headers they include; never the library's
#     internal headers
#   include/communicate/fortran/<compiler>-<version>/*.mod: the Fortran
#     module files, which only that compiler can read
#   LIBDIR/cmake/communicate/: the CMake package, targets
#     communicate::communicate (shared, C and C++), communicate::communicate_static,
#     communicate::fortran (shared) and communicate::fortran_static
#   LIBDIR/pkgconfig/communicate.pc and communicate-fortran.pc
#   share/doc/popmaster/: the READMEs, the copyright file, the changelog,
#     the example workers and masters
#   PYTHON_INSTALL_DIR/communicate/: the Python package (python/CMakeLists.txt;
#     lib/python3/dist-packages on Debian, where Debian's python3 looks
#     under /usr)
# LIBDIR is lib/<multiarch> on Debian (top-level CMakeLists.txt), else lib.
# PVM_SPAWN_DIR (cache) makes the install also put a link to torvo where
# PVM looks for programs; the Debian package always carries one in Debian's
# PVM directory, /usr/lib/pvm3/bin/<PVM architecture>.
include(CMakePackageConfigHelpers)

set(PVM_SPAWN_DIR "" CACHE PATH
    "Where the install puts a link to torvo for PVM to find (e.g. $HOME/pvm3/bin/LINUX64); relative to the prefix when not absolute; none when empty")

set(sanitizer_link_flags "")
if(ENABLE_SANITIZERS)
  # As communicate/CMakeLists.txt gives the CMake package's targets.
  set(sanitizer_link_flags -fsanitize=address,undefined)
endif()

# `cmake --build build --target installable` builds what the install takes
# (installed_targets and the changelog, top-level CMakeLists.txt), not the
# tests.
add_custom_target(installable)
add_dependencies(installable ${installed_targets} package_changelog)

install(TARGETS master torvo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS ${PROJECT_SOURCE_DIR}/tools/pvm-srun DESTINATION ${CMAKE_INSTALL_BINDIR})
# The library as the tree builds it: the static one is the target the
# tree's programs link.
install(TARGETS communicate communicate_shared communicate_fortran communicate_fortran_shared
        EXPORT communicateTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The record headers that the public headers include, in the library's own
# directory: they include each other by the name beside them.
install(FILES
          ${PROJECT_SOURCE_DIR}/records/include/records/channels.h
          ${PROJECT_SOURCE_DIR}/records/include/records/field.h
          ${PROJECT_SOURCE_DIR}/records/include/records/format.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/communicate/records)
install(DIRECTORY $<TARGET_PROPERTY:communicate_fortran,Fortran_MODULE_DIRECTORY>/
        DESTINATION ${fortran_module_dir} FILES_MATCHING PATTERN "*.mod")

set(package_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/communicate)
install(EXPORT communicateTargets NAMESPACE communicate:: DESTINATION ${package_cmake_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/package/communicateConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/communicateConfig.cmake INSTALL_DESTINATION ${package_cmake_dir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/communicateConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/communicateConfig.cmake
              ${CMAKE_BINARY_DIR}/package/communicateConfigVersion.cmake
        DESTINATION ${package_cmake_dir})

# pkg-config files, relocatable: the prefix is found from the file's place.
string(JOIN " " pc_sanitizer_flags ${sanitizer_link_flags})
file(RELATIVE_PATH pc_prefix_from_file /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" pc_prefix_from_file "${pc_prefix_from_file}")
foreach(pc communicate communicate-fortran)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/package/${pc}.pc.in ${CMAKE_BINARY_DIR}/package/${pc}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/package/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

# The copyright file and the changelog where Debian looks for them, the
# changelog compressed as Debian wants it (gzip -9, no time stamp), into
# changelog_gz (top-level CMakeLists.txt).
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/package/changelog changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^popmaster \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "cmake/package/changelog: its first entry is not version ${PROJECT_VERSION}")
endif()
add_custom_command(OUTPUT ${changelog_gz}
  COMMAND gzip -9n -c ${CMAKE_CURRENT_LIST_DIR}/package/changelog > ${changelog_gz}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/package/changelog VERBATIM)
add_custom_target(package_changelog ALL DEPENDS ${changelog_gz})
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${CMAKE_CURRENT_LIST_DIR}/package/copyright
              ${changelog_gz}
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/workers/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
        RENAME writing-a-worker.md)
# (The example worker in Python stays executable: PVM starts it as it is.)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/workers ${PROJECT_SOURCE_DIR}/examples/masters
                  ${PROJECT_SOURCE_DIR}/examples/slurm
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples USE_SOURCE_PERMISSIONS)

# The link to torvo where PVM looks for it. `cmake -DPVM_SPAWN_DIR=DIR -P
# cmake_install.cmake` names another directory at install time.
set(spawn_link_script ${CMAKE_CURRENT_LIST_DIR}/package/spawn_link.cmake)
install(CODE "if(NOT DEFINED PVM_SPAWN_DIR)
  set(PVM_SPAWN_DIR \"${PVM_SPAWN_DIR}\")
endif()
if(PVM_SPAWN_DIR)
  set(spawn_dir \"\${PVM_SPAWN_DIR}\")
  include(\"${spawn_link_script}\")
endif()")

# The Debian package.
execute_process(COMMAND pvmgetarch OUTPUT_VARIABLE pvm_arch OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE pvmgetarch_status)
if(NOT pvmgetarch_status EQUAL 0 OR pvm_arch STREQUAL "")
  set(pvm_arch LINUX64)
endif()
set(DEB_PVM_SPAWN_DIR /usr/lib/pvm3/bin/${pvm_arch})
configure_file(${CMAKE_CURRENT_LIST_DIR}/package/deb_spawn_link.cmake.in
               ${CMAKE_BINARY_DIR}/package/deb_spawn_link.cmake @ONLY)
set(CPACK_PACKAGE_NAME popmaster)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(DEB_MAINTAINER "popmaster maintainers <maintainers@users.noreply.c-seed-2801c66c.example>"
    CACHE STRING "The Maintainer field of the Debian package: name <address>")
set(CPACK_PACKAGE_CONTACT "${DEB_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "population master on PVM with its worker and library")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The master of a master/worker computation on a PVM 3.4 virtual machine:
it reads a population's density and temperature tables, hands one job
per individual to worker tasks over the hosts of the virtual machine and
prints every result in a fixed-width layout. A lost worker or host costs
only its job; a journal lets a killed run resume.
.
The package holds the master, the sample worker torvo, and the
communicate library (C, C++, Fortran and FORTRAN 77) for workers and
for masters of one's own, with its CMake and pkg-config files, and
the Python package communicate for workers written in Python.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
# pvm brings the daemon, python3 and python3-numpy what the Python package
# needs; dpkg-shlibdeps adds the shared libraries the programs and
# libraries load (libpvm3 among them), each once.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pvm, python3, python3-numpy")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The shlibs file tells dpkg-shlibdeps of another package which package
# provides libcommunicate; the trigger runs ldconfig after the install; the
# prerm removes the Python package's bytecode (py3clean) before a removal.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/package/triggers
                                       ${CMAKE_CURRENT_LIST_DIR}/package/prerm)
# RelWithDebInfo builds carry their debugging information; the package not.
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_SCRIPTS ${CMAKE_BINARY_DIR}/package/deb_spawn_link.cmake)
include(CPack)
