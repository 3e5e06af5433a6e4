# The master and its virtual machine: the refusals before anything starts,
# a private virtual machine (--vm, --hostfile) started and halted by the
# master, the variables handed to the workers.
add_gtest(vm_test SOURCES vm_test.cpp LIBS communicate records LABELS vm cli pvm
          DEPENDS master torvo TIMEOUT 300)
target_compile_definitions(vm_test PRIVATE VM_EXAMPLES_DIR="${PROJECT_SOURCE_DIR}/examples")
