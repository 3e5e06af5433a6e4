! fortran_worker: a worker written on the Fortran module communicate, for
! the tests of that interface. It runs the case named by its first argument
! (or, without one, by the environment variable FORTRAN_CASE):
!
!   records            four records through rec_*, one with a text of
!                      blanks after its characters (character(len=8)), the
!                      last ended by comm_stop; status 0.
!   a refusal case     one call with a bad argument; the library refuses it
!                      and stops with status 1.
!   group              the worker side of worktest_master's group script,
!                      as group worktest_worker (output directory from
!                      WORKTEST_OUT): a data slice (tag 2), a flag (tag 3),
!                      the slice times 10 back (tag 2), the roll call (tag
!                      4) and the closing message (tag 2); then the record
!                      "flg=" flag, " me=" member index, " istat=" flag of
!                      the closing message.
!
! An unknown case ends with status 2.
program fortran_worker
  use communicate
  implicit none
  character(len=64) :: name
  character(len=31), parameter :: long_name = 'abcdefghijklmnopqrstuvwxyz12345'
  character(len=40) :: padded
  character(len=8) :: padded_8
  character(len=4097) :: long_text
  integer :: i, length, istat, flg

  call get_command_argument(1, name, length)
  if (length == 0) call get_environment_variable('FORTRAN_CASE', name, length)

  select case (trim(name))
  case ('records')
    call rec_text('text=')
    call rec_int(-42)
    call rec_real(1.5d0)
    call rec_end()
    call rec_end()
    padded_8 = 'pad'
    call rec_text(padded_8)
    call rec_int(7)
    call rec_end()
    call rec_text('cut')
    call rec_real(0.25d0)
    call comm_stop(0)
  case ('myinit_exec_long')
    call myinit(long_name, comm_parent_group, 'TORVO_OUT')
  case ('myinit_padded_long')
    ! 30 characters and blanks fit; one more character does not.
    padded = 'abcdefghijklmnopqrstuvwxyz1234   5'
    call myinit(padded, comm_parent_group, 'TORVO_OUT')
  case ('myinit_env_long')
    call myinit(comm_worker_program, comm_parent_group, repeat('E', 71))
  case ('rtids_exec_long')
    call x_rtids_p(comm_tag_tids, long_name)
  case ('snd_p_high')
    snd_p = comm_max_values + 1
    call x_sdat_p(comm_tag_job)
  case ('snd_p_negative')
    snd_p = -1
    call x_sdat_p(comm_tag_job)
  case ('rec_items')
    do i = 0, 64
      call rec_int(i)
    end do
  case ('rec_text_long')
    long_text = repeat('T', len(long_text))
    call rec_text(long_text)
  case ('group')
    call myinit('worktest_worker', comm_parent_group, 'WORKTEST_OUT')
    call x_rtids_p(comm_tag_tids, 'worktest_worker')
    call x_rdat_p(2, istat)
    call x_rflg_p(3, flg)
    r8_frm_c(1:rcv_p) = r8_frm_p(1:rcv_p) * 10d0
    snd_p = rcv_p
    call x_sdat_p(2)
    call x_riflg_p(4)
    call x_siflg_p(4)
    call x_rdat_p(2, istat)
    call rec_text('flg=')
    call rec_int(flg)
    call rec_text(' me=')
    call rec_int(get_me())
    call rec_text(' istat=')
    call rec_int(istat)
    call rec_end()
    call comm_stop(0)
  case default
    write (0, '(a)') 'fortran_worker: unknown case ' // trim(name)
    stop 2
  end select
  write (0, '(a)') 'fortran_worker: ' // trim(name) // ' was not refused'
  stop 3
end program fortran_worker
