# setpoint_python([MODULE ...]): finds the Python 3 interpreter for the
# build's own tools and tests, Python3_EXECUTABLE (a cache entry, so every
# directory sees it), taking only one that imports every MODULE. The first
# python3 on PATH may be one without the system's packages (pyenv, a
# virtual environment): it is passed over for the next one that fits.
# -DPython3_EXECUTABLE=... chooses one by hand. Configuring fails with the
# reason when none fits.
function(setpoint_python_imports result candidate)
  if(NOT setpoint_python_modules)
    return()
  endif()
  list(JOIN setpoint_python_modules ", " modules)
  execute_process(COMMAND ${candidate} -c "import ${modules}"
    RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
  if(NOT status EQUAL 0)
    set(${result} FALSE PARENT_SCOPE)
  endif()
endfunction()

function(setpoint_python)
  set(setpoint_python_modules ${ARGN})
  find_program(Python3_EXECUTABLE NAMES python3 VALIDATOR setpoint_python_imports
    DOC "Python 3 interpreter for the tools and tests")
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  # An interpreter found before, or named by hand, is checked here.
  set(fits TRUE)
  setpoint_python_imports(fits ${Python3_EXECUTABLE})
  if(NOT fits)
    list(JOIN ARGN ", " modules)
    set(packages ${ARGN})
    list(TRANSFORM packages PREPEND python3-)
    list(JOIN packages " " packages)
    message(FATAL_ERROR "no Python 3 interpreter that imports ${modules} "
      "(${Python3_EXECUTABLE} does not; Debian: ${packages}); "
      "-DPython3_EXECUTABLE=... names another one")
  endif()
endfunction()
