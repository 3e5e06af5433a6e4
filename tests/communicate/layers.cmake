# The layers hold at the linker: the objects of each folder use only symbols
# defined in the folders below it. From the bottom up:
#   platform, records, core, worker | run | vm (none uses another), farm,
#   bindings, driver
# OBJECTS names a file with one line per object file, "<folder> <path>";
# the folder "communicate" is the library's, whose objects lie under
# communicate.dir/<folder>/ by their source's folder.
# Every reference from an object to a symbol defined (strongly) in a folder
# that is not below its own is named, and the check fails.
#   cmake -DNM=<nm> -DOBJECTS=<file> [-DSOURCES=<communicate/>] -P layers.cmake
# With SOURCES, the includes of the library's private headers too.
if(NOT NM OR NOT OBJECTS)
  message(FATAL_ERROR "layers.cmake: give -DNM=<nm> -DOBJECTS=<file>")
endif()

set(rank_platform 0)
set(rank_records 1)
set(rank_core 2)
set(rank_worker 3)
set(rank_run 3)
set(rank_vm 3)
set(rank_farm 4)
set(rank_bindings 5)
set(rank_driver 6)

file(STRINGS ${OBJECTS} entries)
if(NOT entries)
  message(FATAL_ERROR "layers.cmake: ${OBJECTS} names no object file")
endif()

# The folder of each object: folder_of_<path>.
set(objects "")
foreach(entry IN LISTS entries)
  string(REGEX MATCH "^([a-z_]+) (.+)$" matched "${entry}")
  set(folder ${CMAKE_MATCH_1})
  set(object ${CMAKE_MATCH_2})
  if(folder STREQUAL "communicate")
    if(NOT object MATCHES "/communicate\\.dir/([a-z_]+)/")
      message(FATAL_ERROR "layers.cmake: ${object} lies in no folder of the library")
    endif()
    set(folder ${CMAKE_MATCH_1})
  endif()
  if(NOT DEFINED rank_${folder})
    message(FATAL_ERROR "layers.cmake: ${object} lies in no known folder (${folder})")
  endif()
  set(folder_of_${object} ${folder})
  list(APPEND objects ${object})
endforeach()

# Where each symbol is defined: def_<symbol> holds the folder. Strong
# definitions only: an inline function or a template is weak and may be
# emitted in any folder that uses it.
execute_process(COMMAND ${NM} -A --defined-only --extern-only ${objects}
                OUTPUT_VARIABLE defined RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "layers.cmake: ${NM} failed on the objects")
endif()
string(REGEX MATCHALL "[^\n]+: *[0-9a-f]* [TDBR] [^\n]+" strong "${defined}")
foreach(line IN LISTS strong)
  string(REGEX MATCH "^(.+): *[0-9a-f]* [TDBR] (.+)$" matched "${line}")
  set(def_${CMAKE_MATCH_2} ${folder_of_${CMAKE_MATCH_1}})
endforeach()

set(upward 0)
execute_process(COMMAND ${NM} -A --undefined-only ${objects} OUTPUT_VARIABLE undefined
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "layers.cmake: ${NM} failed on the objects")
endif()
string(REGEX MATCHALL "[^\n]+: +U [^\n]+" used "${undefined}")
foreach(line IN LISTS used)
  string(REGEX MATCH "^(.+): +U (.+)$" matched "${line}")
  set(object ${CMAKE_MATCH_1})
  set(symbol ${CMAKE_MATCH_2})
  if(NOT DEFINED def_${symbol})
    continue()  # outside the project (PVM, the C and C++ libraries)
  endif()
  set(folder ${folder_of_${object}})
  set(owner ${def_${symbol}})
  if(owner STREQUAL folder OR rank_${owner} LESS rank_${folder})
    continue()
  endif()
  get_filename_component(name ${object} NAME)
  execute_process(COMMAND c++filt ${symbol} OUTPUT_VARIABLE readable
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(status EQUAL 0 AND readable)
    set(symbol "${readable}")
  endif()
  message(SEND_ERROR "${folder}/${name} uses ${symbol}, defined in ${owner}/, "
                     "which is not below ${folder}/")
  math(EXPR upward "${upward} + 1")
endforeach()

# The same for the library's private headers: a source of a folder includes
# none of a folder that is not below it (a declaration there would let it
# call up, the body's folder hidden behind the header's).
if(SOURCES)
  foreach(folder IN ITEMS core worker run vm farm bindings)
    file(GLOB files ${SOURCES}/${folder}/*.h ${SOURCES}/${folder}/*.cpp)
    foreach(file IN LISTS files)
      file(STRINGS ${file} includes REGEX "^#include \"[a-z_]+/")
      foreach(line IN LISTS includes)
        string(REGEX MATCH "^#include \"([a-z_]+)/" matched "${line}")
        set(owner ${CMAKE_MATCH_1})
        if(NOT DEFINED rank_${owner} OR owner STREQUAL folder OR rank_${owner} LESS rank_${folder})
          continue()
        endif()
        get_filename_component(name ${file} NAME)
        message(SEND_ERROR "${folder}/${name} includes a header of ${owner}/, "
                           "which is not below ${folder}/")
        math(EXPR upward "${upward} + 1")
      endforeach()
    endforeach()
  endforeach()
endif()
if(upward GREATER 0)
  message(FATAL_ERROR "${upward} references go up or across the layers")
endif()
list(LENGTH objects count)
message(STATUS "layers hold: ${count} objects, no reference up or across")
