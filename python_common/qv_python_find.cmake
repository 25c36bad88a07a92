# The Python modules are built for the interpreter named by Python3_EXECUTABLE (scripts/test
# passes the virtual environment's) and with the pybind11 installed into it.
find_package(Python3 REQUIRED COMPONENTS Interpreter Development.Module)
execute_process(
  COMMAND ${Python3_EXECUTABLE} -m pybind11 --cmakedir
  OUTPUT_VARIABLE QV_PYBIND11_CMAKE_DIR
  OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE QV_PYBIND11_FOUND_RESULT
  ERROR_QUIET)
if(NOT QV_PYBIND11_FOUND_RESULT EQUAL 0)
  message(FATAL_ERROR "pybind11 is not installed for ${Python3_EXECUTABLE}: install requirements.txt into it, "
                      "pass -DPython3_EXECUTABLE=<venv>/bin/python, or configure with -DQV_BUILD_PYTHON=OFF")
endif()
find_package(pybind11 3 CONFIG REQUIRED PATHS ${QV_PYBIND11_CMAKE_DIR} NO_DEFAULT_PATH)
