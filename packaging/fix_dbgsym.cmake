# Run by CPack after it has built the packages (CPACK_POST_BUILD_SCRIPTS).
# CPack's debug-symbol packages (.ddeb) list their files in md5sums under the
# staging folder's absolute path and carry no documentation; each is rebuilt
# with md5sums relative to its root and /usr/share/doc/<p>-dbgsym linked to
# the documentation of the package it belongs to (on which it depends), as
# Debian's own dbgsym packages have them.
foreach(ddeb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT ddeb MATCHES "\\.ddeb$")
    continue()
  endif()
  get_filename_component(work "${ddeb}" DIRECTORY)
  set(work "${work}/fix-dbgsym")
  file(REMOVE_RECURSE "${work}")
  execute_process(COMMAND dpkg-deb -R "${ddeb}" "${work}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb -R ${ddeb} failed")
  endif()
  execute_process(COMMAND dpkg-deb --field "${ddeb}" Package OUTPUT_VARIABLE package OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REGEX REPLACE "-dbgsym$" "" owner "${package}")
  file(MAKE_DIRECTORY "${work}/usr/share/doc")
  file(CREATE_LINK "${owner}" "${work}/usr/share/doc/${package}" SYMBOLIC)

  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${work}" "${work}/usr/*")
  list(SORT files)
  set(sums "")
  foreach(f IN LISTS files)
    if(NOT IS_SYMLINK "${work}/${f}")
      file(MD5 "${work}/${f}" md5)
      string(APPEND sums "${md5}  ${f}\n")
    endif()
  endforeach()
  file(WRITE "${work}/DEBIAN/md5sums" "${sums}")
  file(CHMOD "${work}/DEBIAN/md5sums" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz -b "${work}" "${ddeb}" OUTPUT_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb -b ${ddeb} failed")
  endif()
  file(REMOVE_RECURSE "${work}")
endforeach()
