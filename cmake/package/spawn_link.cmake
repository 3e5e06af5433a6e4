# Install step: a symbolic link `spawn_dir`/torvo to the installed bin/torvo,
# so that PVM finds the worker by name. `spawn_dir` is absolute, or relative
# to the prefix; DESTDIR, when set, is put in front of the link's place only.
if(IS_ABSOLUTE "${spawn_dir}")
  set(link_dir "${spawn_dir}")
else()
  set(link_dir "${CMAKE_INSTALL_PREFIX}/${spawn_dir}")
endif()
set(link "$ENV{DESTDIR}${link_dir}/torvo")
file(MAKE_DIRECTORY "$ENV{DESTDIR}${link_dir}")
message(STATUS "Installing: ${link} -> ${CMAKE_INSTALL_PREFIX}/bin/torvo")
file(CREATE_LINK "${CMAKE_INSTALL_PREFIX}/bin/torvo" "${link}" SYMBOLIC)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${link_dir}/torvo")
