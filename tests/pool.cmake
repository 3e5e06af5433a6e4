# The pool of workers through its C, Fortran and C++ interfaces, driven by
# small masters on a private virtual machine.
add_gtest(pool_test SOURCES pool_test.cpp LIBS communicate records LABELS pool pvm
          DEPENDS pool_c_master pool_f_master pool_cpp_master worktest_worker TIMEOUT 300)
