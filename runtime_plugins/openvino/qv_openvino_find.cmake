# Finds the OpenVINO runtime in the openvino wheel of the build's Python environment (the one
# scripts/setup fills) and decides whether the OpenVINO plug-in is built.
#
# QV_BUILD_OPENVINO: ON requires the package, OFF skips it, AUTO (default) builds the plug-in
# whenever the Python environment has the package. Sets QV_OPENVINO_ENABLED and, when enabled,
# the imported target openvino::runtime and QV_OPENVINO_LIBS_DIR (the wheel's library folder).
set(QV_BUILD_OPENVINO "AUTO" CACHE STRING "Build the OpenVINO plug-in: ON, OFF or AUTO (when the openvino package is found)")
set_property(CACHE QV_BUILD_OPENVINO PROPERTY STRINGS AUTO ON OFF)
set(QV_OPENVINO_ENABLED OFF)

if(QV_SANITIZE AND NOT QV_BUILD_OPENVINO STREQUAL "OFF")
  # OpenVINO's threading library loads a part of itself with RTLD_DEEPBIND, which
  # AddressSanitizer refuses: the plug-in cannot run in a sanitizer build. The framework it is
  # built on is tested there through a scripted plug-in.
  message(STATUS "OpenVINO plug-in not built: it cannot be loaded under AddressSanitizer")
elseif(QV_SANITIZE_THREAD AND NOT QV_BUILD_OPENVINO STREQUAL "OFF")
  # Its runtime is not instrumented: every thread it starts would read as a race.
  message(STATUS "OpenVINO plug-in not built: its runtime is not instrumented for ThreadSanitizer")
elseif(NOT QV_BUILD_OPENVINO STREQUAL "OFF")
  find_package(Python3 COMPONENTS Interpreter QUIET)
  set(qv_openvino_cmake_dir "")
  if(Python3_Interpreter_FOUND)
    # The wheel knows where its CMake package lies; older layouts keep it in the package's
    # "cmake" folder.
    execute_process(
      COMMAND "${Python3_EXECUTABLE}" -c [=[
import importlib.util, os, sys
spec = importlib.util.find_spec("openvino")
if spec is None or not spec.submodule_search_locations:
    sys.exit(1)
path = ""
try:
    from openvino.utils import get_cmake_path
    path = get_cmake_path()
except Exception:
    pass
if not path:
    path = os.path.join(list(spec.submodule_search_locations)[0], "cmake")
print(path)
]=]
      OUTPUT_VARIABLE qv_openvino_cmake_dir
      RESULT_VARIABLE qv_openvino_probe
      ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT qv_openvino_probe EQUAL 0)
      set(qv_openvino_cmake_dir "")
    endif()
  endif()

  if(qv_openvino_cmake_dir STREQUAL "" OR NOT EXISTS "${qv_openvino_cmake_dir}/OpenVINOConfig.cmake")
    if(QV_BUILD_OPENVINO STREQUAL "ON")
      message(FATAL_ERROR "QV_BUILD_OPENVINO is ON, but the Python interpreter '${Python3_EXECUTABLE}' has no "
                          "openvino package with a CMake configuration (run scripts/setup and pass "
                          "-DPython3_EXECUTABLE=<repository>/.venv/bin/python)")
    endif()
    message(STATUS "OpenVINO plug-in not built: no openvino package for '${Python3_EXECUTABLE}'")
  else()
    find_package(OpenVINO 2025.3 REQUIRED CONFIG COMPONENTS Runtime PATHS "${qv_openvino_cmake_dir}" NO_DEFAULT_PATH)
    # Strings, exceptions and function objects cross the plug-in boundary and the OpenVINO API:
    # one C++ library ABI for all of them, or the plug-in corrupts what it touches.
    if(NOT "${OpenVINO_GLIBCXX_USE_CXX11_ABI}" STREQUAL "${QV_CXX11_ABI}")
      message(FATAL_ERROR "OpenVINO ${OpenVINO_VERSION} from ${qv_openvino_cmake_dir} is built with "
                          "_GLIBCXX_USE_CXX11_ABI=${OpenVINO_GLIBCXX_USE_CXX11_ABI}, but this build uses "
                          "QV_CXX11_ABI=${QV_CXX11_ABI}. Configure with -DQV_CXX11_ABI=${OpenVINO_GLIBCXX_USE_CXX11_ABI}, "
                          "or without the plug-in (-DQV_BUILD_OPENVINO=OFF).")
    endif()
    get_target_property(qv_openvino_library openvino::runtime IMPORTED_LOCATION_RELEASE)
    if(NOT qv_openvino_library)
      get_target_property(qv_openvino_library openvino::runtime LOCATION)
    endif()
    get_filename_component(QV_OPENVINO_LIBS_DIR "${qv_openvino_library}" DIRECTORY)
    set(QV_OPENVINO_ENABLED ON)
    message(STATUS "OpenVINO ${OpenVINO_VERSION} plug-in enabled; runtime libraries in ${QV_OPENVINO_LIBS_DIR}")
  endif()
endif()
