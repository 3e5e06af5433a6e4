C     torvo in FORTRAN 77: the sample worker of the population master,
C     written on the communicate library's external subroutines (no USE
C     statement: an old worker needs only to be linked with the library).
C     The tags, flags and names of the master-worker contract come from
C     the library's include file communicate/fcontract.h.
C
C     Each job holds, zone by zone, a temperature T (K) and a density RHO
C     (g/cm^3). Each zone is an ideal monatomic gas (helium); the result
C     holds its pressure P = 1000 RHO * R * T / MU (Pa) and its specific
C     energy E = 3/2 * R * T / MU (J/kg), zone by zone. The parentheses
C     keep the operations in the order of the C++ torvo, so the values
C     agree to the last bit.
      PROGRAM TORVO
      IMPLICIT NONE
      INCLUDE 'communicate/fcontract.h'
      DOUBLE PRECISION R, MU, KGM3
      PARAMETER (R = 8.314462618D0, MU = 4.002602D-3, KGM3 = 1000D0)
      DOUBLE PRECISION JOB(COMM_MAX_VALUES), RES(COMM_MAX_VALUES)
      DOUBLE PRECISION T, RHO
      INTEGER ISTAT, N, JOBS, Z
C
      CALL MYINIT(COMM_WORKER_PROGRAM, COMM_PARENT_GROUP, 'TORVO_OUT')
      CALL X_RTIDS_P(COMM_TAG_TIDS, COMM_WORKER_PROGRAM)
      JOBS = 0
   10 CONTINUE
      CALL X_RDAT_P(COMM_TAG_JOB, ISTAT)
      IF (ISTAT .EQ. COMM_FLAG_STOP) GO TO 20
      CALL GET_JOB(JOB, COMM_MAX_VALUES, N)
      DO 15 Z = 1, N / 2
        T = JOB(2 * Z - 1)
        RHO = JOB(2 * Z)
        RES(2 * Z - 1) = (((RHO * KGM3) * R) * T) / MU
        RES(2 * Z) = ((1.5D0 * R) * T) / MU
   15 CONTINUE
      CALL PUT_RESULT(RES, 2 * (N / 2))
      CALL X_SDAT_P(COMM_TAG_JOB)
      JOBS = JOBS + 1
      GO TO 10
   20 CONTINUE
      CALL REC_TEXT('jobs done=')
      CALL REC_INT(JOBS)
      CALL REC_END()
      CALL COMM_STOP(0)
      END
