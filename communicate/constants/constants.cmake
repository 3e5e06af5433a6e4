# The values that C, C++ and Fortran programs share with the library: the
# master-worker contract and the pool's statuses, each written once here.
# generate.cmake turns the list into the C headers communicate/contract.h
# and communicate/pool_constants.h, the include files of the Fortran modules
# communicate and communicate_pool, and communicate/fcontract.h, the include
# file of a FORTRAN 77 worker.
#
#   contract_text(NAME TEXT MEANING)      C: #define COMM_NAME "TEXT"
#   contract_integer(NAME VALUE MEANING)  C: COMM_NAME (an enum constant)
#                                         Fortran: comm_name, COMM_NAME
#   pool_status(NAME VALUE MEANING)       C: COMM_POOL_NAME, Fortran: pool_name
#   pool_progress(NAME VALUE MEANING)     C: COMM_PROGRESS_NAME, Fortran: progress_name
#   pool_outcome(NAME VALUE MEANING)      C: COMM_OUTCOME_NAME, Fortran: outcome_name
#   pool_vm(NAME VALUE MEANING)           C: COMM_VM_NAME, Fortran: vm_name
#   pool_route(NAME VALUE MEANING)        C: COMM_ROUTE_NAME, Fortran: route_name
#   pool_failed(NAME VALUE MEANING)       C: COMM_FAILED_NAME, Fortran: failed_name
#   pool_setting(TYPE NAME DEFAULT MEANING)
#                                         a member of the settings of a pool:
#                                         TYPE TEXT (C const char*, NULL for
#                                         the default), INT (int32_t) or REAL
#                                         (double); DEFAULT a number, NULL, or
#                                         the name of a constant above
#                                         (FAILED_STOP). The C struct
#                                         comm_pool_settings with its
#                                         defaults, the Fortran bind(C) type
#                                         and a Python list of (name, ctypes
#                                         type, default) are made from them.

# The master-worker contract (what each message holds: contract.h.in).
contract_text(WORKER_PROGRAM "torvo" "program the master spawns; group name")
contract_text(PARENT_GROUP "parent" "the name a worker gives its parent's group")
contract_integer(TAG_TIDS 1 "the task-id list")
contract_integer(TAG_JOB 2 "jobs, results and the stop notice")
contract_integer(TAG_CHUNK 3 "chunks of jobs and their results (serve loop)")
contract_integer(FLAG_STOP 0 "first integer of the stop notice")
contract_integer(FLAG_JOB 1 "first integer of a job")
contract_integer(MAX_TASKS 33 "task ids of one group")
contract_integer(MAX_VALUES 10000 "values of a job or a result")
contract_integer(MOST_CHUNK 1000 "jobs of one chunk at most")
contract_integer(LOSS_TAG 990001 "reserved: the library's loss reports")
contract_integer(NOTE_TAG 990002 "reserved: a worker's last words to its master")

# What a call of the pool returns (the C++ interface: StatusCode).
pool_status(OK 0 "")
pool_status(BAD_SETTINGS 1 "a setting or argument outside its range")
pool_status(BUSY 2 "the pool is inside a call already")
pool_status(NO_DAEMON 3 "no virtual machine can be reached")
pool_status(SPAWN_FAILED 4 "the worker program could not be started")
pool_status(DOES_NOT_FIT 5 "a population or its results do not fit")
pool_status(JOURNAL_REFUSED 6 "a journal of other input, damaged, or none")
pool_status(FILE_FAILED 7 "a journal, job log or fort.1 cannot be written")
pool_status(JOB_LOST 8 "one job was lost with its worker 3 times")
pool_status(NO_WORKER_LEFT 9 "every worker was lost while jobs remained")
pool_status(BAD_RESULT 10 "a result of the wrong shape, or for no job")
pool_status(RECEIVE_FAILED 11 "a receive failed: the virtual machine is gone")
pool_status(STOPPED 12 "an earlier error stopped the pool: close it")
pool_status(PROGRAM_NOT_FOUND 13 "no host found the worker program on its ep= path")
pool_status(NOT_OPEN 14 "the handle is not an open pool")
pool_status(ROOT_NOT_ALLOWED 15 "running as root without PVM_ALLOW_ROOT")
pool_status(WORKER_ENVIRONMENT 16 "workers end at start for want of their environment")
pool_status(VM_FAILED 17 "the private virtual machine did not come up")
pool_status(HOST_FULL 18 "more tasks on one host than its daemon can hold")
pool_status(TIMEOUT 19 "nothing came within the time given")
pool_status(IDLE 20 "no job waits for its result to be taken")
pool_status(UNKNOWN_JOB 21 "no such job waits or runs")
pool_status(STATUS_PAGE_REFUSED 22 "the status page cannot listen on the address given")

# How the pool shows its progress on standard error (PoolProgress).
pool_progress(OFF 0 "no progress line")
pool_progress(TERMINAL 1 "one line kept up to date when stderr is a terminal")
pool_progress(ALWAYS 2 "also plain lines when it is not")

# How a job of a pool ended (C++ Outcome).
pool_outcome(DONE 0 "its results came")
pool_outcome(FAILED 1 "lost with its worker 3 times: no results (NaN in an evaluation)")

# Which virtual machine a pool runs on (C++ PoolVm).
pool_vm(RUNNING 0 "the daemon that runs for this user and PVM_TMP")
pool_vm(PRIVATE 1 "a private one: the hostfile's hosts, else Slurm's nodes, else this host")

# How jobs and results travel (C++ PoolRoute).
pool_route(DAEMON 0 "through the daemons")
pool_route(DIRECT 1 "on direct task-to-task links")

# What a job lost with its worker 3 times does (C++ FailedJobs).
pool_failed(STOP 0 "it stops the pool")
pool_failed(RETURN 1 "it comes back as a failed result and the pool goes on")

# The settings of a pool, in order (C comm_pool_settings, C++ PoolSettings,
# Fortran pool_open's optional arguments, Python Pool's keywords).
pool_setting(TEXT program NULL "a name on the hosts' ep= path, or a path; NULL: torvo")
pool_setting(INT workers 5 "worker tasks, 1 or more")
pool_setting(INT start 0 "hosts passed over before the first task")
pool_setting(INT shift 1 "hosts on after each task")
pool_setting(REAL job_timeout 0 "seconds a job may run, 0.001 .. 2000000; 0: no limit")
pool_setting(REAL straggler 0 "straggler factor 1 .. 1000; 0: none")
pool_setting(INT respawn 1 "nonzero: lost workers are replaced")
pool_setting(INT max_replacements -1 "replacements at most in one evaluation; -1: twice the workers")
pool_setting(INT failed FAILED_STOP "what a job lost 3 times does: COMM_FAILED_*")
pool_setting(TEXT journal NULL "journal file; NULL: none")
pool_setting(TEXT job_log NULL "job log file; NULL: none")
pool_setting(INT evaluations 0 "evaluations the program makes; 0: not known")
pool_setting(INT progress PROGRESS_OFF "COMM_PROGRESS_*")
pool_setting(INT summary 0 "nonzero: a summary on stderr at close")
pool_setting(INT vm VM_RUNNING "COMM_VM_*")
pool_setting(TEXT hostfile NULL "hosts of a private virtual machine (implies COMM_VM_PRIVATE)")
pool_setting(TEXT exports NULL "more variables for the workers, separated by blanks or commas")
pool_setting(INT route ROUTE_DAEMON "COMM_ROUTE_*")
pool_setting(INT chunk 1 "individuals per message, 1 .. 1000")
pool_setting(INT queue_records 0 "nonzero: a stopped evaluation writes the job queue's ERROR record on stdout")
pool_setting(TEXT status NULL "HOST:PORT of a status page in the browser (port 0: any free one); NULL or empty: none")
