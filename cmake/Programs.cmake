# lean_program(<target> [SHARED_PVM]): links a program that PVM daemons start
# (the master, the workers) with the C++ runtime built in, so that it loads
# three shared libraries fewer at every start (bench/README.md has the cost) and
# runs on a host whose libstdc++ is older than the build host's; and, where
# their archives are installed (FindPVM.cmake), with libpvm3 and the XDR
# library it calls (libtirpc) built in too: the shared libtirpc alone loads
# seven more shared libraries (Kerberos and its helpers) that a task never
# uses. SHARED_PVM keeps the shared libpvm3 (the bare farm of the benchmarks,
# linked as a program written directly on libpvm3 usually is). Left out under
# the sanitizers (and in the fuzzing build), whose runtimes expect the shared
# C++ library, and for programs that link shared C++ libraries (GoogleTest,
# Google Benchmark).
function(lean_program target)
  cmake_parse_arguments(PARSE_ARGV 1 LEAN "SHARED_PVM" "" "")
  if(NOT ENABLE_SANITIZERS AND NOT BUILD_FUZZERS)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -Wl,--as-needed)
    if(NOT LEAN_SHARED_PVM)
      set_property(TARGET ${target} PROPERTY PVM_BUILT_IN ON)
    endif()
  endif()
endfunction()
