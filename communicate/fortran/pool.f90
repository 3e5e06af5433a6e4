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
! back in per_individual. Every procedure sets `status`: pool_ok or one of
! the pool_* errors below, and pool_message() says what went wrong in the
! last call that failed. Nothing here stops the program, but SIGTERM,
! SIGINT and SIGHUP while a call waits: they kill the pool's workers, keep
! its journal and end the process by that signal. An evaluation that stops
! after an error kills the workers: the pool can then only be closed
! (pool_stopped). One pool at a time.
module communicate_pool
  use, intrinsic :: iso_c_binding, only: c_char, c_double, c_int32_t, c_null_char, c_ptr, &
                                         c_null_ptr, c_loc, c_associated, c_f_pointer, c_size_t
  implicit none
  private

  ! The statuses (pool_ok, ...) and the ways of showing progress
  ! (progress_off, ...), as communicate/pool_constants.h has them.
  include 'pool_constants.inc'

  type, public :: worker_pool
    private
    type(c_ptr) :: handle = c_null_ptr
  end type worker_pool

  public :: pool_open, pool_evaluate, pool_close, pool_message, pool_workers

  ! A refusal of this module's own (before the C interface is called),
  ! told by the next pool_message().
  character(len=:), allocatable :: noted

  type, bind(C) :: comm_pool_settings
    type(c_ptr) :: program
    integer(c_int32_t) :: workers, start, shift
    real(c_double) :: job_timeout, straggler
    integer(c_int32_t) :: respawn, max_replacements
    type(c_ptr) :: journal, job_log
    integer(c_int32_t) :: progress, summary
  end type comm_pool_settings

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

    integer(c_int32_t) function comm_pool_evaluate(pool, n, k, inputs, capacity, results, stride, &
                                                   per_individual) bind(C, name="comm_pool_evaluate")
      import :: c_ptr, c_int32_t, c_double
      type(c_ptr), value :: pool
      integer(c_int32_t), value :: n, k, capacity, stride
      real(c_double), intent(in) :: inputs(*)
      real(c_double), intent(inout) :: results(*)
      integer(c_int32_t), intent(out) :: per_individual
    end function comm_pool_evaluate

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

  ! Starts `workers` tasks of `program` (default 'torvo', 5 workers) and
  ! opens the run aids asked for: a journal and a job log (file names), a
  ! progress line (progress_*) and a summary on standard error. The
  ! policies: job_timeout (seconds), straggler (factor), respawn (default
  ! .true.) and max_replacements; start and shift place the tasks.
  subroutine pool_open(pool, status, program, workers, start, shift, job_timeout, straggler, &
                       respawn, max_replacements, journal, job_log, progress, summary)
    type(worker_pool), intent(out) :: pool
    integer, intent(out) :: status
    character(len=*), intent(in), optional :: program, journal, job_log
    integer, intent(in), optional :: workers, start, shift, max_replacements, progress
    real(c_double), intent(in), optional :: job_timeout, straggler
    logical, intent(in), optional :: respawn, summary
    type(comm_pool_settings) :: settings
    character(kind=c_char), allocatable, target :: program_c(:), journal_c(:), job_log_c(:)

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
    if (present(workers)) settings%workers = int(workers, c_int32_t)
    if (present(start)) settings%start = int(start, c_int32_t)
    if (present(shift)) settings%shift = int(shift, c_int32_t)
    if (present(max_replacements)) settings%max_replacements = int(max_replacements, c_int32_t)
    if (present(progress)) settings%progress = int(progress, c_int32_t)
    if (present(job_timeout)) settings%job_timeout = job_timeout
    if (present(straggler)) settings%straggler = straggler
    if (present(respawn)) settings%respawn = merge(1_c_int32_t, 0_c_int32_t, respawn)
    if (present(summary)) settings%summary = merge(1_c_int32_t, 0_c_int32_t, summary)
    status = int(comm_pool_open(settings, pool%handle))
  end subroutine pool_open

  ! Evaluates the individuals inputs(:, p), p = 1 .. size(inputs, 2):
  ! results(1:per_individual, p) are individual p's results.
  subroutine pool_evaluate(pool, inputs, results, per_individual, status)
    type(worker_pool), intent(in) :: pool
    real(c_double), intent(in), contiguous :: inputs(:, :)
    real(c_double), intent(inout), contiguous :: results(:, :)
    integer, intent(out) :: per_individual, status
    integer(c_int32_t) :: m
    if (allocated(noted)) deallocate (noted)
    per_individual = 0
    if (size(results, 2) < size(inputs, 2)) then
      status = pool_does_not_fit
      noted = 'pool_evaluate: results must have a column per individual'
      return
    end if
    status = int(comm_pool_evaluate(pool%handle, int(size(inputs, 2), c_int32_t), &
                                    int(size(inputs, 1), c_int32_t), inputs, &
                                    int(size(results), c_int32_t), results, &
                                    int(max(size(results, 1), 1), c_int32_t), m))
    per_individual = int(m)
  end subroutine pool_evaluate

  ! The number of workers of the pool (lost ones included).
  integer function pool_workers(pool)
    type(worker_pool), intent(in) :: pool
    pool_workers = int(comm_pool_workers(pool%handle))
  end function pool_workers

  ! Sends the workers the stop notice and ends the run aids.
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
    character(kind=c_char), pointer :: chars(:)
    type(c_ptr) :: message
    integer :: i, n
    if (allocated(noted)) then
      text = noted
      return
    end if
    message = comm_pool_message()
    n = 0
    if (c_associated(message)) n = int(c_strlen(message))
    allocate (character(len=n) :: text)
    if (n == 0) return
    call c_f_pointer(message, chars, [n])
    do i = 1, n
      text(i:i) = chars(i)
    end do
  end function pool_message

end module communicate_pool
