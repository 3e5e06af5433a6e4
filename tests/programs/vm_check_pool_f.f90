! vm_check_pool_f: a master on the Fortran module communicate_pool for the
! tests of the virtual machine's checks:
!
!   vm_check_pool_f [PROGRAM]
!
! opens a pool of one worker of PROGRAM (default torvo), evaluates one
! individual of 20 values and closes the pool. It says the outcome in one
! line on standard error, "status <n>: <message>" for the first call that
! failed, "status 0" when none did, prints nothing on standard output, and
! exits with that status.
program vm_check_pool_f
  use, intrinsic :: iso_fortran_env, only: error_unit
  use communicate_pool
  implicit none
  type(worker_pool) :: pool
  real(8) :: inputs(20, 1), results(10000, 1)
  character(len=4096) :: program
  integer :: status, close_status, m, i

  program = 'torvo'
  if (command_argument_count() >= 1) call get_command_argument(1, program)
  do i = 1, 20
    if (mod(i, 2) == 1) then
      inputs(i, 1) = 300.0d0 + i
    else
      inputs(i, 1) = 0.5d0
    end if
  end do

  call pool_open(pool, status, program=trim(program), workers=1)
  if (status == pool_ok) then
    call pool_evaluate(pool, inputs, results, m, status)
    if (status /= pool_ok) then
      call report(status)
      call pool_close(pool, close_status)
      call exit(status)
    end if
    call pool_close(pool, status)
  end if
  call report(status)
  call exit(status)

contains

  subroutine report(code)
    integer, intent(in) :: code
    if (code == pool_ok) then
      write (error_unit, '(a)') 'status 0'
    else
      write (error_unit, '(a,i0,a,a)') 'status ', code, ': ', pool_message()
    end if
  end subroutine report
end program vm_check_pool_f
