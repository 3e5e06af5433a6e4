! serve_f_worker: a worker in Fortran on the serve loop (serve of the module
! communicate), for the tests of the loop with serve_master: every value v
! of a job gives 2v; a job whose first value is negative (-1) gives a result count
! beyond the room, which the library refuses, ending the worker.
program serve_f_worker
  use communicate
  implicit none
  call serve(twice)
contains
  subroutine twice(k, job, capacity, result, m)
    integer, intent(in) :: k, capacity
    real(8), intent(in) :: job(k)
    real(8), intent(inout) :: result(capacity)
    integer, intent(out) :: m
    if (k > 0) then
      if (job(1) < -0.5d0) then
        m = capacity + 1
        return
      end if
    end if
    result(1:k) = 2d0 * job
    m = k
  end subroutine twice
end program serve_f_worker
