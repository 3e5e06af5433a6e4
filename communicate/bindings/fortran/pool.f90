! A pool of worker tasks, master side, for Fortran 2003 and later:
! `use communicate_pool`. The farm as a library for an optimiser of one's
! own, which evaluates a population generation after generation on the
! same workers (communicate/pool.h says in full what each call does).
!
!   type(worker_pool) :: pool
!   real(8) :: x(20, 40), f(20, 40)      ! 40 individuals of 20 values
!   integer :: m, status
!   call pool_open(pool, status, program='torvo', workers=5, journal='run.journal')
!   if (status /= pool_ok) then
!     print *, pool_message()
!     ...
!   end if
!   do generation = 1, 10
!     ...                                ! x(:, p) is individual p
!     call pool_evaluate(pool, x, f, m, status)
!     ...                                ! f(1:m, p) are its results
!   end do
!   call pool_close(pool, status)
!
! Inputs are real(8) arrays of shape (k, n): n individuals of k values
! each; results likewise of shape (mcap, n) with mcap at least the m values
! per individual that the workers return (the same m for all), which come
! back in m. pool_submit hands individuals out without waiting (their ids,
! integer(8), from `first` on), pool_wait takes any one finished job,
! pool_cancel drops one. Every procedure sets `status`: pool_ok or one of
! the pool_* errors below, and pool_message() says what went wrong in the
! last call that failed. Nothing here stops the program, but SIGTERM,
! SIGINT and SIGHUP while a call waits: they kill the workers of every open
! pool, keep their journals and end the process by that signal. A call
! that stops after an error kills the pool's workers: the pool can then
! only be closed (pool_stopped). Several pools may be open at once.
module communicate_pool
  use, intrinsic :: iso_c_binding, only: c_char, c_double, c_int32_t, c_int64_t, c_null_char, &
                                         c_ptr, c_null_ptr, c_loc, c_associated, c_f_pointer, &
                                         c_size_t
  implicit none
  private

  ! The statuses (pool_ok, ...), the ways of showing progress
  ! (progress_off, ...), the outcomes (outcome_done, outcome_failed) and
  ! the values of the settings vm, route and failed, as
  ! communicate/pool_constants.h has them.
  include 'pool_constants.inc'

  type, public :: worker_pool
    private
    type(c_ptr) :: handle = c_null_ptr
  end type worker_pool

  public :: pool_open, pool_evaluate, pool_submit, pool_wait, pool_cancel, pool_pending, &
            pool_workers, pool_close, pool_message, pool_status_name

  ! A refusal of this module's own (before the C interface is called),
  ! told by the next pool_message().
  character(len=:), allocatable :: noted

  ! The C struct comm_pool_settings (communicate/pool_settings.h).
  include 'pool_settings.inc'

  ! n individuals of k values: inputs(k, n), or one individual inputs(k).
  interface pool_submit
    module procedure pool_submit_many, pool_submit_one
  end interface pool_submit

  interface
    subroutine comm_pool_settings_init(settings) bind(C, name="comm_pool_settings_init")
      import :: comm_pool_settings
      type(comm_pool_settings), intent(out) :: settings
    end subroutine comm_pool_settings_init

    integer(c_int32_t) function comm_pool_open(settings, pool) bind(C, name="comm_pool_open")
      import :: comm_pool_settings, c_int32_t, c_ptr
      type(comm_pool_settings), intent(in) :: settings
      type(c_ptr), intent(out) :: pool
    end function comm_pool_open

    integer(c_int32_t) function comm_pool_evaluate(pool, inputs, n, k, results, capacity, stride, &
                                                   m, outcomes) bind(C, name="comm_pool_evaluate")
      import :: c_ptr, c_int32_t, c_int64_t, c_double
      type(c_ptr), value :: pool
      real(c_double), intent(in) :: inputs(*)
      integer(c_int32_t), value :: n, k
      real(c_double), intent(inout) :: results(*)
      integer(c_int64_t), value :: capacity
      integer(c_int32_t), value :: stride
      integer(c_int32_t), intent(out) :: m
      type(c_ptr), value :: outcomes
    end function comm_pool_evaluate

    integer(c_int32_t) function comm_pool_submit(pool, inputs, n, k, first) &
      bind(C, name="comm_pool_submit")
      import :: c_ptr, c_int32_t, c_int64_t, c_double
      type(c_ptr), value :: pool
      real(c_double), intent(in) :: inputs(*)
      integer(c_int32_t), value :: n, k
      integer(c_int64_t), intent(out) :: first
    end function comm_pool_submit

    integer(c_int32_t) function comm_pool_wait(pool, timeout, id, results, capacity, m, outcome) &
      bind(C, name="comm_pool_wait")
      import :: c_ptr, c_int32_t, c_int64_t, c_double
      type(c_ptr), value :: pool
      real(c_double), value :: timeout
      integer(c_int64_t), intent(out) :: id
      real(c_double), intent(inout) :: results(*)
      integer(c_int64_t), value :: capacity
      integer(c_int32_t), intent(out) :: m, outcome
    end function comm_pool_wait

    integer(c_int32_t) function comm_pool_cancel(pool, id) bind(C, name="comm_pool_cancel")
      import :: c_ptr, c_int32_t, c_int64_t
      type(c_ptr), value :: pool
      integer(c_int64_t), value :: id
    end function comm_pool_cancel

    integer(c_int64_t) function comm_pool_pending(pool) bind(C, name="comm_pool_pending")
      import :: c_ptr, c_int64_t
      type(c_ptr), value :: pool
    end function comm_pool_pending

    integer(c_int32_t) function comm_pool_workers(pool) bind(C, name="comm_pool_workers")
      import :: c_ptr, c_int32_t
      type(c_ptr), value :: pool
    end function comm_pool_workers

    integer(c_int32_t) function comm_pool_close(pool) bind(C, name="comm_pool_close")
      import :: c_ptr, c_int32_t
      type(c_ptr), value :: pool
    end function comm_pool_close

    type(c_ptr) function comm_pool_message() bind(C, name="comm_pool_message")
      import :: c_ptr
    end function comm_pool_message

    type(c_ptr) function comm_pool_status_name(status) bind(C, name="comm_pool_status_name")
      import :: c_ptr, c_int32_t
      integer(c_int32_t), value :: status
    end function comm_pool_status_name

    integer(c_size_t) function c_strlen(text) bind(C, name="strlen")
      import :: c_ptr, c_size_t
      type(c_ptr), value :: text
    end function c_strlen
  end interface

contains

  ! `text` without its trailing blanks and with a NUL after it, as C reads it.
  subroutine to_c(text, c_text)
    character(len=*), intent(in) :: text
    character(kind=c_char), allocatable, intent(out) :: c_text(:)
    integer :: i, n
    n = len_trim(text)
    allocate (c_text(n + 1))
    do i = 1, n
      c_text(i) = text(i:i)
    end do
    c_text(n + 1) = c_null_char
  end subroutine to_c

  ! The text of a C string.
  function from_c(text_c) result(text)
    type(c_ptr), intent(in) :: text_c
    character(len=:), allocatable :: text
    character(kind=c_char), pointer :: chars(:)
    integer :: i, n
    n = 0
    if (c_associated(text_c)) n = int(c_strlen(text_c))
    allocate (character(len=n) :: text)
    if (n == 0) return
    call c_f_pointer(text_c, chars, [n])
    do i = 1, n
      text(i:i) = chars(i)
    end do
  end function from_c

  ! Starts `workers` tasks of `program` (default 'torvo', 5 workers) and
  ! opens the run services asked for. Every setting of the pool is an
  ! optional argument of its name (communicate/pool_settings.h): program,
  ! journal, job_log, hostfile and exports are texts (and status_page, the
  ! setting status, whose name the returned status takes); job_timeout and
  ! straggler real(8); respawn, summary and queue_records logical; the
  ! others integers (failed = failed_*, progress = progress_*, vm = vm_*,
  ! route = route_*).
  subroutine pool_open(pool, status, program, workers, start, shift, job_timeout, straggler, &
                       respawn, max_replacements, failed, journal, job_log, evaluations, progress, &
                       summary, vm, hostfile, exports, route, chunk, queue_records, status_page)
    type(worker_pool), intent(out) :: pool
    integer, intent(out) :: status
    character(len=*), intent(in), optional :: program, journal, job_log, hostfile, exports, &
                                              status_page
    integer, intent(in), optional :: workers, start, shift, max_replacements, failed, evaluations, &
                                     progress, vm, route, chunk
    real(c_double), intent(in), optional :: job_timeout, straggler
    logical, intent(in), optional :: respawn, summary, queue_records
    type(comm_pool_settings) :: settings
    character(kind=c_char), allocatable, target :: program_c(:), journal_c(:), job_log_c(:), &
                                                   hostfile_c(:), exports_c(:), status_c(:)

    if (allocated(noted)) deallocate (noted)
    call comm_pool_settings_init(settings)
    if (present(program)) then
      call to_c(program, program_c)
      settings%program = c_loc(program_c)
    end if
    if (present(journal)) then
      call to_c(journal, journal_c)
      settings%journal = c_loc(journal_c)
    end if
    if (present(job_log)) then
      call to_c(job_log, job_log_c)
      settings%job_log = c_loc(job_log_c)
    end if
    if (present(hostfile)) then
      call to_c(hostfile, hostfile_c)
      settings%hostfile = c_loc(hostfile_c)
    end if
    if (present(exports)) then
      call to_c(exports, exports_c)
      settings%exports = c_loc(exports_c)
    end if
    if (present(status_page)) then
      call to_c(status_page, status_c)
      settings%status = c_loc(status_c)
    end if
    if (present(workers)) settings%workers = int(workers, c_int32_t)
    if (present(start)) settings%start = int(start, c_int32_t)
    if (present(shift)) settings%shift = int(shift, c_int32_t)
    if (present(job_timeout)) settings%job_timeout = job_timeout
    if (present(straggler)) settings%straggler = straggler
    if (present(respawn)) settings%respawn = merge(1_c_int32_t, 0_c_int32_t, respawn)
    if (present(max_replacements)) settings%max_replacements = int(max_replacements, c_int32_t)
    if (present(failed)) settings%failed = int(failed, c_int32_t)
    if (present(evaluations)) settings%evaluations = int(evaluations, c_int32_t)
    if (present(progress)) settings%progress = int(progress, c_int32_t)
    if (present(summary)) settings%summary = merge(1_c_int32_t, 0_c_int32_t, summary)
    if (present(vm)) settings%vm = int(vm, c_int32_t)
    if (present(route)) settings%route = int(route, c_int32_t)
    if (present(chunk)) settings%chunk = int(chunk, c_int32_t)
    if (present(queue_records)) then
      settings%queue_records = merge(1_c_int32_t, 0_c_int32_t, queue_records)
    end if
    status = int(comm_pool_open(settings, pool%handle))
  end subroutine pool_open

  ! Evaluates the individuals inputs(:, p), p = 1 .. size(inputs, 2):
  ! results(1:m, p) are individual p's results and outcomes(p), when given,
  ! its outcome (outcome_done, or outcome_failed with NaN results).
  subroutine pool_evaluate(pool, inputs, results, m, status, outcomes)
    type(worker_pool), intent(in) :: pool
    real(c_double), intent(in), contiguous :: inputs(:, :)
    real(c_double), intent(inout), contiguous, target :: results(:, :)
    integer, intent(out) :: m, status
    integer(c_int32_t), intent(out), optional, target, contiguous :: outcomes(:)
    integer(c_int32_t) :: got
    type(c_ptr) :: outcomes_c
    if (allocated(noted)) deallocate (noted)
    m = 0
    if (size(results, 2) < size(inputs, 2)) then
      status = pool_does_not_fit
      noted = 'pool_evaluate: results must have a column per individual'
      return
    end if
    outcomes_c = c_null_ptr
    if (present(outcomes)) then
      if (size(outcomes) < size(inputs, 2)) then
        status = pool_bad_settings
        noted = 'pool_evaluate: outcomes must have an entry per individual'
        return
      end if
      if (size(outcomes) > 0) outcomes_c = c_loc(outcomes)
    end if
    status = int(comm_pool_evaluate(pool%handle, inputs, int(size(inputs, 2), c_int32_t), &
                                    int(size(inputs, 1), c_int32_t), results, &
                                    int(size(results), c_int64_t), &
                                    int(max(size(results, 1), 1), c_int32_t), got, outcomes_c))
    m = int(got)
  end subroutine pool_evaluate

  ! Submits the individuals inputs(:, p): their ids are first,
  ! first + 1, ....
  subroutine pool_submit_many(pool, inputs, first, status)
    type(worker_pool), intent(in) :: pool
    real(c_double), intent(in), contiguous :: inputs(:, :)
    integer(c_int64_t), intent(out) :: first
    integer, intent(out) :: status
    if (allocated(noted)) deallocate (noted)
    status = int(comm_pool_submit(pool%handle, inputs, int(size(inputs, 2), c_int32_t), &
                                  int(size(inputs, 1), c_int32_t), first))
  end subroutine pool_submit_many

  ! Submits the one individual inputs(:): its id is first.
  subroutine pool_submit_one(pool, inputs, first, status)
    type(worker_pool), intent(in) :: pool
    real(c_double), intent(in), contiguous :: inputs(:)
    integer(c_int64_t), intent(out) :: first
    integer, intent(out) :: status
    if (allocated(noted)) deallocate (noted)
    status = int(comm_pool_submit(pool%handle, inputs, 1_c_int32_t, int(size(inputs), c_int32_t), &
                                  first))
  end subroutine pool_submit_one

  ! Any one finished job: its id, results(1:m) and outcome. timeout in
  ! seconds (default: as long as it takes; 0 only looks): pool_timeout when
  ! none finished in that time, pool_idle when no job waits to be taken.
  subroutine pool_wait(pool, id, results, m, outcome, status, timeout)
    type(worker_pool), intent(in) :: pool
    integer(c_int64_t), intent(out) :: id
    real(c_double), intent(inout), contiguous :: results(:)
    integer, intent(out) :: m, outcome, status
    real(c_double), intent(in), optional :: timeout
    real(c_double) :: seconds
    integer(c_int32_t) :: got, how
    if (allocated(noted)) deallocate (noted)
    seconds = -1.0_c_double
    if (present(timeout)) seconds = timeout
    status = int(comm_pool_wait(pool%handle, seconds, id, results, int(size(results), c_int64_t), &
                                got, how))
    m = int(got)
    outcome = int(how)
  end subroutine pool_wait

  ! Drops job `id`: a job that waits, or the result of one that runs.
  subroutine pool_cancel(pool, id, status)
    type(worker_pool), intent(in) :: pool
    integer(c_int64_t), intent(in) :: id
    integer, intent(out) :: status
    if (allocated(noted)) deallocate (noted)
    status = int(comm_pool_cancel(pool%handle, id))
  end subroutine pool_cancel

  ! Jobs submitted whose result has not been taken.
  integer(c_int64_t) function pool_pending(pool)
    type(worker_pool), intent(in) :: pool
    pool_pending = comm_pool_pending(pool%handle)
  end function pool_pending

  ! The number of workers of the pool (lost ones included).
  integer function pool_workers(pool)
    type(worker_pool), intent(in) :: pool
    pool_workers = int(comm_pool_workers(pool%handle))
  end function pool_workers

  ! Sends the workers the stop notice and ends the run services.
  subroutine pool_close(pool, status)
    type(worker_pool), intent(inout) :: pool
    integer, intent(out) :: status
    if (allocated(noted)) deallocate (noted)
    status = int(comm_pool_close(pool%handle))
    pool%handle = c_null_ptr
  end subroutine pool_close

  ! What went wrong in the last call that failed ('' when none has).
  function pool_message() result(text)
    character(len=:), allocatable :: text
    if (allocated(noted)) then
      text = noted
      return
    end if
    text = from_c(comm_pool_message())
  end function pool_message

  ! The name of a status ('job_lost', ...).
  function pool_status_name(status) result(text)
    integer, intent(in) :: status
    character(len=:), allocatable :: text
    text = from_c(comm_pool_status_name(int(status, c_int32_t)))
  end function pool_status_name

end module communicate_pool
