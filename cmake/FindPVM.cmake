# Finds the PVM 3 library and header and provides the imported target PVM::pvm3.
#   PVM_FOUND, PVM_INCLUDE_DIR, PVM_LIBRARY
#   PVM_STATIC_LIBRARY, TIRPC_STATIC_LIBRARY: the archives of libpvm3 and of
#   the XDR library it calls, when installed
#
# A program whose property PVM_BUILT_IN is true (lean_program, Programs.cmake)
# links the two archives in place of the shared libpvm3, when both are there;
# every other target links the shared library.
find_path(PVM_INCLUDE_DIR pvm3.h PATHS /usr/include /usr/local/include /usr/lib/pvm3/include)
find_library(PVM_LIBRARY NAMES pvm3 PATHS /usr/lib/pvm3/lib)
find_library(PVM_STATIC_LIBRARY NAMES libpvm3.a PATHS /usr/lib/pvm3/lib)
find_library(TIRPC_STATIC_LIBRARY NAMES libtirpc.a)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(PVM REQUIRED_VARS PVM_LIBRARY PVM_INCLUDE_DIR)

if(PVM_FOUND AND NOT TARGET PVM::pvm3)
  add_library(PVM::pvm3 INTERFACE IMPORTED)
  if(PVM_STATIC_LIBRARY AND TIRPC_STATIC_LIBRARY)
    # Evaluated for the program being linked, wherever PVM::pvm3 reaches it.
    set(built_in "$<BOOL:$<TARGET_PROPERTY:PVM_BUILT_IN>>")
    set(pvm_link "$<IF:${built_in},${PVM_STATIC_LIBRARY},${PVM_LIBRARY}>"
                 "$<${built_in}:${TIRPC_STATIC_LIBRARY}>")
  else()
    set(pvm_link "${PVM_LIBRARY}")
  endif()
  set_target_properties(PVM::pvm3 PROPERTIES
    INTERFACE_LINK_LIBRARIES "${pvm_link}"
    INTERFACE_INCLUDE_DIRECTORIES "${PVM_INCLUDE_DIR}")
endif()
mark_as_advanced(PVM_INCLUDE_DIR PVM_LIBRARY PVM_STATIC_LIBRARY TIRPC_STATIC_LIBRARY)
