C     f77_worker: a worker written in fixed-form FORTRAN 77 on the library's
C     external subroutines (no USE statement), for the tests of that layer.
C     It runs the case named by its first argument or, without one, by the
C     environment variable F77_CASE:
C
C       records          four records through REC_*, one with a text
C                        of blanks after its characters (CHARACTER*8);
C                        status 0.
C       a refusal case   one call with a bad argument: refused, status 1.
C       get_job_small    starts as a worker, takes the task ids and one
C                        job, and asks GET_JOB for it in an array of 10:
C                        the master's jobs of 20 values are refused.
C       group            the worker side of worktest_master's group
C                        script, as fortran_worker's group case does it.
C
C     An unknown case ends with status 2.
      PROGRAM F77WRK
      IMPLICIT NONE
      CHARACTER*64 NAME
      CHARACTER*8 PADDED
      INTEGER LENGTH, ISTAT, N, FLG, I
      INTEGER GET_ME
      DOUBLE PRECISION VALS(10)
      CALL GET_COMMAND_ARGUMENT(1, NAME, LENGTH)
      IF (LENGTH .EQ. 0) THEN
        CALL GET_ENVIRONMENT_VARIABLE('F77_CASE', NAME, LENGTH)
      END IF
      IF (NAME .EQ. 'records') THEN
        CALL REC_TEXT('text=')
        CALL REC_INT(-42)
        CALL REC_REAL(1.5D0)
        CALL REC_END()
        CALL REC_END()
        PADDED = 'pad'
        CALL REC_TEXT(PADDED)
        CALL REC_INT(7)
        CALL REC_END()
        CALL REC_TEXT('cut')
        CALL REC_REAL(0.25D0)
        CALL COMM_STOP(0)
      ELSE IF (NAME .EQ. 'myinit_exec_long') THEN
        CALL MYINIT('abcdefghijklmnopqrstuvwxyz12345', 'parent',
     &              'TORVO_OUT')
      ELSE IF (NAME .EQ. 'put_result_high') THEN
        CALL PUT_RESULT(VALS, 10001)
      ELSE IF (NAME .EQ. 'get_job_small') THEN
        CALL MYINIT('torvo', 'parent', 'TORVO_OUT')
        CALL X_RTIDS_P(1, 'torvo')
        CALL X_RDAT_P(2, ISTAT)
        CALL GET_JOB(VALS, 10, N)
        CALL COMM_STOP(0)
      ELSE IF (NAME .EQ. 'group') THEN
        CALL MYINIT('worktest_worker', 'parent', 'WORKTEST_OUT')
        CALL X_RTIDS_P(1, 'worktest_worker')
        CALL X_RDAT_P(2, ISTAT)
        CALL GET_JOB(VALS, 10, N)
        CALL X_RFLG_P(3, FLG)
        DO 30 I = 1, N
          VALS(I) = VALS(I) * 10D0
   30   CONTINUE
        CALL PUT_RESULT(VALS, N)
        CALL X_SDAT_P(2)
        CALL X_RIFLG_P(4)
        CALL X_SIFLG_P(4)
        CALL X_RDAT_P(2, ISTAT)
        CALL REC_TEXT('flg=')
        CALL REC_INT(FLG)
        CALL REC_TEXT(' me=')
        CALL REC_INT(GET_ME())
        CALL REC_TEXT(' istat=')
        CALL REC_INT(ISTAT)
        CALL REC_END()
        CALL COMM_STOP(0)
      ELSE
        WRITE (0, '(A)') 'f77_worker: unknown case'
        STOP 2
      END IF
      WRITE (0, '(A)') 'f77_worker: the call was not refused'
      STOP 3
      END
