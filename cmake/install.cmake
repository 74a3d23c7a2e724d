# Install rules, one component per deliverable; cmake/packaging.cmake cuts the
# Debian packages along the same lines.
#   mobrelay        the service in its own folder, its systemd unit, the database scripts
#   libgwlink       libgwlink.so.1 (the run-time library)
#   libgwlink_dev   headers, the libgwlink.so link, gwlink.pc, the CMake package gwlink::gwlink
#   gwsim, sendprobe, gatewayconsole   the dialog programs with menu entries and icons
#
# The programs live in folders of their own under KESTREL_OPT_DIR, as they run
# in the folder of their executable; /usr/bin holds links to the dialog
# programs. The console sits beside mobrelay, since it installs the relay
# found beside itself.
include(CMakePackageConfigHelpers)

set(KESTREL_OPT_DIR "/opt/kestrelsoft" CACHE PATH "Folder that holds the programs' own folders")
set(KESTREL_SYSTEMD_UNIT_DIR "/lib/systemd/system" CACHE PATH "Where the mobrelay unit is installed")

set(MOBRELAY_DIR "${KESTREL_OPT_DIR}/mobrelay")
set(GWSIM_DIR "${KESTREL_OPT_DIR}/gwsim")
set(SENDPROBE_DIR "${KESTREL_OPT_DIR}/sendprobe")

# Programs that link libgwlink find it without an RPATH in a system folder only.
list(FIND CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES "${CMAKE_INSTALL_FULL_LIBDIR}" _kestrel_libdir_is_system)

# kestrel_install_program(TARGET t DIR folder COMPONENT c [LINK name])
# The executable into its folder and, with LINK, a link to it in the bin folder.
function(kestrel_install_program)
  cmake_parse_arguments(P "" "TARGET;DIR;COMPONENT;LINK" "" ${ARGN})
  if(_kestrel_libdir_is_system EQUAL -1)
    set_target_properties(${P_TARGET} PROPERTIES INSTALL_RPATH "${CMAKE_INSTALL_FULL_LIBDIR}")
  endif()
  install(TARGETS ${P_TARGET} RUNTIME DESTINATION "${P_DIR}" COMPONENT ${P_COMPONENT})
  if(P_LINK)
    set(link "${CMAKE_BINARY_DIR}/install-links/${P_LINK}")
    file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/install-links")
    file(CREATE_LINK "${P_DIR}/${P_TARGET}" "${link}" SYMBOLIC)
    install(FILES "${link}" DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${P_COMPONENT})
  endif()
endfunction()

# ---- mobrelay ---------------------------------------------------------------
if(TARGET mobrelay)
  kestrel_install_program(TARGET mobrelay DIR "${MOBRELAY_DIR}" COMPONENT mobrelay)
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
  endif()
  if(TARGET SendProbe)
    kestrel_install_program(TARGET SendProbe DIR "${SENDPROBE_DIR}" COMPONENT sendprobe LINK SendProbe)
    kestrel_install_menu_entry(NAME sendprobe EXEC "${SENDPROBE_DIR}/SendProbe" COMPONENT sendprobe)
  endif()
  if(TARGET GatewayConsole)
    kestrel_install_program(TARGET GatewayConsole DIR "${MOBRELAY_DIR}" COMPONENT gatewayconsole LINK GatewayConsole)
    kestrel_install_menu_entry(NAME gatewayconsole EXEC "${MOBRELAY_DIR}/GatewayConsole" COMPONENT gatewayconsole)
  endif()
endif()
