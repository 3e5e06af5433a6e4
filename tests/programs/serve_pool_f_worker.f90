! serve_pool_f_worker: a worker in Fortran on the serve loop (serve of the
! module communicate) that computes the jobs of the pool's test masters as
! worktest_worker does: a job's values are its delay in ms, its id and its
! result count c; the result is the id, 0, and then id * 1000 + k for
! k = 3 .. c.
program serve_pool_f_worker
  use communicate
  use, intrinsic :: iso_c_binding, only: c_int
  implicit none
  interface
    function usleep(microseconds) bind(C, name='usleep') result(status)
      import :: c_int
      integer(c_int), value :: microseconds
      integer(c_int) :: status
    end function usleep
  end interface
  call serve(compute)
contains
  subroutine compute(k, job, capacity, result, m)
    integer, intent(in) :: k, capacity
    real(8), intent(in) :: job(k)
    real(8), intent(inout) :: result(capacity)
    integer, intent(out) :: m
    integer :: i
    if (job(1) > 0d0) i = usleep(int(job(1) * 1000d0, c_int))
    m = nint(job(3))
    do i = 1, m
      if (i == 1) then
        result(i) = job(2)
      else if (i == 2) then
        result(i) = 0d0
      else
        result(i) = job(2) * 1000d0 + i
      end if
    end do
  end subroutine compute
end program serve_pool_f_worker
