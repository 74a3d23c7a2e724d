# Debian packages with CPack, one per install component (cmake/install.cmake).
# scripts/package.sh builds them from a Release tree configured for /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrel-cmpp)
set(CPACK_PACKAGE_VENDOR kestrelsoft)
# A role address of the project's own packaging team (a placeholder domain).
set(CPACK_PACKAGE_CONTACT "kestrelsoft packaging team <packaging@kestrelsoft.example.org>")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}.0")
set(CPACK_DEBIAN_PACKAGE_SOURCE kestrel-cmpp)
# Staged through DESTDIR with the prefix /usr, so the absolute folders (/opt,
# the unit) land in the package and gwlink.pc names /usr.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# Depends from the ELF files; libgwlink1 comes from this build, so its folder
# is searched too and the packages name it through their component links.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(TARGET gwlink)
  get_target_property(_gwlink_dir gwlink BINARY_DIR)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${_gwlink_dir}")
endif()
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# A shlibs file for each package with a shared library: libgwlink1 alone.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# Stripped programs; their debug symbols go into <package>-dbgsym (.ddeb),
# mended after the build to what Debian's own dbgsym packages hold.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_POST_BUILD_SCRIPTS "${CMAKE_SOURCE_DIR}/packaging/fix_dbgsym.cmake")

set(_deb "${CMAKE_SOURCE_DIR}/packaging/debian")
set(CPACK_COMPONENTS_ALL)

if(TARGET mobrelay)
  list(APPEND CPACK_COMPONENTS_ALL mobrelay)
  set(CPACK_DEBIAN_MOBRELAY_PACKAGE_NAME mobrelay)
  set(CPACK_DEBIAN_MOBRELAY_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_MOBRELAY_PACKAGE_RECOMMENDS "odbc-mariadb")
  # postinst creates the service user.
  set(CPACK_DEBIAN_MOBRELAY_PACKAGE_DEPENDS "adduser")
  string(CONCAT CPACK_COMPONENT_MOBRELAY_DESCRIPTION
      "CMPP 2.0/3.0 relay between a provider database and an SMS gateway\n"
      "Polls the provider's table Submit over ODBC, sends each MT to the operator's\n"
      "gateway, records answers, status reports and MOs through stored procedures,\n"
      "and serves a password-protected configuration page. The unit runs it as the\n"
      "system user mobrelay; it is enabled at install only when MOBRELAY_ENABLE=yes\n"
      "is set, and never started by the package.")
  set(CPACK_DEBIAN_MOBRELAY_PACKAGE_CONTROL_EXTRA
      "${_deb}/mobrelay/postinst;${_deb}/mobrelay/prerm;${_deb}/mobrelay/postrm")
endif()

if(TARGET gwlink)
  list(APPEND CPACK_COMPONENTS_ALL libgwlink libgwlink_dev)
  get_target_property(_gwlink_soversion gwlink SOVERSION)
  set(CPACK_DEBIAN_LIBGWLINK_PACKAGE_NAME "libgwlink${_gwlink_soversion}")
  # The symbols file lists every export of this build with its version, so
  # that programs depend on the library version they need.
  set(_gwlink_symbols "${CMAKE_BINARY_DIR}/packaging/libgwlink/symbols")
  find_program(KESTREL_DPKG_GENSYMBOLS dpkg-gensymbols)
  if(KESTREL_DPKG_GENSYMBOLS)
    add_custom_command(OUTPUT "${_gwlink_symbols}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/packaging/libgwlink"
      COMMAND ${KESTREL_DPKG_GENSYMBOLS} -q "-plibgwlink${_gwlink_soversion}" "-v${CPACK_PACKAGE_VERSION}"
              "-e$<TARGET_FILE:gwlink>" "-O${_gwlink_symbols}"
      DEPENDS gwlink
      WORKING_DIRECTORY "${CMAKE_BINARY_DIR}/packaging"
      COMMENT "symbols file of libgwlink${_gwlink_soversion}"
      VERBATIM)
    add_custom_target(gwlink_symbols ALL DEPENDS "${_gwlink_symbols}")
  endif()
  set(CPACK_DEBIAN_LIBGWLINK_PACKAGE_SECTION libs)
  string(CONCAT CPACK_COMPONENT_LIBGWLINK_DESCRIPTION
      "CMPP 3.0 library (run-time)\n"
      "libgwlink.so: the SP-side client (one or two links, submit, query, cancel,\n"
      "active test) and the gateway-side server of CMPP 3.0, with a protocol trace.")
  # ldconfig runs from its trigger; the scripts only keep CPack from adding calls.
  set(CPACK_DEBIAN_LIBGWLINK_PACKAGE_CONTROL_EXTRA
      "${_deb}/libgwlink/postinst;${_deb}/libgwlink/postrm;${_deb}/libgwlink/triggers")
  if(KESTREL_DPKG_GENSYMBOLS)
    list(APPEND CPACK_DEBIAN_LIBGWLINK_PACKAGE_CONTROL_EXTRA "${_gwlink_symbols}")
  endif()

  set(CPACK_DEBIAN_LIBGWLINK_DEV_PACKAGE_NAME libgwlink-dev)
  set(CPACK_DEBIAN_LIBGWLINK_DEV_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_LIBGWLINK_DEV_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_COMPONENT_LIBGWLINK_DEV_DEPENDS libgwlink)
  string(CONCAT CPACK_COMPONENT_LIBGWLINK_DEV_DESCRIPTION
      "CMPP 3.0 library (development files)\n"
      "Headers of libgwlink under gwlink/, the pkg-config file gwlink.pc and the\n"
      "CMake package gwlink (imported target gwlink::gwlink).")
endif()

if(TARGET gwsim)
  list(APPEND CPACK_COMPONENTS_ALL gwsim)
  set(CPACK_DEBIAN_GWSIM_PACKAGE_NAME gwsim)
  set(CPACK_DEBIAN_GWSIM_PACKAGE_SECTION net)
  set(CPACK_COMPONENT_GWSIM_DEPENDS libgwlink)
  set(CPACK_DEBIAN_GWSIM_PACKAGE_RECOMMENDS "fonts-noto-cjk")
  string(CONCAT CPACK_COMPONENT_GWSIM_DESCRIPTION
      "CMPP 3.0 gateway simulator\n"
      "A dialog program that plays the gateway for tests: SP logins from a table,\n"
      "submits answered with message identifiers and status reports, MOs on demand.")
endif()

if(TARGET SendProbe)
  list(APPEND CPACK_COMPONENTS_ALL sendprobe)
  set(CPACK_DEBIAN_SENDPROBE_PACKAGE_NAME sendprobe)
  set(CPACK_DEBIAN_SENDPROBE_PACKAGE_SECTION database)
  set(CPACK_DEBIAN_SENDPROBE_PACKAGE_RECOMMENDS "odbc-mariadb, fonts-noto-cjk")
  string(CONCAT CPACK_COMPONENT_SENDPROBE_DESCRIPTION
      "Send probe for the mobrelay provider database\n"
      "A dialog program that stores test MT messages through the provider's stored\n"
      "procedure, any number of times.")
endif()

if(TARGET GatewayConsole)
  list(APPEND CPACK_COMPONENTS_ALL gatewayconsole)
  set(CPACK_DEBIAN_GATEWAYCONSOLE_PACKAGE_NAME gatewayconsole)
  set(CPACK_DEBIAN_GATEWAYCONSOLE_PACKAGE_SECTION admin)
  # It installs the mobrelay found beside itself.
  set(CPACK_DEBIAN_GATEWAYCONSOLE_PACKAGE_RECOMMENDS "mobrelay (= ${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}), fonts-noto-cjk, x-terminal-emulator")
  string(CONCAT CPACK_COMPONENT_GATEWAYCONSOLE_DESCRIPTION
      "Console of the mobrelay service\n"
      "Installs, starts and stops mobrelay, opens its configuration page and log,\n"
      "and shows its connection state and counters beside memory and disk figures.")
endif()

include(CPack)

# The install tests read the rules and settings above, so they come last.
if(WITH_TESTS)
  add_subdirectory(${CMAKE_SOURCE_DIR}/tests/install ${CMAKE_BINARY_DIR}/tests/install)
endif()
