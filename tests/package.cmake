# The installed package: install into a temporary prefix and check it
# (tests/package/install.sh), build the example workers out of tree against
# it (examples.sh), build and unpack the Debian package (deb.sh), then run
# the master with each example worker, with the installed torvo and with the
# unpacked master and torvo (package_test). The fixtures share one work
# directory under the build directory.
set(package_work ${CMAKE_BINARY_DIR}/package-test)
set(package_scripts ${CMAKE_CURRENT_SOURCE_DIR}/package)

add_test(NAME package.install
         COMMAND ${package_scripts}/install.sh ${CMAKE_BINARY_DIR} ${package_work})
add_test(NAME package.examples
         COMMAND ${package_scripts}/examples.sh ${PROJECT_SOURCE_DIR} ${package_work})
add_test(NAME package.deb
         COMMAND ${package_scripts}/deb.sh ${CMAKE_BINARY_DIR} ${package_work}/deb)
set_tests_properties(package.install PROPERTIES FIXTURES_SETUP package_prefix TIMEOUT 120)
set_tests_properties(package.examples PROPERTIES
  FIXTURES_REQUIRED package_prefix FIXTURES_SETUP package_examples TIMEOUT 300)
# After the install: both write the build's install manifest.
set_tests_properties(package.deb PROPERTIES
  FIXTURES_REQUIRED package_prefix FIXTURES_SETUP package_deb TIMEOUT 300)
set_tests_properties(package.install package.examples package.deb PROPERTIES LABELS "package")

add_executable(package_test package_test.cpp)
target_link_libraries(package_test PRIVATE tests_common GTest::gtest GTest::gtest_main communicate records)
target_compile_definitions(package_test PRIVATE
  PACKAGE_TEST_DIR="${package_work}" PACKAGE_EXAMPLES_DIR="${PROJECT_SOURCE_DIR}/examples")
add_dependencies(package_test master torvo torvo_bits_master)
add_test(NAME package.masters COMMAND package_test --gtest_filter=ExampleMasters.*)
set_tests_properties(package.masters PROPERTIES
  FIXTURES_REQUIRED package_examples LABELS "package;pvm" TIMEOUT 300)
# The installed master starting its own virtual machine (--vm).
add_test(NAME package.vm COMMAND package_test --gtest_filter=InstalledVm.*)
set_tests_properties(package.vm PROPERTIES
  FIXTURES_REQUIRED package_prefix LABELS "package;pvm;vm" TIMEOUT 120)
foreach(run c fortran f77 pkgconfig spawnlink deb)
  add_test(NAME package.run.${run}
           COMMAND package_test --gtest_filter=Installed/PackageRuns.*/${run})
  set(fixtures package_examples)
  if(run STREQUAL "deb")
    set(fixtures package_deb)
  elseif(run STREQUAL "spawnlink")
    set(fixtures package_prefix)
  endif()
  set_tests_properties(package.run.${run} PROPERTIES
    FIXTURES_REQUIRED "${fixtures}" LABELS "package;pvm" TIMEOUT 120)
endforeach()
