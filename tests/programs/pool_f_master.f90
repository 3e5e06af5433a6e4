! pool_f_master: a master on the pool's Fortran module (use communicate_pool),
! for the tests of the pool. It takes the same steps as pool_c_master
! (tests/programs/pool_c_master.c) and prints the same lines:
!   open:PROGRAM:WORKERS:RESPAWN:JOURNAL:JOBLOG[:TIMEOUT]  -> "open <status>"
!                                  (with TIMEOUT, JOURNAL and JOBLOG are "-")
!   eval:N:K:C:DELAY[:ROWS]        -> "eval <e> <status> m=<m> results=ok|bad"
!   close                          -> "close <status>"
!   args  pool_evaluate with results too small for the individuals
!                                  -> "args <status>"
! and "message: <text>" after a step that failed. Inputs are an array of
! shape (K, N), results of shape (ROWS, N).
program pool_f_master
  use communicate_pool
  implicit none
  type(worker_pool) :: pool, opened
  character(len=512) :: arg
  character(len=256) :: fields(8)
  integer :: a, nfields, evaluations, status
  evaluations = 0
  do a = 1, command_argument_count()
    call get_command_argument(a, arg)
    call split(trim(arg), fields, nfields)
    select case (trim(fields(1)))
    case ('open')
      call open_step()
    case ('eval')
      call eval_step()
    case ('close')
      call pool_close(pool, status)
      call report('close', status)
    case ('args')
      call args_step()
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

  subroutine open_step()
    real(8) :: timeout
    if (nfields > 6) then
      ! With a timeout: no journal and no job log.
      read (fields(7), *) timeout
      call pool_open(opened, status, program=trim(fields(2)), workers=to_int(fields(3)), &
                     respawn=to_int(fields(4)) /= 0, job_timeout=timeout)
    else if (trim(fields(5)) == '-' .and. trim(fields(6)) == '-') then
      call pool_open(opened, status, program=trim(fields(2)), workers=to_int(fields(3)), &
                     respawn=to_int(fields(4)) /= 0)
    else if (trim(fields(6)) == '-') then
      call pool_open(opened, status, program=trim(fields(2)), workers=to_int(fields(3)), &
                     respawn=to_int(fields(4)) /= 0, journal=trim(fields(5)))
    else if (trim(fields(5)) == '-') then
      call pool_open(opened, status, program=trim(fields(2)), workers=to_int(fields(3)), &
                     respawn=to_int(fields(4)) /= 0, job_log=trim(fields(6)))
    else
      call pool_open(opened, status, program=trim(fields(2)), workers=to_int(fields(3)), &
                     respawn=to_int(fields(4)) /= 0, journal=trim(fields(5)), &
                     job_log=trim(fields(6)))
    end if
    ! A refused second open keeps the first pool.
    if (status == pool_ok) pool = opened
    call report('open', status)
  end subroutine open_step

  subroutine eval_step()
    integer :: n, k, c, rows, p, j, m
    real(8) :: delay, id
    real(8), allocatable :: inputs(:, :), results(:, :)
    logical :: ok
    n = to_int(fields(2))
    k = to_int(fields(3))
    c = to_int(fields(4))
    read (fields(5), *) delay
    rows = c
    if (nfields > 5) rows = to_int(fields(6))
    evaluations = evaluations + 1
    allocate (inputs(max(k, 0), max(n, 0)), results(max(rows, 1), max(n, 0)))
    inputs = 0
    results = 0
    if (k >= 5) then
      do p = 1, n
        inputs(1, p) = delay
        inputs(2, p) = 1000d0 * evaluations + p
        inputs(3, p) = c
      end do
    end if
    call pool_evaluate(pool, inputs, results, m, status)
    ok = .true.
    if (status == pool_ok) then
      do p = 1, n
        id = 1000d0 * evaluations + p
        if (m >= 1) ok = ok .and. abs(results(1, p) - id) < 0.5d0
        do j = 3, m
          ok = ok .and. abs(results(j, p) - (id * 1000d0 + j)) < 0.5d0
        end do
      end do
    end if
    print '(a, 1x, i0, 1x, i0, a, i0, a, a)', 'eval', evaluations, status, ' m=', m, &
      ' results=', trim(merge('ok ', 'bad', ok))
    if (status /= pool_ok) print '(a, a)', 'message: ', pool_message()
  end subroutine eval_step

  subroutine args_step()
    real(8) :: inputs(5, 3), results(5, 2)
    integer :: m
    inputs = 0
    results = 0
    call pool_evaluate(pool, inputs, results, m, status)
    call report('args', status)
  end subroutine args_step

end program pool_f_master
