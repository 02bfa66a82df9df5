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

# The platform's own host code (the address query) asks the driver API too.
file(GLOB ZERBAL_PLATFORM_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/platform/*.cpp
     ${PROJECT_SOURCE_DIR}/src/platform/cuda/*.cpp)
add_library(zerbal_platform STATIC ${ZERBAL_PLATFORM_SOURCES})
target_compile_definitions(zerbal_platform PUBLIC ZERBAL_BACKEND_CUDA=1)
target_include_directories(zerbal_platform PUBLIC ${PROJECT_SOURCE_DIR}/src ${CUDSS_INCLUDE_DIR})
target_link_libraries(zerbal_platform PUBLIC CUDA::cudart CUDA::cuda_driver CUDA::cublas
                      CUDA::cusolver CUDA::cusparse ${CUDSS_LIBRARY})
