# Install step: a symbolic link `spawn_dir`/torvo to the installed bin/torvo,
# so that PVM finds the worker by name. `spawn_dir` is absolute, or relative
# to the prefix; DESTDIR, when set, is put in front of the link's place only.
# The link names its target by the absolute path, or relative to its own
# place when `spawn_link_relative` is set (the Debian package: both lie
# under /usr).
if(IS_ABSOLUTE "${spawn_dir}")
  set(link_dir "${spawn_dir}")
else()
  set(link_dir "${CMAKE_INSTALL_PREFIX}/${spawn_dir}")
endif()
set(link "$ENV{DESTDIR}${link_dir}/torvo")
set(target "${CMAKE_INSTALL_PREFIX}/bin/torvo")
if(spawn_link_relative)
  file(RELATIVE_PATH target "${link_dir}" "${target}")
endif()
file(MAKE_DIRECTORY "$ENV{DESTDIR}${link_dir}")
message(STATUS "Installing: ${link} -> ${target}")
file(CREATE_LINK "${target}" "${link}" SYMBOLIC)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${link_dir}/torvo")
