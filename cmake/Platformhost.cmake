# Host backend: every .cu file is ordinary C++ for g++, and the CUDA platform
# is the project's own layer in src/platform/host/.
set_source_files_properties(${ZERBAL_SYSTEM_SOURCES} PROPERTIES LANGUAGE CXX)
foreach(src ${ZERBAL_SYSTEM_SOURCES})
  if(src MATCHES "\\.cu$")
    set_property(SOURCE ${src} APPEND PROPERTY COMPILE_OPTIONS -xc++)
  endif()
endforeach()

file(GLOB ZERBAL_PLATFORM_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/platform/*.cpp
     ${PROJECT_SOURCE_DIR}/src/platform/host/*.cpp)

find_package(Boost 1.74 REQUIRED COMPONENTS context)
find_package(Threads REQUIRED)
find_path(SUITESPARSE_INCLUDE_DIR suitesparse/amd.h REQUIRED)
find_library(AMD_LIBRARY amd REQUIRED)
find_library(SUITESPARSECONFIG_LIBRARY suitesparseconfig REQUIRED)
find_library(LAPACK_LIBRARY lapack REQUIRED)
find_library(OPENBLAS_LIBRARY openblas REQUIRED)

# The per-worker state every thread slot reads, in a small shared library of
# its own (see ZERBAL_HOST_TLS in src/platform/host/block_context.h); it is
# installed beside the module, which finds it through its run path.
add_library(zerbal_host_tls SHARED ${PROJECT_SOURCE_DIR}/src/platform/host/tls/worker_tls.cpp)
target_include_directories(zerbal_host_tls PRIVATE ${PROJECT_SOURCE_DIR}/src)
install(TARGETS zerbal_host_tls LIBRARY DESTINATION .)
set(ZERBAL_MODULE_RUNPATH "$ORIGIN")

add_library(zerbal_platform STATIC ${ZERBAL_PLATFORM_SOURCES})
target_compile_definitions(zerbal_platform PUBLIC ZERBAL_BACKEND_HOST=1)
target_include_directories(zerbal_platform PUBLIC ${PROJECT_SOURCE_DIR}/src ${SUITESPARSE_INCLUDE_DIR})
target_link_libraries(zerbal_platform PUBLIC zerbal_host_tls Boost::context Threads::Threads
                      ${AMD_LIBRARY} ${SUITESPARSECONFIG_LIBRARY}
                      ${LAPACK_LIBRARY} ${OPENBLAS_LIBRARY})
