# The master's command line and what it offers for long runs: the option
# table read in this process, and the master program run with its options
# on a private virtual machine.
add_gtest(cli_options_test SOURCES cli_options_test.cpp LIBS driver_core LABELS cli driver
          TIMEOUT 60)
add_gtest(cli_journal_test SOURCES cli_journal_test.cpp LIBS communicate_internals LABELS cli driver unit
          TIMEOUT 60)

add_gtest(cli_master_test SOURCES cli_master_test.cpp
  LIBS communicate records LABELS cli driver pvm DEPENDS master torvo TIMEOUT 300)
target_compile_definitions(cli_master_test PRIVATE
                           CLI_EXAMPLES_DIR="${PROJECT_SOURCE_DIR}/examples")

add_gtest(cli_long_run_test SOURCES cli_long_run_test.cpp
  LIBS communicate_internals records driver_core LABELS cli driver pvm
  DEPENDS master torvo worktest_torvo_logged worktest_torvo_lossy TIMEOUT 300)
target_compile_definitions(cli_long_run_test PRIVATE CLI_SCRIPTS_DIR="${PROJECT_SOURCE_DIR}/scripts")
