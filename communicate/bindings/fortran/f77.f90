! The communicate library for FORTRAN 77 workers: plain external
! subroutines and functions, called without a USE statement, so a fixed-form
! worker only needs to be linked with the library.
!
!   CALL MYINIT(EXEC, PARENT, ENVSTRING)
!   CALL X_RTIDS_P(MSGTYPE, EXEC)
!   CALL X_RDAT_P(MSGTYPE, ISTAT)        job, data slice or stop notice
!   CALL GET_JOB(VALUES, MAXN, N)        the job's N values into VALUES(1:N)
!   CALL PUT_RESULT(VALUES, N)           the result VALUES(1:N)
!   CALL X_SDAT_P(MSGTYPE)               sends the result
!   CALL X_RFLG_P(MSGTYPE, FLG), CALL X_RIFLG_P(MSGTYPE), CALL X_SIFLG_P(MSGTYPE)
!   INTEGER GET_ME, GET_MYTID, GET_MPTID (functions: declare them INTEGER)
!   CALL REC_TEXT(TEXT), CALL REC_INT(I), CALL REC_REAL(X), CALL REC_END()
!   CALL COMM_STOP(STATUS)
!
! Integers are default INTEGER, reals DOUBLE PRECISION. GET_JOB refuses a
! job of more than MAXN values, PUT_RESULT a count outside 0 .. 10000, and
! every call a CHARACTER longer than its field: an "ERROR ..." record on
! channel 1 and exit status 1, as the module communicate does.

subroutine myinit(exec, parent, envstring)
  use, intrinsic :: iso_c_binding, only: c_int32_t
  use communicate_c_api, only: comm_myinit_n
  implicit none
  character(len=*), intent(in) :: exec, parent, envstring
  call comm_myinit_n(exec, len(exec, c_int32_t), parent, len(parent, c_int32_t), &
                     envstring, len(envstring, c_int32_t))
end subroutine myinit

subroutine x_rtids_p(msgtype, exec)
  use, intrinsic :: iso_c_binding, only: c_int32_t
  use communicate_c_api, only: comm_x_rtids_p_n
  implicit none
  integer, intent(in) :: msgtype
  character(len=*), intent(in) :: exec
  call comm_x_rtids_p_n(int(msgtype, c_int32_t), exec, len(exec, c_int32_t))
end subroutine x_rtids_p

subroutine x_rdat_p(msgtype, istat)
  use, intrinsic :: iso_c_binding, only: c_int32_t
  use communicate_c_api, only: comm_x_rdat_p
  implicit none
  integer, intent(in) :: msgtype
  integer, intent(out) :: istat
  integer(c_int32_t) :: flag
  call comm_x_rdat_p(int(msgtype, c_int32_t), flag)
  istat = flag
end subroutine x_rdat_p

subroutine x_sdat_p(msgtype)
  use, intrinsic :: iso_c_binding, only: c_int32_t
  use communicate_c_api, only: comm_x_sdat_p
  implicit none
  integer, intent(in) :: msgtype
  call comm_x_sdat_p(int(msgtype, c_int32_t))
end subroutine x_sdat_p

subroutine x_rflg_p(msgtype, flg)
  use, intrinsic :: iso_c_binding, only: c_int32_t
  use communicate_c_api, only: comm_x_rflg_p
  implicit none
  integer, intent(in) :: msgtype
  integer, intent(out) :: flg
  integer(c_int32_t) :: value
  call comm_x_rflg_p(int(msgtype, c_int32_t), value)
  flg = value
end subroutine x_rflg_p

subroutine x_riflg_p(msgtype)
  use, intrinsic :: iso_c_binding, only: c_int32_t
  use communicate_c_api, only: comm_x_riflg_p
  implicit none
  integer, intent(in) :: msgtype
  call comm_x_riflg_p(int(msgtype, c_int32_t))
end subroutine x_riflg_p

subroutine x_siflg_p(msgtype)
  use, intrinsic :: iso_c_binding, only: c_int32_t
  use communicate_c_api, only: comm_x_siflg_p
  implicit none
  integer, intent(in) :: msgtype
  call comm_x_siflg_p(int(msgtype, c_int32_t))
end subroutine x_siflg_p

integer function get_me()
  use communicate_c_api, only: comm_get_me
  implicit none
  get_me = comm_get_me()
end function get_me

integer function get_mytid()
  use communicate_c_api, only: comm_get_mytid
  implicit none
  get_mytid = comm_get_mytid()
end function get_mytid

integer function get_mptid()
  use communicate_c_api, only: comm_get_mptid
  implicit none
  get_mptid = comm_get_mptid()
end function get_mptid

subroutine get_job(values, maxn, n)
  use, intrinsic :: iso_c_binding, only: c_double, c_int32_t
  use communicate_c_api, only: comm_get_job
  implicit none
  real(c_double), intent(out) :: values(*)
  integer, intent(in) :: maxn
  integer, intent(out) :: n
  integer(c_int32_t) :: count
  call comm_get_job(values, int(maxn, c_int32_t), count)
  n = count
end subroutine get_job

subroutine put_result(values, n)
  use, intrinsic :: iso_c_binding, only: c_double, c_int32_t
  use communicate_c_api, only: comm_put_result
  implicit none
  real(c_double), intent(in) :: values(*)
  integer, intent(in) :: n
  call comm_put_result(values, int(n, c_int32_t))
end subroutine put_result

subroutine rec_text(text)
  use, intrinsic :: iso_c_binding, only: c_int32_t
  use communicate_c_api, only: comm_rec_text_n
  implicit none
  character(len=*), intent(in) :: text
  call comm_rec_text_n(text, len(text, c_int32_t))
end subroutine rec_text

subroutine rec_int(value)
  use, intrinsic :: iso_c_binding, only: c_int32_t
  use communicate_c_api, only: comm_rec_int
  implicit none
  integer, intent(in) :: value
  call comm_rec_int(int(value, c_int32_t))
end subroutine rec_int

subroutine rec_real(value)
  use, intrinsic :: iso_c_binding, only: c_double
  use communicate_c_api, only: comm_rec_real
  implicit none
  real(c_double), intent(in) :: value
  call comm_rec_real(value)
end subroutine rec_real

subroutine rec_end()
  use communicate_c_api, only: comm_rec_end
  implicit none
  call comm_rec_end()
end subroutine rec_end

subroutine comm_stop(status)
  use, intrinsic :: iso_c_binding, only: c_int32_t
  use communicate_c_api, only: comm_stop_c
  implicit none
  integer, intent(in) :: status
  call comm_stop_c(int(status, c_int32_t))
end subroutine comm_stop
