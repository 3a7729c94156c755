# The Windows cross build (cmake/mingw-w64-x86_64.cmake): the platform layer and the parts of the
# core that stand on it (settings, tool discovery, system commands, child-process helpers, the
# download and its job store), with their tests for Wine. The updaters need libcurl and libsodium, which Debian does not ship for
# mingw, so they (and the command surface that binds them) stay out of this build.

# Debian's JSON and formatting headers serve this build too, but
# /usr/include as a whole must not shadow the mingw headers, so only these two are exposed.
set(KX_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${KX_HOST_HEADERS})
foreach(dir nlohmann fmt)
  if(NOT EXISTS ${KX_HOST_HEADERS}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${KX_HOST_HEADERS}/${dir} SYMBOLIC)
  endif()
endforeach()

find_package(Threads REQUIRED)

# The formatting library's compiled part, once (header-only mode would compile it into every file: 3x slower).
add_library(kx_format_impl STATIC ${CMAKE_CURRENT_LIST_DIR}/windows/format_impl.cpp)
target_include_directories(kx_format_impl SYSTEM PUBLIC ${KX_HOST_HEADERS})
target_link_libraries(kx_format_impl PUBLIC Threads::Threads)

file(GLOB KX_PLATFORM_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/*.cpp ${CMAKE_SOURCE_DIR}/src/platform/windows/*.cpp)
file(GLOB KX_WINDOWS_CORE_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/src/common/*.cpp
  ${CMAKE_SOURCE_DIR}/src/config/*.cpp
  ${CMAKE_SOURCE_DIR}/src/downloader/*.cpp
  ${CMAKE_SOURCE_DIR}/src/resumable/*.cpp)
list(APPEND KX_WINDOWS_CORE_SOURCES
  ${CMAKE_SOURCE_DIR}/src/app/app_handle.cpp
  ${CMAKE_SOURCE_DIR}/src/commands/args.cpp
  ${CMAKE_SOURCE_DIR}/src/app/logger.cpp
  ${CMAKE_SOURCE_DIR}/src/app/runtime.cpp)

add_library(kx_core STATIC ${KX_WINDOWS_CORE_SOURCES} ${KX_PLATFORM_SOURCES})
target_include_directories(kx_core PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_include_directories(kx_core SYSTEM PUBLIC ${KX_HOST_HEADERS})
target_link_libraries(kx_core PUBLIC kx_format_impl shell32 ole32)
target_compile_definitions(kx_core PUBLIC
  UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
  # gmtime_r and friends from mingw's time.h
  _POSIX_THREAD_SAFE_FUNCTIONS=200112L
  KX_RELEASE_ENDPOINT="${KX_RELEASE_ENDPOINT}"
  KX_UPDATER_PUBKEY="${KX_UPDATER_PUBKEY}"
  KX_GITHUB_API="${KX_GITHUB_API}")

if(KX_BUILD_TESTS)
  enable_testing()
  add_subdirectory(tests/windows)
endif()
