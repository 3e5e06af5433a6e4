! torvo in Fortran: the sample worker of the population master, written on
! the communicate library's Fortran module.
!
! Each job holds, zone by zone, a temperature T (K) and a density rho
! (g/cm^3): T1, rho1, T2, rho2, ... . Each zone is an ideal monatomic gas
! (helium); the result holds its pressure p = 1000 rho * R * T / mu (Pa)
! and its specific energy e = 3/2 * R * T / mu (J/kg), zone by zone:
! p1, e1, p2, e2, ... . The parentheses keep the operations in the order of
! the C++ torvo, so the values agree to the last bit.
!
! Life of the task: start-up with the task output file torvo_std<tid> in
! $TORVO_OUT, the task-id list, then jobs until the stop notice, one result
! per job; at the end a "jobs done=" record in the task output file.
program torvo
  use communicate
  implicit none
  real(8), parameter :: gas_constant = 8.314462618d0  ! J/(mol K)
  real(8), parameter :: molar_mass = 4.002602d-3      ! kg/mol, helium
  real(8), parameter :: kg_per_m3 = 1000d0            ! kg/m^3 in one g/cm^3
  integer :: istat, jobs, zone
  real(8) :: temperature, density

  call myinit(comm_worker_program, comm_parent_group, 'TORVO_OUT')
  call x_rtids_p(comm_tag_tids, comm_worker_program)
  jobs = 0
  do
    call x_rdat_p(comm_tag_job, istat)
    if (istat == comm_flag_stop) exit
    do zone = 1, rcv_p / 2
      temperature = r8_frm_p(2 * zone - 1)
      density = r8_frm_p(2 * zone)
      r8_frm_c(2 * zone - 1) = (((density * kg_per_m3) * gas_constant) * temperature) / molar_mass
      r8_frm_c(2 * zone) = ((1.5d0 * gas_constant) * temperature) / molar_mass
    end do
    snd_p = 2 * (rcv_p / 2)
    call x_sdat_p(comm_tag_job)
    jobs = jobs + 1
  end do
  call rec_text('jobs done=')
  call rec_int(jobs)
  call rec_end()
  call comm_stop(0)
end program torvo
