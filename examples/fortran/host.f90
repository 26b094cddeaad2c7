! SPDX-License-Identifier: MIT
! A Fortran host calling tolvek through the implicit interface: every
! argument goes by reference and gfortran appends the underscore, so
! "call distfun(...)" reaches distfun_. Default integers are 32 bits and
! default reals are IEEE single, exactly what the library takes.
program tolvek_fortran_host
  implicit none
  integer, parameter :: n = 3, p = 2
  real :: x(n, p), d(3, p), padded(5, p)
  real, parameter :: sentinel = -12345.0
  integer :: ldd, failures

  external distfun, multfun

  ! Rows (1, -2), (4, -8), (9, 0.5).
  x(:, 1) = [1.0, 4.0, 9.0]
  x(:, 2) = [-2.0, -8.0, 0.5]
  failures = 0

  ldd = 3
  call distfun(x, n, p, ldd, d)
  call expect('distfun ldd=3', reshape(d, [6]), [3.0, 8.0, 5.0, 6.0, 2.5, 8.5])
  call multfun(x, n, p, ldd, d)
  call expect('multfun ldd=3', reshape(d, [6]), [4.0, 9.0, 36.0, 16.0, -1.0, -4.0])

  ! A padded leading dimension: rows 4 and 5 of each column stay untouched.
  ldd = 5
  padded = sentinel
  call distfun(x, n, p, ldd, padded)
  call expect('distfun ldd=5', reshape(padded, [10]), &
              [3.0, 8.0, 5.0, sentinel, sentinel, 6.0, 2.5, 8.5, sentinel, sentinel])
  padded = sentinel
  call multfun(x, n, p, ldd, padded)
  call expect('multfun ldd=5', reshape(padded, [10]), &
              [4.0, 9.0, 36.0, sentinel, sentinel, 16.0, -1.0, -4.0, sentinel, sentinel])

  if (failures /= 0) then
    print '(i0, a)', failures, ' check(s) failed'
    error stop 1
  end if
  print '(a)', 'fortran host: 4 checks passed'

contains

  subroutine expect(what, got, want)
    character(*), intent(in) :: what
    real, intent(in) :: got(:), want(:)
    if (any(got /= want)) then
      print '(a, a)', 'MISMATCH ', what
      print '(a, 10f9.3)', '  got  ', got
      print '(a, 10f9.3)', '  want ', want
      failures = failures + 1
    else
      print '(a, a, 10f7.2)', what, ':', got
    end if
  end subroutine expect

end program tolvek_fortran_host
