! pool_f_master: a master on the pool's Fortran module (use communicate_pool),
! for the tests of the pool. It takes the steps of pool_c_master
! (tests/programs/pool_c_master.c) and prints the same lines:
!   open:PROGRAM:WORKERS:RESPAWN:JOURNAL:JOBLOG[:TIMEOUT][:NAME=VALUE ...]
!                                  -> "open <status>" (NAME one of failed,
!                                  summary, progress, chunk, route)
!   use:SLOT                       -> "use <slot>"
!   eval:N:K:C:DELAY[:ROWS]        -> "eval <e> <status> m=<m> results=ok|bad"
!                                  [" failed=<p>,..."]
!   submit:N:K:C:DELAY             -> "submit <status> first=<id>"
!   wait[:TIMEOUT]                 -> "wait <status> id=<id> m=<m> outcome=<o> results=ok|bad"
!   waitall                        -> "waitall <jobs> ok|bad failed=<n> <status>"
!   cancel:ID, pending, workers, close, name:STATUS
!   args  pool_evaluate with results too small for the individuals
!                                  -> "args <status>"
!   version  comm_version() of the module communicate -> "version <text>"
! and "message: <text>" after a step that failed. Inputs are an array of
! shape (K, N), results of shape (ROWS, N).
program pool_f_master
  use, intrinsic :: iso_c_binding, only: c_int64_t, c_int32_t, c_double
  use, intrinsic :: ieee_arithmetic, only: ieee_is_nan
  use communicate_pool
  use communicate, only: comm_version
  implicit none
  integer, parameter :: slots = 8
  ! The id value each submitted job carries, by pool job id.
  type :: mark_list
    real(8), allocatable :: v(:)
  end type mark_list
  type(worker_pool) :: pools(0:slots - 1), opened
  type(mark_list) :: marks(0:slots - 1)
  character(len=512) :: arg
  character(len=256) :: fields(16)
  integer :: a, nfields, evaluations, submits, status, slot
  evaluations = 0
  submits = 0
  slot = 0
  do a = 0, slots - 1
    allocate (marks(a)%v(0))
  end do
  do a = 1, command_argument_count()
    call get_command_argument(a, arg)
    call split(trim(arg), fields, nfields)
    select case (trim(fields(1)))
    case ('open')
      call open_step()
    case ('use')
      slot = mod(to_int(fields(2)), slots)
      print '(a, 1x, i0)', 'use', slot
    case ('eval')
      call eval_step()
    case ('submit')
      call submit_step()
    case ('wait')
      call wait_step()
    case ('waitall')
      call wait_all_step()
    case ('cancel')
      call pool_cancel(pools(slot), int(to_int(fields(2)), c_int64_t), status)
      call report('cancel', status)
    case ('pending')
      print '(a, 1x, i0)', 'pending', pool_pending(pools(slot))
    case ('workers')
      print '(a, 1x, i0)', 'workers', pool_workers(pools(slot))
    case ('close')
      call pool_close(pools(slot), status)
      call report('close', status)
    case ('name')
      print '(a, 1x, a)', 'name', pool_status_name(to_int(fields(2)))
    case ('args')
      call args_step()
    case ('version')
      print '(a, 1x, a)', 'version', comm_version()
    case default
      print '(a, a)', 'unknown step ', trim(arg)
    end select
    flush (6)
  end do

contains

  subroutine split(text, parts, n)
    character(len=*), intent(in) :: text
    character(len=*), intent(out) :: parts(:)
    integer, intent(out) :: n
    integer :: from, colon
    parts = ''
    n = 0
    from = 1
    do while (n < size(parts))
      n = n + 1
      colon = index(text(from:), ':')
      if (colon == 0) then
        parts(n) = text(from:)
        exit
      end if
      parts(n) = text(from:from + colon - 2)
      from = from + colon
    end do
  end subroutine split

  integer function to_int(text)
    character(len=*), intent(in) :: text
    read (text, *) to_int
  end function to_int

  subroutine report(step, code)
    character(len=*), intent(in) :: step
    integer, intent(in) :: code
    print '(a, 1x, i0)', step, code
    if (code /= pool_ok) print '(a, a)', 'message: ', pool_message()
  end subroutine report

  ! The value of NAME=VALUE among fields 7 on, or `default`.
  integer function option(name, default)
    character(len=*), intent(in) :: name
    integer, intent(in) :: default
    integer :: f, equals
    option = default
    do f = 7, nfields
      equals = index(fields(f), '=')
      if (equals == 0) cycle
      if (fields(f)(1:equals - 1) == name) option = to_int(fields(f)(equals + 1:))
    end do
  end function option

  subroutine open_step()
    real(8) :: timeout
    integer :: f
    character(len=256) :: journal, job_log
    timeout = 0
    do f = 7, nfields
      if (index(fields(f), '=') == 0) read (fields(f), *) timeout
    end do
    journal = fields(5)
    job_log = fields(6)
    if (trim(journal) == '-') journal = ''
    if (trim(job_log) == '-') job_log = ''
    ! An empty name leaves the file out.
    if (len_trim(journal) > 0 .and. len_trim(job_log) > 0) then
      call pool_open(opened, status, program=trim(fields(2)), workers=to_int(fields(3)), &
                     respawn=to_int(fields(4)) /= 0, job_timeout=timeout, journal=trim(journal), &
                     job_log=trim(job_log), failed=option('failed', failed_stop), &
                     summary=option('summary', 0) /= 0, progress=option('progress', progress_off), &
                     chunk=option('chunk', 1), route=option('route', route_daemon))
    else if (len_trim(journal) > 0) then
      call pool_open(opened, status, program=trim(fields(2)), workers=to_int(fields(3)), &
                     respawn=to_int(fields(4)) /= 0, job_timeout=timeout, journal=trim(journal), &
                     failed=option('failed', failed_stop), summary=option('summary', 0) /= 0, &
                     progress=option('progress', progress_off), chunk=option('chunk', 1), &
                     route=option('route', route_daemon))
    else if (len_trim(job_log) > 0) then
      call pool_open(opened, status, program=trim(fields(2)), workers=to_int(fields(3)), &
                     respawn=to_int(fields(4)) /= 0, job_timeout=timeout, job_log=trim(job_log), &
                     failed=option('failed', failed_stop), summary=option('summary', 0) /= 0, &
                     progress=option('progress', progress_off), chunk=option('chunk', 1), &
                     route=option('route', route_daemon))
    else
      call pool_open(opened, status, program=trim(fields(2)), workers=to_int(fields(3)), &
                     respawn=to_int(fields(4)) /= 0, job_timeout=timeout, &
                     failed=option('failed', failed_stop), summary=option('summary', 0) /= 0, &
                     progress=option('progress', progress_off), chunk=option('chunk', 1), &
                     route=option('route', route_daemon))
    end if
    if (status == pool_ok) pools(slot) = opened
    call report('open', status)
  end subroutine open_step

  ! The inputs of n individuals of k values: delay, id value, count.
  subroutine individuals(inputs, n, k, c, delay, first_id)
    real(8), allocatable, intent(out) :: inputs(:, :)
    integer, intent(in) :: n, k, c
    real(8), intent(in) :: delay, first_id
    integer :: p
    allocate (inputs(max(k, 0), max(n, 0)))
    inputs = 0
    if (k < 5) return
    do p = 1, n
      inputs(1, p) = delay
      inputs(2, p) = first_id + p - 1
      inputs(3, p) = c
    end do
  end subroutine individuals

  ! Whether r(1:m) is the result of the job with id value `id`.
  logical function result_of(r, m, id)
    real(8), intent(in) :: r(:)
    integer, intent(in) :: m
    real(8), intent(in) :: id
    integer :: j
    result_of = .true.
    if (m >= 1) result_of = abs(r(1) - id) < 0.5d0
    do j = 3, m
      result_of = result_of .and. abs(r(j) - (id * 1000d0 + j)) < 0.5d0
    end do
  end function result_of

  subroutine eval_step()
    integer :: n, k, c, rows, p, m
    real(8) :: delay
    real(8), allocatable :: inputs(:, :), results(:, :)
    integer(c_int32_t), allocatable :: outcomes(:)
    logical :: ok
    character(len=:), allocatable :: failed_list
    n = to_int(fields(2))
    k = to_int(fields(3))
    c = to_int(fields(4))
    read (fields(5), *) delay
    rows = c
    if (nfields > 5) rows = to_int(fields(6))
    evaluations = evaluations + 1
    call individuals(inputs, n, k, c, delay, 1000d0 * evaluations + 1)
    allocate (results(max(rows, 1), max(n, 0)), outcomes(max(n, 0)))
    results = 0
    call pool_evaluate(pools(slot), inputs, results, m, status, outcomes)
    ok = .true.
    failed_list = ''
    if (status == pool_ok) then
      do p = 1, n
        if (outcomes(p) == outcome_failed) then
          ok = ok .and. all(ieee_is_nan(results(1:m, p)))
          if (len(failed_list) == 0) then
            failed_list = ' failed=' // trim(itoa(p))
          else
            failed_list = failed_list // ',' // trim(itoa(p))
          end if
        else
          ok = ok .and. result_of(results(:, p), m, 1000d0 * evaluations + p)
        end if
      end do
    end if
    print '(a, 1x, i0, 1x, i0, a, i0, a, a, a)', 'eval', evaluations, status, ' m=', m, &
      ' results=', trim(merge('ok ', 'bad', ok)), failed_list
    if (status /= pool_ok) print '(a, a)', 'message: ', pool_message()
  end subroutine eval_step

  function itoa(i) result(text)
    integer, intent(in) :: i
    character(len=16) :: text
    write (text, '(i0)') i
  end function itoa

  subroutine submit_step()
    integer :: n, k, c, p
    real(8) :: delay, first_mark
    real(8), allocatable :: inputs(:, :), grown(:)
    integer(c_int64_t) :: first
    n = to_int(fields(2))
    k = to_int(fields(3))
    c = to_int(fields(4))
    read (fields(5), *) delay
    submits = submits + 1
    first_mark = 1000000d0 + 1000d0 * submits + 1
    call individuals(inputs, n, k, c, delay, first_mark)
    call pool_submit(pools(slot), inputs, first, status)
    if (status == pool_ok .and. n > 0) then
      if (first + n > size(marks(slot)%v)) then
        allocate (grown(2 * (first + n)))
        grown = 0
        grown(1:size(marks(slot)%v)) = marks(slot)%v
        call move_alloc(grown, marks(slot)%v)
      end if
      do p = 1, n
        marks(slot)%v(first + p - 1) = first_mark + p - 1
      end do
    end if
    print '(a, 1x, i0, a, i0)', 'submit', status, ' first=', first
    if (status /= pool_ok) print '(a, a)', 'message: ', pool_message()
  end subroutine submit_step

  ! One wait; `good` says whether the result is the job's own.
  subroutine wait_one(id, m, outcome, good, timeout)
    integer(c_int64_t), intent(out) :: id
    integer, intent(out) :: m, outcome
    logical, intent(out) :: good
    real(c_double), intent(in), optional :: timeout
    real(8), allocatable :: results(:)
    allocate (results(10000))
    call pool_wait(pools(slot), id, results, m, outcome, status, timeout)
    good = .true.
    if (status /= pool_ok) return
    if (outcome == outcome_failed) then
      good = m == 0
    else
      good = id >= 1 .and. id <= size(marks(slot)%v)
      if (good) good = result_of(results, m, marks(slot)%v(id))
    end if
  end subroutine wait_one

  subroutine wait_step()
    integer(c_int64_t) :: id
    integer :: m, outcome
    logical :: good
    real(c_double) :: timeout
    if (nfields > 1) then
      read (fields(2), *) timeout
      call wait_one(id, m, outcome, good, timeout)
    else
      call wait_one(id, m, outcome, good)
    end if
    print '(a, 1x, i0, a, i0, a, i0, a, i0, a, a)', 'wait', status, ' id=', id, ' m=', m, &
      ' outcome=', outcome, ' results=', trim(merge('ok ', 'bad', good))
    if (status /= pool_ok) print '(a, a)', 'message: ', pool_message()
  end subroutine wait_step

  subroutine wait_all_step()
    integer(c_int64_t) :: id
    integer :: m, outcome, jobs, failed
    logical :: good, all_good
    jobs = 0
    failed = 0
    all_good = .true.
    do
      call wait_one(id, m, outcome, good)
      if (status /= pool_ok) exit
      jobs = jobs + 1
      if (outcome == outcome_failed) failed = failed + 1
      all_good = all_good .and. good
    end do
    print '(a, 1x, i0, 1x, a, a, i0, 1x, i0)', 'waitall', jobs, trim(merge('ok ', 'bad', all_good)), &
      ' failed=', failed, status
    if (status /= pool_idle) print '(a, a)', 'message: ', pool_message()
  end subroutine wait_all_step

  subroutine args_step()
    real(8) :: inputs(5, 3), results(5, 2)
    integer :: m
    inputs = 0
    results = 0
    call pool_evaluate(pools(slot), inputs, results, m, status)
    call report('args', status)
  end subroutine args_step

end program pool_f_master
