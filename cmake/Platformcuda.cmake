# CUDA backend: nvcc compiles the .cu files for the GPU and links NVIDIA's
# libraries. cuDSS comes from CUDSS_ROOT when it is set, otherwise from the
# nvidia-cudss-cu13 wheel (see cmake/find_cudss_wheel.py).
find_package(CUDAToolkit REQUIRED)

if(CUDSS_ROOT)
  set(ZERBAL_CUDSS_FROM_WHEEL OFF)
else()
  find_package(Python 3.9 REQUIRED COMPONENTS Interpreter)
  execute_process(COMMAND ${Python_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/find_cudss_wheel.py
                  OUTPUT_VARIABLE CUDSS_ROOT ERROR_VARIABLE cudss_searched
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE cudss_found)
  if(NOT cudss_found EQUAL 0)
    message(FATAL_ERROR "cuDSS not found: install the nvidia-cudss-cu13 wheel into the Python "
                        "environment the module is built for (pip install nvidia-cudss-cu13), "
                        "or set CUDSS_ROOT to a folder holding include/cudss.h and lib/.\n"
                        "${cudss_searched}")
  endif()
  set(ZERBAL_CUDSS_FROM_WHEEL ON)
endif()
find_path(CUDSS_INCLUDE_DIR cudss.h PATHS ${CUDSS_ROOT}/include NO_DEFAULT_PATH REQUIRED)
find_library(CUDSS_LIBRARY NAMES cudss libcudss.so.1 PATHS ${CUDSS_ROOT}/lib NO_DEFAULT_PATH
             REQUIRED)

# Where the installed module looks for its libraries at import: first the
# toolkit's folder, so that the CUDA libraries it was built against win over
# the cuBLAS that the cuDSS wheel brings along (the toolkit's cuSOLVER would
# pair that cuBLAS with the toolkit's cuBLASLt, which lacks its symbols); then
# the cuDSS wheel's folder relative to the module's own, both in the same
# site-packages, as the wheels of GPU libraries find each other; and a
# CUDSS_ROOT given by hand, where it stays.
set(ZERBAL_MODULE_RUNPATH "${CUDAToolkit_LIBRARY_DIR}" "$ORIGIN/nvidia/cu13/lib")
if(NOT ZERBAL_CUDSS_FROM_WHEEL)
  get_filename_component(cudss_library_dir "${CUDSS_LIBRARY}" DIRECTORY)
  list(APPEND ZERBAL_MODULE_RUNPATH "${cudss_library_dir}")
endif()

# The platform's own host code (the address query) asks the driver API too.
file(GLOB ZERBAL_PLATFORM_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/platform/*.cpp
     ${PROJECT_SOURCE_DIR}/src/platform/cuda/*.cpp)
add_library(zerbal_platform STATIC ${ZERBAL_PLATFORM_SOURCES})
target_compile_definitions(zerbal_platform PUBLIC ZERBAL_BACKEND_CUDA=1)
target_include_directories(zerbal_platform PUBLIC ${PROJECT_SOURCE_DIR}/src ${CUDSS_INCLUDE_DIR})
target_link_libraries(zerbal_platform PUBLIC CUDA::cudart CUDA::cuda_driver CUDA::cublas
                      CUDA::cusolver CUDA::cusparse ${CUDSS_LIBRARY})
