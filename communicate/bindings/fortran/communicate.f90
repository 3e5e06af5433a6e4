! The communicate library for Fortran 2003 and later: `use communicate`.
!
! The calls keep the library's names and arguments (call myinit(...),
! call x_rtids_p(comm_tag_tids, exec), call x_rdat_p(comm_tag_job, istat),
! call x_sdat_p(comm_tag_job)); texts are CHARACTER(*) and integers of the
! default kind. The job and the result are the arrays r8_frm_p and r8_frm_c,
! positions 1 .. comm_max_values as the messages count them, with their
! counts rcv_p (set by x_rdat_p) and snd_p (set by the worker, sent by
! x_sdat_p). The arrays are there from the worker's first call of the
! library on (myinit, or x_rtids_p without it).
!
! Records on channel 1 (the task output file after myinit, fort.1 before):
! call rec_text('jobs done='); call rec_int(jobs); call rec_end(). The
! worker ends with call comm_stop(status).
!
! Refusals, as in the library's other languages: a CHARACTER argument
! longer than its field (30 characters for a name, 70 for the name of an
! environment variable; trailing blanks do not count), snd_p outside
! 0 .. comm_max_values, or a record with more than 64 items or 4096
! characters of text writes one "ERROR ..." record on channel 1 and stops
! the process with exit status 1; nothing is cut. The receives stop the
! worker the same way when its parent task ends while it waits.
!
! The serve loop runs the whole life of a worker around one subroutine of
! the worker's, called once per job (chunks of several jobs, which a pool
! may send such a worker, are answered job by job too):
!
!   subroutine model(k, job, capacity, result, m)
!     integer, intent(in) :: k, capacity
!     real(8), intent(in) :: job(k)
!     real(8), intent(inout) :: result(capacity)
!     integer, intent(out) :: m          ! values of the result, 0 .. capacity
!     result(1:k) = sqrt(job); m = k
!   end subroutine model
!   ...
!   call serve(model)       ! never returns; optional exec=, parent=, envstring=
!
! The master-worker contract (communicate/contract.h) comes as the
! parameters comm_worker_program, comm_parent_group, comm_tag_tids,
! comm_tag_job, comm_flag_stop, comm_flag_job, comm_max_tasks,
! comm_max_values, comm_loss_tag and comm_note_tag; comm_version() is the
! library's version ('1.0.0').
module communicate
  use, intrinsic :: iso_c_binding, only: c_char, c_double, c_int32_t, c_f_pointer, c_funloc, c_null_ptr, &
                                         c_associated, &
                                         c_ptr
  use communicate_c_api
  implicit none
  private

  include 'contract.inc'

  public :: myinit, x_rtids_p, x_rdat_p, x_sdat_p, x_rflg_p, x_riflg_p, x_siflg_p
  public :: get_me, get_mytid, get_mptid
  public :: r8_frm_p, r8_frm_c, rcv_p, snd_p
  public :: rec_text, rec_int, rec_real, rec_end, comm_stop
  public :: serve, job_model
  public :: comm_version

  ! The subroutine serve calls once per job.
  abstract interface
    subroutine job_model(k, job, capacity, result, m)
      import :: c_double
      integer, intent(in) :: k, capacity
      real(c_double), intent(in) :: job(k)
      real(c_double), intent(inout) :: result(capacity)
      integer, intent(out) :: m
    end subroutine job_model
  end interface

  procedure(job_model), pointer, save :: served_model => null()

  ! The job's values (positions 1 .. rcv_p hold the last job; read-only)
  ! and the result (positions 1 .. snd_p go to the parent): the library's
  ! own buffers. A worker writes into r8_frm_c and never points it elsewhere.
  real(c_double), pointer, protected :: r8_frm_p(:) => null()
  real(c_double), pointer :: r8_frm_c(:) => null()
  integer, protected :: rcv_p = 0  ! values of the last job
  integer :: snd_p = 0             ! values of the result, set by the worker

contains

  ! Points r8_frm_p and r8_frm_c at the library's buffers, once.
  subroutine attach_buffers()
    if (associated(r8_frm_p)) return
    call c_f_pointer(comm_job_values(), r8_frm_p, [comm_max_values])
    call c_f_pointer(comm_result_values(), r8_frm_c, [comm_max_values])
  end subroutine attach_buffers

  ! Enrols the task, registers the parent as group `parent`, opens the task
  ! output file <exec>_std<tid> in the directory named by the environment
  ! variable `envstring` and writes the start-up banner there.
  subroutine myinit(exec, parent, envstring)
    character(len=*), intent(in) :: exec, parent, envstring
    call attach_buffers()
    call comm_myinit_n(exec, len(exec, c_int32_t), parent, len(parent, c_int32_t), &
                       envstring, len(envstring, c_int32_t))
  end subroutine myinit

  ! Waits for the task-id list; sets the member index (get_me).
  subroutine x_rtids_p(msgtype, exec)
    integer, intent(in) :: msgtype
    character(len=*), intent(in) :: exec
    call attach_buffers()
    call comm_x_rtids_p_n(int(msgtype, c_int32_t), exec, len(exec, c_int32_t))
  end subroutine x_rtids_p

  ! Waits for a job (istat comm_flag_job: rcv_p values in r8_frm_p), a data
  ! slice, or the stop notice (istat comm_flag_stop).
  subroutine x_rdat_p(msgtype, istat)
    integer, intent(in) :: msgtype
    integer, intent(out) :: istat
    integer(c_int32_t) :: flag
    call attach_buffers()
    call comm_x_rdat_p(int(msgtype, c_int32_t), flag)
    istat = flag
    rcv_p = comm_job_count()
  end subroutine x_rdat_p

  ! Sends the result: the member index, snd_p and r8_frm_c(1:snd_p).
  subroutine x_sdat_p(msgtype)
    integer, intent(in) :: msgtype
    call attach_buffers()
    call comm_set_result_count(int(snd_p, c_int32_t))
    call comm_x_sdat_p(int(msgtype, c_int32_t))
  end subroutine x_sdat_p

  ! Waits for a flag from the parent.
  subroutine x_rflg_p(msgtype, flg)
    integer, intent(in) :: msgtype
    integer, intent(out) :: flg
    integer(c_int32_t) :: value
    call attach_buffers()
    call comm_x_rflg_p(int(msgtype, c_int32_t), value)
    flg = value
  end subroutine x_rflg_p

  ! The roll call: wait for the go flag (x_riflg_p), answer (x_siflg_p).
  subroutine x_riflg_p(msgtype)
    integer, intent(in) :: msgtype
    call attach_buffers()
    call comm_x_riflg_p(int(msgtype, c_int32_t))
  end subroutine x_riflg_p

  subroutine x_siflg_p(msgtype)
    integer, intent(in) :: msgtype
    call attach_buffers()
    call comm_x_siflg_p(int(msgtype, c_int32_t))
  end subroutine x_siflg_p

  ! The member index (from 0), the own task id and the parent's task id.
  integer function get_me()
    get_me = comm_get_me()
  end function get_me

  integer function get_mytid()
    get_mytid = comm_get_mytid()
  end function get_mytid

  integer function get_mptid()
    get_mptid = comm_get_mptid()
  end function get_mptid

  ! Items of the record being built, and its end.
  subroutine rec_text(text)
    character(len=*), intent(in) :: text
    call comm_rec_text_n(text, len(text, c_int32_t))
  end subroutine rec_text

  subroutine rec_int(value)
    integer, intent(in) :: value
    call comm_rec_int(int(value, c_int32_t))
  end subroutine rec_int

  subroutine rec_real(value)
    real(c_double), intent(in) :: value
    call comm_rec_real(value)
  end subroutine rec_real

  subroutine rec_end()
    call comm_rec_end()
  end subroutine rec_end

  ! The version of the library ('1.0.0'), as comm_version() in C.
  function comm_version() result(text)
    character(len=:), allocatable :: text
    character(kind=c_char), pointer :: chars(:)
    integer :: i, n
    n = int(comm_strlen(comm_version_c()))
    call c_f_pointer(comm_version_c(), chars, [n])
    allocate (character(len=n) :: text)
    do i = 1, n
      text(i:i) = chars(i)
    end do
  end function comm_version

  ! Ends a record still being built, closes every channel and ends the
  ! process with `status`.
  subroutine comm_stop(status)
    integer, intent(in) :: status
    call comm_stop_c(int(status, c_int32_t))
  end subroutine comm_stop

  ! Runs the worker to its end around `model` (communicate/worker.h, serve):
  ! start-up with exec, parent and envstring (defaults comm_worker_program,
  ! comm_parent_group, 'TORVO_OUT'), the task-id list, then jobs and
  ! chunks until the stop notice, a "jobs done=" record and the end with
  ! status 0. Never returns.
  subroutine serve(model, exec, parent, envstring)
    procedure(job_model) :: model
    character(len=*), intent(in), optional :: exec, parent, envstring
    call attach_buffers()
    served_model => model
    call start(text_or(exec, comm_worker_program), text_or(parent, comm_parent_group), &
               text_or(envstring, 'TORVO_OUT'))
  contains
    subroutine start(e, p, v)
      character(len=*), intent(in) :: e, p, v
      call comm_serve_n(e, len(e, c_int32_t), p, len(p, c_int32_t), v, len(v, c_int32_t), &
                        c_funloc(serve_one_job), c_null_ptr)
    end subroutine start
  end subroutine serve

  ! `text` when present, else `default`.
  function text_or(text, default) result(chosen)
    character(len=*), intent(in), optional :: text
    character(len=*), intent(in) :: default
    character(len=:), allocatable :: chosen
    if (present(text)) then
      chosen = text
    else
      chosen = default
    end if
  end function text_or

  ! The function the C serve loop calls: hands one job to the model.
  function serve_one_job(job, k, result, capacity, m, context) bind(C) result(status)
    type(c_ptr), value :: job, result, context
    integer(c_int32_t), value :: k, capacity
    integer(c_int32_t), intent(out) :: m
    integer(c_int32_t) :: status
    real(c_double), pointer :: values(:), out(:)
    integer :: count
    call c_f_pointer(job, values, [k])
    call c_f_pointer(result, out, [capacity])
    rcv_p = k
    count = 0
    call served_model(int(k), values, int(capacity), out, count)
    m = int(count, c_int32_t)
    status = 0
    if (c_associated(context)) status = 0  ! serve hands no context
  end function serve_one_job

end module communicate
