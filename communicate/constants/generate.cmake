# Writes the shared values of constants.cmake in every language that needs
# them, at configure time (a change of the list or of a template configures
# again):
#   <c_dir>/communicate/contract.h         from contract.h.in
#   <c_dir>/communicate/pool_constants.h   from pool_constants.h.in
#   <c_dir>/communicate/fcontract.h        from fcontract.h.in (FORTRAN 77)
#   <fortran_dir>/contract.inc             the module communicate's parameters
#   <fortran_dir>/pool_constants.inc       the module communicate_pool's
#   <python_dir>/communicate/_constants.py the Python package's (optional)
#   generate_constants(<c_dir> <fortran_dir> [<python_dir>])

# Each entry of the list is kept in variables of its own, so that a meaning
# may hold any character (a CMake list would split it at a semicolon):
# _<group>_entries holds the entries' numbers, _<group>_<n>_{c_name,c_value,
# f_name,f_value,meaning} their fields.

# C: one enum per group, each constant with its meaning as a comment.
function(_constants_c_enum out group)
  set(width 0)
  foreach(n IN LISTS _${group}_entries)
    string(LENGTH "${_${group}_${n}_c_name} = ${_${group}_${n}_c_value}," length)
    if(length GREATER width)
      set(width ${length})
    endif()
  endforeach()
  list(LENGTH _${group}_entries count)
  set(text "enum {\n")
  foreach(n IN LISTS _${group}_entries)
    set(entry "${_${group}_${n}_c_name} = ${_${group}_${n}_c_value}")
    if(n LESS count)
      string(APPEND entry ",")
    endif()
    set(meaning "${_${group}_${n}_meaning}")
    if(meaning STREQUAL "")
      string(APPEND text "  ${entry}\n")
    else()
      string(LENGTH "${entry}" length)
      math(EXPR pad "${width} - ${length} + 1")
      string(REPEAT " " ${pad} spaces)
      string(APPEND text "  ${entry}${spaces}/* ${meaning} */\n")
    endif()
  endforeach()
  string(APPEND text "};")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# C: a macro per text (a string cannot be an enum constant).
function(_constants_c_defines out group)
  set(width 0)
  foreach(n IN LISTS _${group}_entries)
    string(LENGTH "${_${group}_${n}_c_name} ${_${group}_${n}_c_value}" length)
    if(length GREATER width)
      set(width ${length})
    endif()
  endforeach()
  set(text "")
  foreach(n IN LISTS _${group}_entries)
    set(entry "${_${group}_${n}_c_name} ${_${group}_${n}_c_value}")
    string(LENGTH "${entry}" length)
    math(EXPR pad "${width} - ${length} + 1")
    string(REPEAT " " ${pad} spaces)
    string(APPEND text "#define ${entry}${spaces}/* ${_${group}_${n}_meaning} */\n")
  endforeach()
  string(STRIP "${text}" text)
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Fortran (free form, inside a module): public named constants.
function(_constants_fortran out group)
  set(text "")
  foreach(n IN LISTS _${group}_entries)
    string(TOLOWER "${_${group}_${n}_f_name}" name)
    set(value "${_${group}_${n}_f_value}")
    if(value MATCHES "^'")
      set(declaration "character(len=*), parameter, public :: ${name} = ${value}")
    else()
      set(declaration "integer, parameter, public :: ${name} = ${value}")
    endif()
    set(meaning "${_${group}_${n}_meaning}")
    if(meaning STREQUAL "")
      string(APPEND text "${declaration}\n")
    else()
      string(APPEND text "${declaration}  ! ${meaning}\n")
    endif()
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# FORTRAN 77: a type statement and a PARAMETER statement per constant, from
# column 7 and within 72 columns, so that the file reads as fixed form and
# as free form alike; comments begin with ! in column 1.
function(_constants_f77 out group)
  set(text "")
  foreach(n IN LISTS _${group}_entries)
    set(name "${_${group}_${n}_f_name}")
    set(value "${_${group}_${n}_f_value}")
    if(value MATCHES "^'")
      set(type "CHARACTER*(*)")
    else()
      set(type "INTEGER")
    endif()
    foreach(line "!     ${_${group}_${n}_meaning}" "      ${type} ${name}"
                 "      PARAMETER (${name} = ${value})")
      string(LENGTH "${line}" length)
      if(length GREATER 72)
        message(FATAL_ERROR "constants: a line of fcontract.h is longer than 72 columns: ${line}")
      endif()
      string(APPEND text "${line}\n")
    endforeach()
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Python: a text as a string literal (a meaning may hold any character).
function(_constants_python_string out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

# Python: module-level names, each with its meaning as a comment; `prefix`
# is taken off the C name (COMM_TAG_JOB is TAG_JOB).
function(_constants_python out group prefix)
  set(text "")
  foreach(n IN LISTS _${group}_entries)
    string(REGEX REPLACE "^${prefix}" "" name "${_${group}_${n}_c_name}")
    set(line "${name} = ${_${group}_${n}_c_value}")
    set(meaning "${_${group}_${n}_meaning}")
    if(NOT meaning STREQUAL "")
      string(APPEND line "  # ${meaning}")
    endif()
    string(APPEND text "${line}\n")
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Python: a tuple of (value, name, meaning), the name in lower case
# without `prefix` (COMM_POOL_JOB_LOST is "job_lost").
function(_constants_python_table out group prefix)
  set(text "(\n")
  foreach(n IN LISTS _${group}_entries)
    string(REGEX REPLACE "^${prefix}" "" name "${_${group}_${n}_c_name}")
    string(TOLOWER "${name}" name)
    _constants_python_string(meaning "${_${group}_${n}_meaning}")
    string(APPEND text "    (${_${group}_${n}_c_value}, \"${name}\", ${meaning}),\n")
  endforeach()
  string(APPEND text ")")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

macro(_constant group c_name f_name c_value f_value meaning)
  if("${meaning}" MATCHES "\\*/")
    message(FATAL_ERROR "constants: ${c_name}: a meaning must not hold */")
  endif()
  list(LENGTH _${group}_entries _n)
  math(EXPR _n "${_n} + 1")
  list(APPEND _${group}_entries ${_n})
  set(_${group}_${_n}_c_name "${c_name}")
  set(_${group}_${_n}_c_value "${c_value}")
  set(_${group}_${_n}_f_name "${f_name}")
  set(_${group}_${_n}_f_value "${f_value}")
  set(_${group}_${_n}_meaning "${meaning}")
endmacro()

macro(_integer_value name value)
  if(NOT "${value}" MATCHES "^-?[0-9]+$")
    message(FATAL_ERROR "constants: ${name}: ${value} is not an integer")
  endif()
endmacro()

macro(contract_text name text meaning)
  if("${text}" MATCHES "[\"'\\\\]")
    message(FATAL_ERROR "constants: COMM_${name}: a text must not hold quotes or backslashes")
  endif()
  _constant(contract_text COMM_${name} COMM_${name} "\"${text}\"" "'${text}'" "${meaning}")
endmacro()

macro(contract_integer name value meaning)
  _integer_value(COMM_${name} "${value}")
  _constant(contract COMM_${name} COMM_${name} "${value}" "${value}" "${meaning}")
endmacro()

macro(pool_status name value meaning)
  _integer_value(COMM_POOL_${name} "${value}")
  _constant(pool_status COMM_POOL_${name} POOL_${name} "${value}" "${value}" "${meaning}")
endmacro()

macro(pool_progress name value meaning)
  _integer_value(COMM_PROGRESS_${name} "${value}")
  _constant(pool_progress COMM_PROGRESS_${name} PROGRESS_${name} "${value}" "${value}"
            "${meaning}")
endmacro()

function(generate_constants c_dir fortran_dir)
  set(python_dir "${ARGV2}")
  set(here ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  include(${here}/constants.cmake)

  _constants_c_defines(contract_c_texts contract_text)
  _constants_c_enum(contract_c_integers contract)
  _constants_c_enum(pool_c_statuses pool_status)
  _constants_c_enum(pool_c_progress pool_progress)
  configure_file(${here}/contract.h.in ${c_dir}/communicate/contract.h @ONLY)
  configure_file(${here}/pool_constants.h.in ${c_dir}/communicate/pool_constants.h @ONLY)

  # The modules' include files.
  set(generated "! Generated from communicate/constants/constants.cmake: edit the list there.\n")
  _constants_fortran(texts contract_text)
  _constants_fortran(integers contract)
  file(CONFIGURE OUTPUT ${fortran_dir}/contract.inc CONTENT "${generated}${texts}${integers}" @ONLY)
  _constants_fortran(statuses pool_status)
  _constants_fortran(progress pool_progress)
  file(CONFIGURE OUTPUT ${fortran_dir}/pool_constants.inc
       CONTENT "${generated}${statuses}${progress}" @ONLY)

  # The FORTRAN 77 include.
  _constants_f77(f77_texts contract_text)
  _constants_f77(f77_integers contract)
  set(contract_f77 "${f77_texts}${f77_integers}")
  string(STRIP "${contract_f77}" contract_f77)
  configure_file(${here}/fcontract.h.in ${c_dir}/communicate/fcontract.h @ONLY)

  # The Python package's module.
  if(python_dir)
    _constants_python(python_texts contract_text COMM_)
    _constants_python(python_integers contract COMM_)
    _constants_python_table(python_statuses pool_status COMM_POOL_)
    _constants_python(python_progress pool_progress COMM_)
    configure_file(${here}/constants.py.in ${python_dir}/communicate/_constants.py @ONLY)
  endif()
endfunction()
