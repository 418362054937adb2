# The Windows build of the platform-free parts (VEXA_WINDOWS_UNITS): the
# release rules, the signature format and the crypto seam (libgcrypt), the
# release index, MD5 of files, the local records, gzip (zlib) and the text
# helpers, the HTTP seam (WinHTTP), with their unit tests. ctest runs each
# test program once under wine64, in a Wine prefix of this build folder
# (made by the first run).
if(NOT WIN32)
  message(FATAL_ERROR "VEXA_WINDOWS_UNITS needs -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake")
endif()

set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)
find_path(GCRYPT_INCLUDE_DIR gcrypt.h REQUIRED)
find_library(GCRYPT_LIBRARY NAMES libgcrypt.a gcrypt REQUIRED)
find_library(GPG_ERROR_LIBRARY NAMES libgpg-error.a gpg-error REQUIRED)
find_program(VEXA_WINE64 wine64 PATHS /usr/lib/wine REQUIRED)

# GoogleTest from Debian's sources, built with this toolchain.
set(VEXA_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${VEXA_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# The Windows side of platform/: one _win.cpp beside each _posix.cpp, the
# same headers. The HTTP seam's parts (trust store, proxy) come with it.
add_library(vexa_platform_win STATIC
  platform/base64.cpp
  platform/certificate_store_win.cpp
  platform/digest_gcrypt.cpp
  platform/files_win.cpp
  platform/hex.cpp
  platform/http_winhttp.cpp
  platform/network_win.cpp
  platform/pager_win.cpp
  platform/proxy_win.cpp
  platform/processes_win.cpp
  platform/shell.cpp
  platform/terminal_win.cpp
  platform/text_win.cpp)
target_include_directories(vexa_platform_win PUBLIC ${PROJECT_SOURCE_DIR} PRIVATE ${GCRYPT_INCLUDE_DIR})
# Windows 8 and later: FILE_BASIC_INFO, the handle queries and
# GetSystemTimePreciseAsFileTime.
target_compile_definitions(vexa_platform_win PUBLIC _WIN32_WINNT=0x0602 UNICODE _UNICODE)
target_link_libraries(vexa_platform_win PUBLIC ${GCRYPT_LIBRARY} ${GPG_ERROR_LIBRARY}
  advapi32 crypt32 iphlpapi ole32 shell32 winhttp ws2_32)

add_library(vexa_windows_units STATIC
  transfer/gunzip.cpp
  transfer/gzip_rebuild.cpp
  transfer/local_record.cpp
  transfer/text_utils.cpp
  update/md5.cpp
  update/release_check.cpp
  update/release_index.cpp
  update/release_signature.cpp)
target_include_directories(vexa_windows_units PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(vexa_windows_units PUBLIC vexa_platform_win ZLIB::ZLIB)

# The Wine prefix lives in the build folder; nothing touches the user's own.
set(VEXA_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
set(CMAKE_CROSSCOMPILING_EMULATOR
    env WINEPREFIX=${VEXA_WINEPREFIX} WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= ${VEXA_WINE64})

enable_testing()
add_test(NAME windows_wine_prefix
  COMMAND sh -c "[ -f \"$WINEPREFIX/system.reg\" ] || \"$0\" wineboot -i" ${VEXA_WINE64})
set_tests_properties(windows_wine_prefix PROPERTIES
  ENVIRONMENT "WINEPREFIX=${VEXA_WINEPREFIX};WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml="
  FIXTURES_SETUP wine_prefix)

# One ctest test per program: every Wine start costs about a second.
# vexa_windows_test(<name> SOURCES ... [ARGS ...])
function(vexa_windows_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;ARGS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE vexa_windows_units GTest::gtest GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name} ${ARG_ARGS})
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine_prefix LABELS windows TIMEOUT 300)
endfunction()

vexa_windows_test(windows_update_units
  SOURCES tests/update/release_signature_test.cpp tests/update/rollout_test.cpp)
# The gunzip cases that make their input with the gzip tool are left out:
# a Windows system has no such tool to run; so is the one that plants a
# link, which Wine cannot make.
vexa_windows_test(windows_transfer_units
  SOURCES tests/transfer/gunzip_test.cpp tests/transfer/text_utils_test.cpp
  ARGS --gtest_filter=-GunzipTest.UnpacksWhatToolsMake:GunzipTest.EmptyInputsGiveEmptyOutput:GunzipTest.MembersAreUnpackedOneAfterTheOther:GunzipTest.TruncatedStreamIsReportedAtClose:GunzipTest.DamagedDataFailsToRead:GunzipTest.ALinkAtTheOutputIsNotFollowed)

# The Windows side of platform/ under Wine. A throwaway root certificate
# (no key kept) made here with the build machine's openssl, for the user's
# ROOT store; Wine reaches the build folder through its Z: drive.
find_program(VEXA_OPENSSL openssl REQUIRED)
set(VEXA_TEST_ROOT_PEM ${CMAKE_BINARY_DIR}/test-root/root.pem)
if(NOT EXISTS ${VEXA_TEST_ROOT_PEM})
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/test-root)
  execute_process(
    COMMAND ${VEXA_OPENSSL} req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes
            -keyout /dev/null -out ${VEXA_TEST_ROOT_PEM} -days 3650
            -subj "/C=CN/O=Vexa Test/CN=Vexa Windows Test Root"
    OUTPUT_QUIET ERROR_QUIET COMMAND_ERROR_IS_FATAL ANY)
endif()
execute_process(COMMAND ${VEXA_OPENSSL} x509 -in ${VEXA_TEST_ROOT_PEM} -noout -fingerprint -sha1
  OUTPUT_VARIABLE VEXA_TEST_ROOT_SHA1 COMMAND_ERROR_IS_FATAL ANY)
string(REGEX REPLACE "^.*=" "" VEXA_TEST_ROOT_SHA1 "${VEXA_TEST_ROOT_SHA1}")
string(REPLACE ":" "" VEXA_TEST_ROOT_SHA1 "${VEXA_TEST_ROOT_SHA1}")
string(STRIP "${VEXA_TEST_ROOT_SHA1}" VEXA_TEST_ROOT_SHA1)

add_executable(vexa_process_stub_win tests/platform/process_stub_win.cpp)
vexa_windows_test(windows_platform_units
  SOURCES tests/platform/files_win_test.cpp tests/platform/processes_win_test.cpp
          tests/platform/text_win_test.cpp tests/platform/certificate_store_win_test.cpp)
add_dependencies(windows_platform_units vexa_process_stub_win)
target_compile_definitions(windows_platform_units PRIVATE
  VEXA_TEST_ROOT_PEM="Z:${VEXA_TEST_ROOT_PEM}" VEXA_TEST_ROOT_SHA1="${VEXA_TEST_ROOT_SHA1}")

# The HTTP seam on WinHTTP against nginx on 127.0.0.1: the Linux side
# (winhttp_server.py) makes a throwaway CA and server certificates in this
# build folder and starts nginx; the test imports the CA into the prefix's
# current-user ROOT store itself.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(VEXA_WINHTTP_SERVER_DIR ${CMAKE_BINARY_DIR}/winhttp-server)
add_test(NAME windows_https_server
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/platform/winhttp_server.py start ${VEXA_WINHTTP_SERVER_DIR})
add_test(NAME windows_https_server_stop
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/platform/winhttp_server.py stop ${VEXA_WINHTTP_SERVER_DIR})
set_tests_properties(windows_https_server PROPERTIES FIXTURES_SETUP https_server)
set_tests_properties(windows_https_server_stop PROPERTIES FIXTURES_CLEANUP https_server)
vexa_windows_test(windows_http_winhttp SOURCES tests/platform/http_winhttp_test.cpp)
set_tests_properties(windows_http_winhttp PROPERTIES
  FIXTURES_REQUIRED "wine_prefix;https_server"
  ENVIRONMENT "VEXA_WINHTTP_SERVER=${VEXA_WINHTTP_SERVER_DIR}/server.txt")

# The Windows program: the engine on the seams (WinHTTP, libgcrypt), the
# start-up, the session and the terminal front end in one static vexa.exe.
# It carries the maker's root certificate and release keys of the build
# named by VEXA_ROOT_CA_CERT and VEXA_RELEASE_PUBLIC_KEYS (scripts/test.sh
# passes the Linux build's development ones, so that one publisher serves
# both programs). There is no Windows libzstd: this build fetches changed
# files whole (zstd_patch_none.cpp).
set(VEXA_UPDATE_CHECK_URL "https://localhost:8443/update_check/update_info.php"
    CACHE STRING "Version-check URL of the update server")
set(VEXA_MAKER_NAME "Vexa Software Ltd." CACHE STRING "Signature line of the certificate notice")
set(VEXA_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
set(VEXA_OPENSSL_COMMAND ${VEXA_OPENSSL})
include(cmake/root_ca.cmake)
include(cmake/release_keys.cmake)
include(packaging/version.cmake)
configure_file(cmake/build_config.h.in ${VEXA_GENERATED_DIR}/vexa/build_config.h @ONLY)

add_library(vexa_windows_engine STATIC
  logging/logger.cpp logging/printable.cpp
  transfer/error_codes.cpp transfer/file_refresh.cpp transfer/line_reader.cpp
  transfer/resumable_download.cpp transfer/state_file.cpp transfer/zstd_patch_none.cpp
  update/updater.cpp update/bounded_fetch.cpp update/version_check.cpp
  update/release_verifier.cpp update/list_loading.cpp update/deferred_logger.cpp
  update/file_list.cpp update/digest_record.cpp update/local_check.cpp
  update/item_download.cpp update/download_task.cpp update/back_off.cpp
  update/download_estimate.cpp
  startup/run_context.cpp startup/local_files.cpp startup/startup_sequence.cpp
  startup/system_environment.cpp startup/root_certificate.cpp startup/application_launch.cpp
  startup/release_keys.cpp
  session/install_session.cpp session/installer_rules.cpp
  console/console_main.cpp console/console_environment.cpp console/console_progress.cpp
  console/console_options.cpp console/terminal.cpp console/exit_status.cpp
  console/console_texts.cpp)
target_include_directories(vexa_windows_engine PUBLIC ${VEXA_GENERATED_DIR})
# localtime_r and gmtime_r, which MinGW-w64 declares on request, and its own
# printf, which knows %zu and %lld as the engine writes them.
target_compile_definitions(vexa_windows_engine PUBLIC _POSIX_THREAD_SAFE_FUNCTIONS __USE_MINGW_ANSI_STDIO=1)
target_link_libraries(vexa_windows_engine PUBLIC vexa_windows_units vexa_startup_win)

# "custom.xml" on Windows' own XML reader, XmlLite (startup/custom_xml.cpp
# reads it with expat on Linux). The reader refuses every document type
# declaration, so the case of a bare one, which names the user on Linux, is
# left out.
add_library(vexa_startup_win STATIC startup/custom_xml_xmllite.cpp)
target_include_directories(vexa_startup_win PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_definitions(vexa_startup_win PRIVATE _WIN32_WINNT=0x0602 UNICODE _UNICODE)
target_link_libraries(vexa_startup_win PUBLIC ole32)
vexa_windows_test(windows_startup_units SOURCES tests/startup/custom_xml_test.cpp
  ARGS --gtest_filter=-CustomXml.BareDocumentType)
target_link_libraries(windows_startup_units PRIVATE vexa_startup_win)

# One self-contained program, stripped, with its version resource and
# manifest; the installed KX.exe is the same file.
configure_file(app/vexa.rc.in ${VEXA_GENERATED_DIR}/vexa.rc @ONLY)
add_executable(vexa_exe app/main_win.cpp ${VEXA_GENERATED_DIR}/vexa.rc)
set_target_properties(vexa_exe PROPERTIES OUTPUT_NAME vexa)
target_link_libraries(vexa_exe PRIVATE vexa_windows_engine -s)

# The stand-ins for the main application and the setup program, so that a
# release for Windows can be published and tested here.
add_executable(standin_main_application tools/standins/main_application.cpp)
set_target_properties(standin_main_application PROPERTIES OUTPUT_NAME "OstrelKX")
add_executable(standin_setup_program tools/standins/setup_program.cpp)
set_target_properties(standin_setup_program PROPERTIES OUTPUT_NAME "ZOVovED")

# The Windows program end to end under Wine against nginx on 127.0.0.1,
# with releases the Linux build's publisher makes (its development root CA
# and release key, which this build carries: see VEXA_ROOT_CA_CERT above).
set(VEXA_LINUX_BUILD_DIR ${PROJECT_SOURCE_DIR}/build CACHE PATH
    "The Linux build whose publisher, root CA and release key the Windows tests use")
if(EXISTS ${VEXA_LINUX_BUILD_DIR}/tools/publish/vexa-publish)
  add_test(NAME windows_program_flow
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/wine/program_flow_test.py)
  set_tests_properties(windows_program_flow PROPERTIES
    FIXTURES_REQUIRED wine_prefix LABELS windows TIMEOUT 600
    ENVIRONMENT "VEXA_SOURCE_DIR=${PROJECT_SOURCE_DIR};VEXA_LINUX_BUILD=${VEXA_LINUX_BUILD_DIR};VEXA_WINDOWS_BUILD=${CMAKE_BINARY_DIR};VEXA_WINE64=${VEXA_WINE64};WINEPREFIX=${VEXA_WINEPREFIX};WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml=")
endif()
