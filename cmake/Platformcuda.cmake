# CUDA backend: nvcc compiles the .cu files for the GPU and links NVIDIA's
# libraries. cuDSS comes from the nvidia-cudss-cu13 wheel (found through
# Python) or from CUDSS_ROOT.
find_package(CUDAToolkit REQUIRED)

if(NOT CUDSS_ROOT)
  find_package(Python 3.9 REQUIRED COMPONENTS Interpreter)
  execute_process(
    COMMAND ${Python_EXECUTABLE} -c
            "import nvidia.cu13, os; print(os.path.dirname(nvidia.cu13.__file__) if nvidia.cu13.__file__ else list(nvidia.cu13.__path__)[0])"
    OUTPUT_VARIABLE CUDSS_ROOT OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE cudss_found)
  if(NOT cudss_found EQUAL 0)
    message(FATAL_ERROR "cuDSS not found: pip install nvidia-cudss-cu13, or set CUDSS_ROOT")
  endif()
endif()
find_path(CUDSS_INCLUDE_DIR cudss.h PATHS ${CUDSS_ROOT}/include NO_DEFAULT_PATH REQUIRED)
find_library(CUDSS_LIBRARY NAMES cudss libcudss.so.1 PATHS ${CUDSS_ROOT}/lib NO_DEFAULT_PATH
             REQUIRED)

add_library(zerbal_platform INTERFACE)
target_compile_definitions(zerbal_platform INTERFACE ZERBAL_BACKEND_CUDA=1)
target_include_directories(zerbal_platform INTERFACE ${PROJECT_SOURCE_DIR}/src ${CUDSS_INCLUDE_DIR})
target_link_libraries(zerbal_platform INTERFACE CUDA::cudart CUDA::cublas CUDA::cusolver
                      CUDA::cusparse ${CUDSS_LIBRARY})
