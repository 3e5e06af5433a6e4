! The C interface of the communicate library (communicate/communicate_c.h)
! seen from Fortran: one bind(C) interface per C function, under the C
! function's own name (comm_stop is comm_stop_c here: the Fortran calls
! comm_stop take a default INTEGER). The module communicate builds its calls on these;
! the external subroutines for FORTRAN 77 workers call them directly.
! Texts go over with their length (the _n functions): a CHARACTER needs no
! NUL, and the library refuses one longer than its field instead of
! cutting it.
module communicate_c_api
  use, intrinsic :: iso_c_binding, only: c_char, c_double, c_funptr, c_int32_t, c_ptr, c_size_t
  implicit none
  private
  public :: comm_myinit_n, comm_x_rtids_p_n, comm_x_rdat_p, comm_x_sdat_p, comm_x_rflg_p, &
            comm_x_riflg_p, comm_x_siflg_p, comm_get_me, comm_get_mytid, comm_get_mptid, &
            comm_job_values, comm_job_count, comm_result_values, comm_result_count, &
            comm_set_result_count, comm_get_job, comm_put_result, comm_rec_text_n, &
            comm_rec_int, comm_rec_real, comm_rec_end, comm_stop_c, comm_serve_n, &
            comm_version_c, comm_strlen

  interface
    subroutine comm_myinit_n(exec, exec_length, parent, parent_length, envstring, &
                             envstring_length) bind(C, name="comm_myinit_n")
      import :: c_char, c_int32_t
      character(kind=c_char), intent(in) :: exec(*), parent(*), envstring(*)
      integer(c_int32_t), value :: exec_length, parent_length, envstring_length
    end subroutine comm_myinit_n

    subroutine comm_x_rtids_p_n(msgtype, exec, exec_length) bind(C, name="comm_x_rtids_p_n")
      import :: c_char, c_int32_t
      integer(c_int32_t), value :: msgtype
      character(kind=c_char), intent(in) :: exec(*)
      integer(c_int32_t), value :: exec_length
    end subroutine comm_x_rtids_p_n

    subroutine comm_x_rdat_p(msgtype, istat) bind(C, name="comm_x_rdat_p")
      import :: c_int32_t
      integer(c_int32_t), value :: msgtype
      integer(c_int32_t), intent(out) :: istat
    end subroutine comm_x_rdat_p

    subroutine comm_serve_n(exec, exec_length, parent, parent_length, envstring, &
                            envstring_length, function, context) bind(C, name="comm_serve_n")
      import :: c_char, c_funptr, c_int32_t, c_ptr
      character(kind=c_char), intent(in) :: exec(*), parent(*), envstring(*)
      integer(c_int32_t), value :: exec_length, parent_length, envstring_length
      type(c_funptr), value :: function
      type(c_ptr), value :: context
    end subroutine comm_serve_n

    subroutine comm_x_sdat_p(msgtype) bind(C, name="comm_x_sdat_p")
      import :: c_int32_t
      integer(c_int32_t), value :: msgtype
    end subroutine comm_x_sdat_p

    subroutine comm_x_rflg_p(msgtype, flg) bind(C, name="comm_x_rflg_p")
      import :: c_int32_t
      integer(c_int32_t), value :: msgtype
      integer(c_int32_t), intent(out) :: flg
    end subroutine comm_x_rflg_p

    subroutine comm_x_riflg_p(msgtype) bind(C, name="comm_x_riflg_p")
      import :: c_int32_t
      integer(c_int32_t), value :: msgtype
    end subroutine comm_x_riflg_p

    subroutine comm_x_siflg_p(msgtype) bind(C, name="comm_x_siflg_p")
      import :: c_int32_t
      integer(c_int32_t), value :: msgtype
    end subroutine comm_x_siflg_p

    function comm_get_me() bind(C, name="comm_get_me")
      import :: c_int32_t
      integer(c_int32_t) :: comm_get_me
    end function comm_get_me

    function comm_get_mytid() bind(C, name="comm_get_mytid")
      import :: c_int32_t
      integer(c_int32_t) :: comm_get_mytid
    end function comm_get_mytid

    function comm_get_mptid() bind(C, name="comm_get_mptid")
      import :: c_int32_t
      integer(c_int32_t) :: comm_get_mptid
    end function comm_get_mptid

    function comm_job_values() bind(C, name="comm_job_values")
      import :: c_ptr
      type(c_ptr) :: comm_job_values
    end function comm_job_values

    function comm_job_count() bind(C, name="comm_job_count")
      import :: c_int32_t
      integer(c_int32_t) :: comm_job_count
    end function comm_job_count

    function comm_result_values() bind(C, name="comm_result_values")
      import :: c_ptr
      type(c_ptr) :: comm_result_values
    end function comm_result_values

    function comm_result_count() bind(C, name="comm_result_count")
      import :: c_int32_t
      integer(c_int32_t) :: comm_result_count
    end function comm_result_count

    subroutine comm_set_result_count(count) bind(C, name="comm_set_result_count")
      import :: c_int32_t
      integer(c_int32_t), value :: count
    end subroutine comm_set_result_count

    subroutine comm_get_job(values, capacity, count) bind(C, name="comm_get_job")
      import :: c_double, c_int32_t
      real(c_double), intent(out) :: values(*)
      integer(c_int32_t), value :: capacity
      integer(c_int32_t), intent(out) :: count
    end subroutine comm_get_job

    subroutine comm_put_result(values, count) bind(C, name="comm_put_result")
      import :: c_double, c_int32_t
      real(c_double), intent(in) :: values(*)
      integer(c_int32_t), value :: count
    end subroutine comm_put_result

    subroutine comm_rec_text_n(text, length) bind(C, name="comm_rec_text_n")
      import :: c_char, c_int32_t
      character(kind=c_char), intent(in) :: text(*)
      integer(c_int32_t), value :: length
    end subroutine comm_rec_text_n

    subroutine comm_rec_int(value) bind(C, name="comm_rec_int")
      import :: c_int32_t
      integer(c_int32_t), value :: value
    end subroutine comm_rec_int

    subroutine comm_rec_real(value) bind(C, name="comm_rec_real")
      import :: c_double
      real(c_double), value :: value
    end subroutine comm_rec_real

    subroutine comm_rec_end() bind(C, name="comm_rec_end")
    end subroutine comm_rec_end

    subroutine comm_stop_c(status) bind(C, name="comm_stop")
      import :: c_int32_t
      integer(c_int32_t), value :: status
    end subroutine comm_stop_c

    function comm_version_c() bind(C, name="comm_version")
      import :: c_ptr
      type(c_ptr) :: comm_version_c
    end function comm_version_c

    ! The length of a C text (the C library's strlen).
    function comm_strlen(text) bind(C, name="strlen")
      import :: c_ptr, c_size_t
      type(c_ptr), value :: text
      integer(c_size_t) :: comm_strlen
    end function comm_strlen
  end interface
end module communicate_c_api
