# SPDX-License-Identifier: Apache-2.0
# Run by cpack once it has written the package (CPACK_POST_BUILD_SCRIPTS).
# cpack takes each file's mode, and those of the archive's own members,
# from the disk, where the builder's umask decides them. Packed again by
# dpkg-deb, the package has directories at 0755, files at 0644 or 0755,
# root as owner, names in order, and the SOURCE_DATE_EPOCH time throughout.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  set(tree "${package}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb --raw-extract "${package}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  # The last guard against a package without Depends: it is removed, not
  # left to be installed.
  file(STRINGS "${tree}/DEBIAN/control" depends REGEX "^Depends: .")
  if(NOT depends)
    file(REMOVE_RECURSE "${tree}" "${package}")
    message(FATAL_ERROR "${package} has no Depends field, so it was removed")
  endif()
  execute_process(COMMAND find "${tree}" -type d -exec chmod 0755 {} +
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND find "${tree}" -type f -perm /111 -exec chmod 0755 {} +
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND find "${tree}" -type f ! -perm /111 -exec chmod 0644 {} +
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz --build "${tree}" "${package}"
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
