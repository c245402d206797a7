# Installs the library into a fresh prefix, builds the C driver program
# against the installed header and library alone, and runs it; then runs the
# installed shell.
# Variables: BUILD_DIR, PREFIX, LIBDIR, BINDIR, SOURCE, CC, CFLAGS (a ;-list), DB.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(rc)
  message(FATAL_ERROR "install into ${PREFIX} failed: ${rc}")
endif()
execute_process(COMMAND "${CC}" -std=c99 -pedantic -Werror -Wall -Wextra ${CFLAGS}
                        -I "${PREFIX}/include" "${SOURCE}" -L "${PREFIX}/${LIBDIR}" -lqav
                        "-Wl,-rpath,${PREFIX}/${LIBDIR}" -o "${PREFIX}/c_driver_program"
                RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "compiling against the installed header failed: ${rc}")
endif()
execute_process(COMMAND "${PREFIX}/c_driver_program" "${DB}" RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "the driver program failed: ${rc}")
endif()
execute_process(COMMAND "${PREFIX}/${BINDIR}/qav" --help RESULT_VARIABLE rc OUTPUT_VARIABLE help)
if(rc OR NOT help MATCHES "database")
  message(FATAL_ERROR "the installed shell failed: ${rc}\n${help}")
endif()
file(REMOVE_RECURSE "${PREFIX}")
