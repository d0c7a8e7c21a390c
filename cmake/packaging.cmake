# SPDX-License-Identifier: Apache-2.0
# What an install holds and how CPack packs it: the program, the man
# pages, the completion, the systemd unit with its journal filter and the
# documents, as a Debian package or an RPM. Included by CMakeLists.txt.
include(GNUInstallDirs)
# Units go below the prefix the tree is configured with (CMAKE_INSTALL_PREFIX),
# so that a tree configured for a scratch folder installs there; with /usr,
# as the package has it, systemd finds them. The path is fixed here: a
# later `cmake --install --prefix` does not move the unit, nor the paths
# that the man page and the unit name.
set(LOADGEN_UNIT_DIR "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
# The pages as installed, English and Chinese (zh_CN): Chinese glyphs
# where the device has them, and their code points where it has not (man
# under LC_ALL=C).
foreach(page loadgen.1 loadgen.zh_CN.1)
  configure_file(packaging/${page}.in ${page}.page @ONLY)
  add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${page}
                     COMMAND perl ${CMAKE_CURRENT_SOURCE_DIR}/packaging/ascii-fallbacks.pl
                             < ${CMAKE_CURRENT_BINARY_DIR}/${page}.page > ${CMAKE_CURRENT_BINARY_DIR}/${page}
                     DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/${page}.page ${CMAKE_CURRENT_SOURCE_DIR}/packaging/ascii-fallbacks.pl)
endforeach()
configure_file(packaging/loadgen-server@.service.in loadgen-server@.service @ONLY)
# Debian keeps manual pages and changelogs compressed, without timestamps.
foreach(document loadgen.1 loadgen.zh_CN.1 changelog)
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${document})
  if(document STREQUAL changelog)
    set(source ${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog)
  endif()
  add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${document}.gz
                     COMMAND gzip -9n < ${source} > ${CMAKE_CURRENT_BINARY_DIR}/${document}.gz
                     DEPENDS ${source})
  list(APPEND compressed_documents ${CMAKE_CURRENT_BINARY_DIR}/${document}.gz)
endforeach()
add_custom_target(documents ALL DEPENDS ${compressed_documents})

install(TARGETS loadgen RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/loadgen.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/loadgen.zh_CN.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/zh_CN/man1
        RENAME loadgen.1.gz)
install(FILES packaging/loadgen.bash-completion DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME loadgen)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/loadgen-server@.service DESTINATION ${LOADGEN_UNIT_DIR})
install(PROGRAMS packaging/journal-filter DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/loadgen)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME loadgen)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "loadgen developers <loadgen@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "CPU, memory and TCP bandwidth load generator")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "loadgen keeps a chosen number of processors busy with floating-point work,
holds a chosen amount of memory with every byte written, and measures TCP
bandwidth between two machines (one run receives, another sends and reports
its average rate), for a set number of seconds. Its messages are Chinese.")
set(CPACK_STRIP_FILES ON)
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${LOADGEN_DEB_ARCH})
endif()
# dpkg-shlibdeps reads the target's multiarch packages (libc6:<arch>,
# libstdc++6:<arch>), installed beside the machine's own, for the host
# architecture the package config file names. Where they are missing, the
# C++ runtime is linked in (above) and the C library is the one
# dependency; packaging/check.sh checks its version against the highest
# GLIBC_ symbol version the binary asks for.
if(LOADGEN_TARGET_CXX_RUNTIME_MISSING)
  message(STATUS "no libstdc++6:${LOADGEN_DEB_ARCH} installed: the package links the C++ runtime in")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.36)")
endif()
# Maintainer scripts for the template unit: systemd reloads its units on
# install and removal, running instances stop on removal, and a purge takes
# away the instances an administrator enabled.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postinst
                                       ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/prerm
                                       ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Two builds of one commit give the same package, whatever the builder's
# umask, time zone and locale: the package config file takes every
# timestamp from the commit (SOURCE_DATE_EPOCH), and the package is packed
# again by dpkg-deb with fixed modes.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                                WORLD_READ WORLD_EXECUTE)
configure_file(cmake/package-config.cmake.in package-config.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/package-config.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/stamp-files.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/repack-deb.cmake)
# The RPM (the rpm presets): the same files, the program linked fully
# static (LOADGEN_STATIC), because the enterprise systems it is for carry
# a C library older than the one it is built against (glibc 2.28 on RHEL
# 8), and a dynamic program asks for the builder's symbol versions. Modes
# are fixed whatever the umask, and the build time and every file time are
# the commit's.
set(CPACK_RPM_PACKAGE_LICENSE "Apache-2.0")
set(CPACK_RPM_PACKAGE_GROUP "Applications/System")
set(CPACK_RPM_PACKAGE_URL "https://example.org/loadgen")
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
if(CMAKE_CROSSCOMPILING)
  set(CPACK_RPM_PACKAGE_ARCHITECTURE ${LOADGEN_RPM_ARCH})
endif()
set(CPACK_RPM_CHANGELOG_FILE ${CMAKE_CURRENT_SOURCE_DIR}/packaging/rpm/changelog)
set(CPACK_RPM_POST_INSTALL_SCRIPT_FILE ${CMAKE_CURRENT_SOURCE_DIR}/packaging/rpm/post)
set(CPACK_RPM_PRE_UNINSTALL_SCRIPT_FILE ${CMAKE_CURRENT_SOURCE_DIR}/packaging/rpm/preun)
set(CPACK_RPM_POST_UNINSTALL_SCRIPT_FILE ${CMAKE_CURRENT_SOURCE_DIR}/packaging/rpm/postun)
set(CPACK_RPM_DEFAULT_DIR_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                                      WORLD_EXECUTE)
set(CPACK_RPM_DEFAULT_FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The unit is the package's own file, not a configuration file (that is a
# drop-in in /etc); listed here, it is not marked %config.
set(CPACK_RPM_USER_FILELIST "%attr(0755, root, root) ${CMAKE_INSTALL_FULL_BINDIR}/loadgen"
                            "%attr(0755, root, root) ${CMAKE_INSTALL_FULL_LIBEXECDIR}/loadgen/journal-filter"
                            "%attr(0644, root, root) ${LOADGEN_UNIT_DIR}/loadgen-server@.service")
# Folders the system's own packages hold.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/man /usr/share/man/man1 /usr/share/man/zh_CN
    /usr/share/man/zh_CN/man1 /usr/lib/systemd
    /usr/lib/systemd/system /usr/libexec /usr/share/bash-completion /usr/share/bash-completion/completions)
set(CPACK_RPM_SPEC_MORE_DEFINE "%define packager ${CPACK_PACKAGE_CONTACT}
%define _buildhost loadgen
%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1
%define _build_id_links none")
# The package holds what an install into its prefix holds; configure the
# build with -DCMAKE_INSTALL_PREFIX=/usr to make a Debian package.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_GENERATOR DEB)
include(CPack)
