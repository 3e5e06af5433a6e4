# What `cmake --install` installs and what `cpack -G DEB` packs:
#   bin/master, bin/torvo, bin/pvm-srun (PVM_RSH inside a Slurm allocation)
#   lib/libcommunicate.{a,so}: the library with the layers below it
#     (records, platform) folded in, so that it carries all it needs
#   lib/libcommunicate_fortran.{a,so}: the Fortran module's code and the
#     external subroutines for FORTRAN 77 workers
#   include/communicate/{communicate.h,contract.h,communicate_c.h,pool.h,
#     pool_c.h,vm.h} and the record headers they include (include/records/);
#     never the library's internal headers
#   include/communicate/fortran/<compiler>-<version>/*.mod: the Fortran
#     module files, which only that compiler can read
#   lib/cmake/communicate/: the CMake package, targets communicate::communicate
#     (shared, C and C++), communicate::communicate_static,
#     communicate::fortran (shared) and communicate::fortran_static
#   lib/pkgconfig/communicate.pc and communicate-fortran.pc
#   share/doc/popmaster/: the READMEs, the example workers and masters
# PVM_SPAWN_DIR (cache) makes the install also put a link to torvo where
# PVM looks for programs; the Debian package always carries one in Debian's
# PVM directory, /usr/lib/pvm3/bin/<PVM architecture>.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(PVM_SPAWN_DIR "" CACHE PATH
    "Where the install puts a link to torvo for PVM to find (e.g. $HOME/pvm3/bin/LINUX64); relative to the prefix when not absolute; none when empty")

set(package_lib_dir ${CMAKE_BINARY_DIR}/package/lib)
string(TOLOWER "${CMAKE_Fortran_COMPILER_ID}" fortran_compiler)
set(fortran_module_tag "${fortran_compiler}-${CMAKE_Fortran_COMPILER_VERSION}")
set(fortran_module_dir ${CMAKE_INSTALL_INCLUDEDIR}/communicate/fortran/${fortran_module_tag})
set(sanitizer_link_flags "")
if(ENABLE_SANITIZERS)
  # A library built with the sanitizers needs their runtimes first in every
  # program that links it: its users link with the same flags.
  set(sanitizer_link_flags -fsanitize=address,undefined)
endif()

# The installed libraries reuse the objects of the in-tree ones, compiled
# position-independent for the shared library.
set(library_layers records platform communicate)
set_target_properties(${library_layers} communicate_fortran PROPERTIES POSITION_INDEPENDENT_CODE ON)
set(library_objects)
foreach(layer IN LISTS library_layers)
  list(APPEND library_objects $<TARGET_OBJECTS:${layer}>)
endforeach()

add_library(communicate_shared SHARED ${library_objects})
add_library(communicate_static STATIC ${library_objects})
target_link_libraries(communicate_shared PRIVATE PVM::pvm3)
target_link_options(communicate_shared INTERFACE ${sanitizer_link_flags})
# A static link needs libpvm3 and the C++ runtime as well.
target_link_libraries(communicate_static INTERFACE
  $<BUILD_INTERFACE:PVM::pvm3> $<INSTALL_INTERFACE:pvm3> stdc++ m)
target_link_options(communicate_static INTERFACE ${sanitizer_link_flags})

add_library(communicate_fortran_shared SHARED $<TARGET_OBJECTS:communicate_fortran>)
add_library(communicate_fortran_static STATIC $<TARGET_OBJECTS:communicate_fortran>)
target_link_libraries(communicate_fortran_shared PUBLIC communicate_shared)
target_link_libraries(communicate_fortran_static PUBLIC communicate_static)

foreach(target communicate_shared communicate_static)
  target_include_directories(${target} INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME communicate)
endforeach()
foreach(target communicate_fortran_shared communicate_fortran_static)
  target_include_directories(${target} INTERFACE $<INSTALL_INTERFACE:${fortran_module_dir}>)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME communicate_fortran LINKER_LANGUAGE Fortran)
endforeach()
foreach(target communicate_shared communicate_fortran_shared)
  set_target_properties(${target} PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
    INSTALL_RPATH "$ORIGIN" LIBRARY_OUTPUT_DIRECTORY ${package_lib_dir})
endforeach()
set_target_properties(communicate_static communicate_fortran_static PROPERTIES
  ARCHIVE_OUTPUT_DIRECTORY ${package_lib_dir})
set_target_properties(communicate_shared PROPERTIES EXPORT_NAME communicate)
set_target_properties(communicate_static PROPERTIES EXPORT_NAME communicate_static)
set_target_properties(communicate_fortran_shared PROPERTIES EXPORT_NAME fortran)
set_target_properties(communicate_fortran_static PROPERTIES EXPORT_NAME fortran_static)

install(TARGETS master torvo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS ${PROJECT_SOURCE_DIR}/tools/pvm-srun DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS communicate_shared communicate_static communicate_fortran_shared
                communicate_fortran_static
        EXPORT communicateTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# Every public header of the library: the directory holds no other.
file(GLOB communicate_public_headers CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/communicate/include/communicate/*.h)
install(FILES ${communicate_public_headers}
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/communicate)
install(FILES
          ${PROJECT_SOURCE_DIR}/records/include/records/channels.h
          ${PROJECT_SOURCE_DIR}/records/include/records/field.h
          ${PROJECT_SOURCE_DIR}/records/include/records/format.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/records)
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
foreach(pc communicate communicate-fortran)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/package/${pc}.pc.in ${CMAKE_BINARY_DIR}/package/${pc}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/package/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/workers/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
        RENAME writing-a-worker.md)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/workers ${PROJECT_SOURCE_DIR}/examples/masters
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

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
set(CPACK_PACKAGE_CONTACT "popmaster developers <popmaster@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Population master on PVM, its worker torvo and the communicate library for workers")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pvm, libpvm3")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_INSTALL_SCRIPTS ${CMAKE_BINARY_DIR}/package/deb_spawn_link.cmake)
include(CPack)
