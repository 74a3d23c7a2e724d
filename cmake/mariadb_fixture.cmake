# The private MariaDB server shared by every database test of a build.
#
# kestrel_add_db_test(NAME n SOURCES ... LIBS ... [LABELS ...]) adds a
# GoogleTest executable like kestrel_add_test whose tests require the CTest
# fixture "kestrel_mariadb": before the first of them the fixture starts a
# private mariadbd on a free 127.0.0.1 port with its data in
# <build>/mariadb-fixture, loads the schema of db/mysql and writes a private
# odbc.ini and odbcinst.ini; after the last one it stops the server. The
# tests see ODBCINI, ODBCSYSINI, KESTREL_TEST_DSN, KESTREL_TEST_DB_USER,
# KESTREL_TEST_DB_PASSWORD and KESTREL_MARIADB_DIR in their environment, and
# link kestrel_dbtest (tests/mariadb/DbTestEnv.h), which gives each test its
# own scratch database so tests run in parallel without meeting each other.

get_filename_component(KESTREL_PROJECT_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(KESTREL_MARIADB_SCRIPT "${KESTREL_PROJECT_ROOT}/tests/mariadb/mariadb-private.sh")
set(KESTREL_MARIADB_DIR "${CMAKE_BINARY_DIR}/mariadb-fixture")
set(KESTREL_TEST_DSN "kestrel_test")
set(KESTREL_TEST_DB_USER "kestrel")
# A fresh password for the test account at every configure; the server is
# set up anew by every test run, so it never outlives the build folder.
string(RANDOM LENGTH 32 ALPHABET "abcdefghijklmnopqrstuvwxyz0123456789" KESTREL_TEST_DB_PASSWORD)

find_file(KESTREL_MARIADB_ODBC_DRIVER libmaodbc.so
  PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/odbc /usr/lib/x86_64-linux-gnu/odbc /usr/lib/aarch64-linux-gnu/odbc
        /usr/lib/odbc /usr/lib64 /usr/local/lib
  NO_DEFAULT_PATH)
if(NOT KESTREL_MARIADB_ODBC_DRIVER)
  set(KESTREL_MARIADB_ODBC_DRIVER "")  # the script searches at run time
endif()

set(KESTREL_DB_TEST_ENVIRONMENT
  "ODBCINI=${KESTREL_MARIADB_DIR}/odbc.ini"
  "ODBCSYSINI=${KESTREL_MARIADB_DIR}"
  "KESTREL_TEST_DSN=${KESTREL_TEST_DSN}"
  "KESTREL_TEST_DB_USER=${KESTREL_TEST_DB_USER}"
  "KESTREL_TEST_DB_PASSWORD=${KESTREL_TEST_DB_PASSWORD}"
  "KESTREL_MARIADB_DIR=${KESTREL_MARIADB_DIR}"
  "QT_QPA_PLATFORM=offscreen")  # the dialog tests among them draw offscreen

if(WITH_TESTS AND NOT TARGET kestrel_dbtest)
  add_library(kestrel_dbtest STATIC "${KESTREL_PROJECT_ROOT}/tests/mariadb/DbTestEnv.cpp")
  target_include_directories(kestrel_dbtest PUBLIC "${KESTREL_PROJECT_ROOT}")
  target_compile_definitions(kestrel_dbtest PRIVATE
    KESTREL_MARIADB_SCRIPT="${KESTREL_MARIADB_SCRIPT}"
    KESTREL_MARIADB_DEFAULT_DIR="${KESTREL_MARIADB_DIR}")

  add_test(NAME kestrel_mariadb_start
    COMMAND bash "${KESTREL_MARIADB_SCRIPT}" start "${KESTREL_MARIADB_DIR}")
  set_tests_properties(kestrel_mariadb_start PROPERTIES
    FIXTURES_SETUP kestrel_mariadb
    LABELS db
    TIMEOUT 120
    ENVIRONMENT "KESTREL_TEST_DSN=${KESTREL_TEST_DSN};KESTREL_TEST_DB_USER=${KESTREL_TEST_DB_USER};KESTREL_TEST_DB_PASSWORD=${KESTREL_TEST_DB_PASSWORD};MARIADB_ODBC_DRIVER=${KESTREL_MARIADB_ODBC_DRIVER}")
  add_test(NAME kestrel_mariadb_stop
    COMMAND bash "${KESTREL_MARIADB_SCRIPT}" stop "${KESTREL_MARIADB_DIR}")
  set_tests_properties(kestrel_mariadb_stop PROPERTIES
    FIXTURES_CLEANUP kestrel_mariadb
    LABELS db
    TIMEOUT 120)
endif()

function(kestrel_add_db_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT WITH_TESTS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} kestrel_dbtest GTest::gtest GTest::gtest_main GTest::gmock
                        Threads::Threads)
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    TEST_LIST ${T_NAME}_TESTS
    PROPERTIES FIXTURES_REQUIRED kestrel_mariadb)
  # Properties holding lists do not survive the discovery script, so they are
  # set once the discovered tests are known (its include file runs first).
  set(_inc "${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_db_properties.cmake")
  list(JOIN KESTREL_DB_TEST_ENVIRONMENT ";" _env)
  set(_labels db ${T_LABELS})
  list(JOIN _labels ";" _labels)
  file(WRITE "${_inc}"
    "if(DEFINED ${T_NAME}_TESTS)\n"
    "  set_tests_properties(\${${T_NAME}_TESTS} PROPERTIES\n"
    "    ENVIRONMENT [==[${_env}]==]\n"
    "    LABELS [==[${_labels}]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_inc}")
endfunction()
