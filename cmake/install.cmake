# Install rules, one component per deliverable; cmake/packaging.cmake cuts the
# Debian packages along the same lines.
#   mobrelay        the service in its own folder, its systemd unit, the database scripts
#   libgwlink       libgwlink.so.1 (the run-time library)
#   libgwlink_dev   headers, the libgwlink.so link, gwlink.pc, the CMake package gwlink::gwlink
#   gwsim, sendprobe, gatewayconsole   the dialog programs with menu entries and icons
#
# The programs live in folders of their own under KESTREL_OPT_DIR, as they run
# in the folder of their executable; /usr/bin holds links to the dialog
# programs and /usr/sbin one to the relay. The console sits beside mobrelay,
# since it installs the relay found beside itself.
# Each component also gets what a Debian package documents itself with
# (copyright, changelog, manual pages, lintian overrides); they are harmless
# in a plain cmake --install.
include(CMakePackageConfigHelpers)

set(KESTREL_OPT_DIR "/opt/kestrelsoft" CACHE PATH "Folder that holds the programs' own folders")
set(KESTREL_SYSTEMD_UNIT_DIR "/lib/systemd/system" CACHE PATH "Where the mobrelay unit is installed")

set(MOBRELAY_DIR "${KESTREL_OPT_DIR}/mobrelay")
set(GWSIM_DIR "${KESTREL_OPT_DIR}/gwsim")
set(SENDPROBE_DIR "${KESTREL_OPT_DIR}/sendprobe")

# Programs that link libgwlink find it without an RPATH in a system folder only.
list(FIND CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES "${CMAKE_INSTALL_FULL_LIBDIR}" _kestrel_libdir_is_system)

# kestrel_install_program(TARGET t DIR folder COMPONENT c [LINK name [LINK_DIR dir]])
# The executable into its folder and, with LINK, a link to it in LINK_DIR
# (the bin folder by default).
function(kestrel_install_program)
  cmake_parse_arguments(P "" "TARGET;DIR;COMPONENT;LINK;LINK_DIR" "" ${ARGN})
  if(NOT P_LINK_DIR)
    set(P_LINK_DIR ${CMAKE_INSTALL_BINDIR})
  endif()
  if(_kestrel_libdir_is_system EQUAL -1)
    set_target_properties(${P_TARGET} PROPERTIES INSTALL_RPATH "${CMAKE_INSTALL_FULL_LIBDIR}")
  endif()
  install(TARGETS ${P_TARGET} RUNTIME DESTINATION "${P_DIR}" COMPONENT ${P_COMPONENT})
  if(P_LINK)
    set(link "${CMAKE_BINARY_DIR}/install-links/${P_LINK}")
    file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/install-links")
    file(CREATE_LINK "${P_DIR}/${P_TARGET}" "${link}" SYMBOLIC)
    install(FILES "${link}" DESTINATION ${P_LINK_DIR} COMPONENT ${P_COMPONENT})
  endif()
endfunction()

# Files gzipped as Debian wants them: best compression, no name or time stamp.
function(kestrel_gzip_file in out)
  execute_process(COMMAND gzip -9nc "${in}" OUTPUT_FILE "${out}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip ${in}: ${rc}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${in}")
endfunction()

# The Debian changelog of this version, shared by every package.
set(KESTREL_DEB_VERSION "${PROJECT_VERSION}.0-1")
configure_file("${CMAKE_SOURCE_DIR}/packaging/debian/changelog.in" "${CMAKE_BINARY_DIR}/packaging/changelog" @ONLY)
kestrel_gzip_file("${CMAKE_BINARY_DIR}/packaging/changelog" "${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz")

# kestrel_install_package_docs(COMPONENT c PACKAGE p [MAN page.N ...])
# /usr/share/doc/<p>/{copyright,changelog.Debian.gz}, the manual pages from
# packaging/man and packaging/debian/<c>/lintian-overrides when there is one.
function(kestrel_install_package_docs)
  cmake_parse_arguments(D "" "COMPONENT;PACKAGE" "MAN" ${ARGN})
  install(FILES "${CMAKE_SOURCE_DIR}/packaging/debian/copyright" "${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz"
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${D_PACKAGE} COMPONENT ${D_COMPONENT})
  set(overrides "${CMAKE_SOURCE_DIR}/packaging/debian/${D_COMPONENT}/lintian-overrides")
  if(EXISTS "${overrides}")
    install(FILES "${overrides}" DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
            RENAME ${D_PACKAGE} COMPONENT ${D_COMPONENT})
  endif()
  foreach(page IN LISTS D_MAN)
    string(REGEX MATCH "[0-9]$" section "${page}")
    set(gz "${CMAKE_BINARY_DIR}/packaging/man/${page}.gz")
    file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/packaging/man")
    kestrel_gzip_file("${CMAKE_SOURCE_DIR}/packaging/man/${page}" "${gz}")
    install(FILES "${gz}" DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${D_COMPONENT})
  endforeach()
endfunction()

# ---- mobrelay ---------------------------------------------------------------
if(TARGET mobrelay)
  kestrel_install_program(TARGET mobrelay DIR "${MOBRELAY_DIR}" COMPONENT mobrelay LINK mobrelay LINK_DIR ${CMAKE_INSTALL_SBINDIR})
  kestrel_install_package_docs(COMPONENT mobrelay PACKAGE mobrelay MAN mobrelay.8)
  # The unit names the executable's folder; it follows KESTREL_OPT_DIR.
  file(READ "${CMAKE_SOURCE_DIR}/packaging/mobrelay.service" _unit)
  string(REPLACE "/opt/kestrelsoft/mobrelay" "${MOBRELAY_DIR}" _unit "${_unit}")
  file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/packaging/mobrelay.service" CONTENT "${_unit}" @ONLY)
  install(FILES "${CMAKE_BINARY_DIR}/packaging/mobrelay.service"
          DESTINATION "${KESTREL_SYSTEMD_UNIT_DIR}" COMPONENT mobrelay)
  install(DIRECTORY "${CMAKE_SOURCE_DIR}/db/"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/mobrelay/db" COMPONENT mobrelay)
endif()

# ---- libgwlink, libgwlink_dev -----------------------------------------------
if(TARGET gwlink)
  get_target_property(_gwlink_soversion gwlink SOVERSION)
  kestrel_install_package_docs(COMPONENT libgwlink PACKAGE libgwlink${_gwlink_soversion})
  kestrel_install_package_docs(COMPONENT libgwlink_dev PACKAGE libgwlink-dev)
  install(TARGETS gwlink EXPORT gwlinkTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libgwlink NAMELINK_COMPONENT libgwlink_dev)
  install(DIRECTORY "${CMAKE_SOURCE_DIR}/gwlink/include/gwlink"
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT libgwlink_dev FILES_MATCHING PATTERN "*.h")

  set(_gwlink_cmake_dir "${CMAKE_INSTALL_LIBDIR}/cmake/gwlink")
  install(EXPORT gwlinkTargets NAMESPACE gwlink:: DESTINATION "${_gwlink_cmake_dir}" COMPONENT libgwlink_dev)
  configure_package_config_file("${CMAKE_SOURCE_DIR}/packaging/gwlinkConfig.cmake.in"
                                "${CMAKE_BINARY_DIR}/packaging/gwlinkConfig.cmake"
                                INSTALL_DESTINATION "${_gwlink_cmake_dir}")
  write_basic_package_version_file("${CMAKE_BINARY_DIR}/packaging/gwlinkConfigVersion.cmake"
                                   VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES "${CMAKE_BINARY_DIR}/packaging/gwlinkConfig.cmake"
                "${CMAKE_BINARY_DIR}/packaging/gwlinkConfigVersion.cmake"
          DESTINATION "${_gwlink_cmake_dir}" COMPONENT libgwlink_dev)

  # gwlink.pc names the prefix given at install time (cpack and --prefix change
  # it), written per prefix and staging folder so that two installs never share it.
  install(CODE "
    set(GWLINK_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    set(GWLINK_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    set(GWLINK_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
    set(GWLINK_PC_VERSION \"${PROJECT_VERSION}\")
    string(MD5 _gwlink_pc \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    set(_gwlink_pc \"${CMAKE_BINARY_DIR}/packaging/pc/\${_gwlink_pc}/gwlink.pc\")
    configure_file(\"${CMAKE_SOURCE_DIR}/packaging/gwlink.pc.in\" \"\${_gwlink_pc}\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\" TYPE FILE FILES \"\${_gwlink_pc}\")
    " COMPONENT libgwlink_dev)
endif()

# ---- the dialog programs ----------------------------------------------------
# kestrel_install_menu_entry(NAME n EXEC path COMPONENT c)
# packaging/desktop/<n>.desktop.in with the executable's path and folder, and the icons
# that packaging/CMakeLists.txt renders as <n>-<size>.png.
function(kestrel_install_menu_entry)
  cmake_parse_arguments(M "" "NAME;EXEC;COMPONENT" "" ${ARGN})
  set(KESTREL_DESKTOP_EXEC "${M_EXEC}")
  get_filename_component(KESTREL_DESKTOP_DIR "${M_EXEC}" DIRECTORY)
  configure_file("${CMAKE_SOURCE_DIR}/packaging/desktop/${M_NAME}.desktop.in"
                 "${CMAKE_BINARY_DIR}/packaging/${M_NAME}.desktop" @ONLY)
  install(FILES "${CMAKE_BINARY_DIR}/packaging/${M_NAME}.desktop"
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT ${M_COMPONENT})
  get_property(sizes GLOBAL PROPERTY KESTREL_ICON_SIZES_${M_NAME})
  foreach(size IN LISTS sizes)
    install(FILES "${CMAKE_BINARY_DIR}/packaging/icons/${M_NAME}-${size}.png"
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
            RENAME ${M_NAME}.png COMPONENT ${M_COMPONENT})
  endforeach()
endfunction()

if(WITH_GUI)
  add_subdirectory(${CMAKE_SOURCE_DIR}/packaging ${CMAKE_BINARY_DIR}/packaging)
  if(TARGET gwsim)
    kestrel_install_program(TARGET gwsim DIR "${GWSIM_DIR}" COMPONENT gwsim LINK gwsim)
    kestrel_install_menu_entry(NAME gwsim EXEC "${GWSIM_DIR}/gwsim" COMPONENT gwsim)
    kestrel_install_package_docs(COMPONENT gwsim PACKAGE gwsim MAN gwsim.1)
    install(FILES "${CMAKE_SOURCE_DIR}/gwsim/setting.ini.default" DESTINATION "${GWSIM_DIR}" COMPONENT gwsim)
  endif()
  if(TARGET SendProbe)
    kestrel_install_program(TARGET SendProbe DIR "${SENDPROBE_DIR}" COMPONENT sendprobe LINK SendProbe)
    kestrel_install_menu_entry(NAME sendprobe EXEC "${SENDPROBE_DIR}/SendProbe" COMPONENT sendprobe)
    kestrel_install_package_docs(COMPONENT sendprobe PACKAGE sendprobe MAN SendProbe.1)
    install(FILES "${CMAKE_SOURCE_DIR}/sendprobe/setting.ini.default" DESTINATION "${SENDPROBE_DIR}" COMPONENT sendprobe)
  endif()
  if(TARGET GatewayConsole)
    kestrel_install_program(TARGET GatewayConsole DIR "${MOBRELAY_DIR}" COMPONENT gatewayconsole LINK GatewayConsole)
    kestrel_install_menu_entry(NAME gatewayconsole EXEC "${MOBRELAY_DIR}/GatewayConsole" COMPONENT gatewayconsole)
    kestrel_install_package_docs(COMPONENT gatewayconsole PACKAGE gatewayconsole MAN GatewayConsole.8)
  endif()
endif()
