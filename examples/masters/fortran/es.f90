! es: a small evolution strategy in Fortran on the communicate library's
! pool of workers (use communicate_pool), with the example worker torvo: it
! looks for the temperatures and densities of 10 zones of helium whose
! pressures and energies meet a target profile.
!
!   es [--vm | --hostfile FILE] [WORKERS [JOURNAL]]
!                                (default 5 workers, no journal)
!
! --vm: a virtual machine of the pool's own, --hostfile FILE: its hosts
! (examples/masters/c/es.c says more).
!
! The same strategy, random numbers and arithmetic as es in C and C++
! (examples/masters/c/es.c says how it goes), so the three print the same
! digits, whatever the number of workers, and again after a kill when
! started with the same journal.
program es
  use communicate_pool
  implicit none
  integer, parameter :: zones = 10, nvalues = 2 * zones, individuals = 40, parents = 8
  integer, parameter :: generations = 10
  integer, parameter :: i8 = selected_int_kind(18)
  real(8), parameter :: low(0:1) = [100d0, 0.1d0], high(0:1) = [5000d0, 12d0]
  integer(i8) :: seed = 20261212_i8
  type(worker_pool) :: pool
  real(8) :: population(nvalues, individuals), results(nvalues, individuals)
  real(8) :: next(nvalues, individuals), fitness(individuals), step, x
  integer :: order(individuals), workers, status, m, g, i, v, at, first, vm
  character(len=4096) :: arg, hostfile

  workers = 5
  vm = vm_running
  hostfile = ''
  first = 1
  if (command_argument_count() >= 1) then
    call get_command_argument(1, arg)
    if (arg == '--vm') then
      vm = vm_private
      first = 2
    else if (arg == '--hostfile' .and. command_argument_count() >= 2) then
      call get_command_argument(2, hostfile)
      first = 3
    end if
  end if
  if (command_argument_count() >= first) then
    call get_command_argument(first, arg)
    read (arg, *) workers
  end if
  if (command_argument_count() >= first + 1) then
    call get_command_argument(first + 1, arg)
    if (len_trim(hostfile) > 0) then
      call pool_open(pool, status, workers=workers, journal=trim(arg), hostfile=trim(hostfile))
    else
      call pool_open(pool, status, workers=workers, journal=trim(arg), vm=vm)
    end if
  else if (len_trim(hostfile) > 0) then
    call pool_open(pool, status, workers=workers, hostfile=trim(hostfile))
  else
    call pool_open(pool, status, workers=workers, vm=vm)
  end if
  if (status /= pool_ok) then
    write (0, '(a, a)') 'es: ', pool_message()
    stop 1
  end if

  do i = 1, individuals
    do v = 1, nvalues
      population(v, i) = low(mod(v - 1, 2)) + (uniform() * (high(mod(v - 1, 2)) - low(mod(v - 1, 2))))
    end do
  end do
  step = 0.25d0
  do g = 1, generations
    call pool_evaluate(pool, population, results, m, status)
    if (status /= pool_ok .or. m /= nvalues) then
      write (0, '(a, i0, a, a)') 'es: generation ', g, ': ', pool_message()
      call pool_close(pool, status)
      stop 1
    end if
    ! The individuals by distance, the lower index first among equals.
    do i = 1, individuals
      fitness(i) = distance(results(:, i))
      at = i
      do while (at > 1)
        if (.not. fitness(order(at - 1)) > fitness(i)) exit
        order(at) = order(at - 1)
        at = at - 1
      end do
      order(at) = i
    end do
    write (*, '(a, i2, a, es24.16e2)') 'generation ', g, ' best ', fitness(order(1))
    if (g == generations) exit
    ! The parents go on; each gives children around it.
    do i = 1, individuals
      do v = 1, nvalues
        x = population(v, order(mod(i - 1, parents) + 1))
        if (i > parents) then
          x = x + ((step * (2d0 * uniform() - 1d0)) * (high(mod(v - 1, 2)) - low(mod(v - 1, 2))))
          if (x < low(mod(v - 1, 2))) x = low(mod(v - 1, 2))
          if (x > high(mod(v - 1, 2))) x = high(mod(v - 1, 2))
        end if
        next(v, i) = x
      end do
    end do
    population = next
    step = step * 0.7d0
  end do
  write (*, '(a, es24.16e2)') 'best ', fitness(order(1))
  do v = 1, nvalues
    write (*, '(es24.16e2)') population(v, order(1))
  end do
  call pool_close(pool, status)
  if (status /= pool_ok) then
    write (0, '(a, a)') 'es: ', pool_message()
    stop 1
  end if

contains

  ! The Park-Miller generator: x = 16807 x mod (2^31 - 1).
  real(8) function uniform()
    seed = mod(seed * 16807_i8, 2147483647_i8)
    uniform = real(seed, 8) / 2147483647d0
  end function uniform

  ! The target: zone z at 1e8 z Pa and 1e6 (11 - z) J/kg. The distance is
  ! the sum of the squared relative misses.
  real(8) function distance(result)
    real(8), intent(in) :: result(:)
    real(8) :: p, e, dp, de
    integer :: z
    distance = 0d0
    do z = 1, zones
      p = 1.0d8 * z
      e = 1.0d6 * (11 - z)
      dp = (result(2 * z - 1) - p) / p
      de = (result(2 * z) - e) / e
      distance = (distance + dp * dp) + de * de
    end do
  end function distance

end program es
