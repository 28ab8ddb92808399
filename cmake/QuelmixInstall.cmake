# SPDX-License-Identifier: MIT
# Installation, the quelmix(1) manual page, the CMake and pkg-config packages
# that let other programs use the record types, and the packages: Debian
# packages on Linux, a ZIP archive on Windows.
#
# Two install components: `tool` (the program, its manual page, its license)
# and `development` (the record-types header, the CMake package and
# quelmix.pc). Each Debian package holds one of them; the Windows archive
# holds the tool.

include(CMakePackageConfigHelpers)

set(QUELMIX_MAINTAINER "quelmix maintainers <maintainers@quelmix.org>" CACHE STRING
    "Maintainer named in the Debian packages and their changelog")

find_program(QUELMIX_SCDOC scdoc)
find_program(QUELMIX_GZIP gzip REQUIRED)

# Debian wants its documents compressed the same way every time: the best
# compression, no name and no time stamp in the header.
function(quelmix_gzip input output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${QUELMIX_GZIP} -9nc ${input} > ${output}
    DEPENDS ${input} VERBATIM)
endfunction()

if(WIN32)
  # The archive holds the program beside its license, the README and a
  # short usage text, named as Windows users open them.
  install(TARGETS quelmix RUNTIME DESTINATION . COMPONENT tool)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt
          COMPONENT tool)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/windows/USAGE.txt
          DESTINATION . COMPONENT tool)
else()
  install(TARGETS quelmix RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
endif()

# The manual page is written in scdoc and rendered at build time. It is
# installed compressed, except on Windows, whose archive has no use for it.
if(QUELMIX_SCDOC)
  set(quelmix_man_page ${PROJECT_BINARY_DIR}/quelmix.1)
  # The page's footer carries the project's version, as --version does.
  configure_file(${PROJECT_SOURCE_DIR}/docs/quelmix.1.scd ${PROJECT_BINARY_DIR}/quelmix.1.scd
                 @ONLY)
  add_custom_command(
    OUTPUT ${quelmix_man_page}
    COMMAND ${QUELMIX_SCDOC} < ${PROJECT_BINARY_DIR}/quelmix.1.scd > ${quelmix_man_page}
    DEPENDS ${PROJECT_BINARY_DIR}/quelmix.1.scd
    COMMENT "Rendering quelmix(1)"
    VERBATIM)
  quelmix_gzip(${quelmix_man_page} ${quelmix_man_page}.gz)
  add_custom_target(quelmix_man_page ALL DEPENDS ${quelmix_man_page} ${quelmix_man_page}.gz)
  if(NOT WIN32)
    install(FILES ${quelmix_man_page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
  endif()
else()
  message(WARNING "scdoc not found: the manual page is neither built nor installed")
endif()

# Each Debian package carries the license as a machine-readable copyright
# file, made from LICENSE, and the changelog.
if(NOT WIN32)
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE quelmix_license)
  # The copyright file holds the notice itself; the text from its
  # permission grant on becomes the License paragraph: lines indented by
  # one space, blank lines written as " .".
  string(REGEX REPLACE "^.*\n\nPermission" "Permission" quelmix_license "${quelmix_license}")
  string(STRIP "${quelmix_license}" quelmix_license)
  string(REPLACE "\n\n" "\n.\n" quelmix_license "${quelmix_license}")
  string(REPLACE "\n" "\n " quelmix_license " ${quelmix_license}")
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/copyright.in
                 ${PROJECT_BINARY_DIR}/debian/copyright @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in
                 ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
  quelmix_gzip(${PROJECT_BINARY_DIR}/debian/changelog ${PROJECT_BINARY_DIR}/debian/changelog.gz)
  add_custom_target(quelmix_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.gz)
  set(quelmix_debian_docs ${PROJECT_BINARY_DIR}/debian/copyright
                          ${PROJECT_BINARY_DIR}/debian/changelog.gz)
  install(FILES ${quelmix_debian_docs} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/quelmix
          COMPONENT tool)
  install(FILES ${quelmix_debian_docs} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/quelmix-dev
          COMPONENT development)
  # The shell completions, where bash-completion and zsh look for them. zsh
  # looks below /usr in vendor-completions, where packages put theirs, and
  # below /usr/local in site-functions only; the prefix is known only when
  # the install runs (CPack installs below a /usr of its own).
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/completion/quelmix.bash
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME quelmix
          COMPONENT tool)
  install(CODE "
    if(CMAKE_INSTALL_PREFIX MATCHES \"(^|/)usr/?$\")
      set(quelmix_zsh_dir vendor-completions)
    else()
      set(quelmix_zsh_dir site-functions)
    endif()
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATAROOTDIR}/zsh/\${quelmix_zsh_dir}\"
         TYPE FILE FILES \"${PROJECT_SOURCE_DIR}/packaging/completion/_quelmix\")"
    COMPONENT tool)
endif()

# The header and the package configurations hold no compiled code, so they
# go below share/, where find_package and pkg-config look too.
set(quelmix_config_dir ${CMAKE_INSTALL_DATADIR}/cmake/quelmix)
install(FILES ${PROJECT_SOURCE_DIR}/include/quelmix/records.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quelmix COMPONENT development)
install(TARGETS quelmix_records EXPORT quelmixTargets COMPONENT development)
install(EXPORT quelmixTargets NAMESPACE quelmix:: DESTINATION ${quelmix_config_dir}
        COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/quelmixConfig.cmake.in
  ${PROJECT_BINARY_DIR}/quelmixConfig.cmake INSTALL_DESTINATION ${quelmix_config_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quelmixConfigVersion.cmake
  COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${PROJECT_BINARY_DIR}/quelmixConfig.cmake
              ${PROJECT_BINARY_DIR}/quelmixConfigVersion.cmake
        DESTINATION ${quelmix_config_dir} COMPONENT development)
# quelmix.pc finds the header relative to itself, so an installed tree can
# move, or be used below DESTINATION, as the CMake package can.
file(RELATIVE_PATH quelmix_pc_includedir ${CMAKE_INSTALL_FULL_DATADIR}/pkgconfig
     ${CMAKE_INSTALL_FULL_INCLUDEDIR})
configure_file(${PROJECT_SOURCE_DIR}/packaging/quelmix.pc.in ${PROJECT_BINARY_DIR}/quelmix.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quelmix.pc DESTINATION ${CMAKE_INSTALL_DATADIR}/pkgconfig
        COMPONENT development)

set(CPACK_PACKAGE_NAME quelmix)
set(CPACK_PACKAGE_VENDOR "The quelmix authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)
if(WIN32)
  # quelmix-<version>-win64.zip: one folder quelmix-<version>-win64 with
  # quelmix.exe, LICENSE.txt, README.md and USAGE.txt, and nothing of the
  # development component.
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME quelmix-${PROJECT_VERSION}-win64)
  set(CPACK_COMPONENTS_ALL tool)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  # quelmix_<version>_<arch>.deb with the program and its page, and
  # quelmix-dev_<version>_all.deb with the header and the packages for
  # CMake and pkg-config.
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_COMPONENTS_ALL tool development)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${QUELMIX_MAINTAINER})
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Each description: a summary line, then paragraphs that CPack indents;
  # lines stay under 80 columns.
  set(CPACK_DEBIAN_TOOL_PACKAGE_NAME quelmix)
  set(CPACK_DEBIAN_TOOL_DESCRIPTION "cleans and merges quelm record files
quelmix keeps quelm record files, packed runs of 820-byte records,
healthy. Given one file, it drops the file's invalid records; given
three, it merges the valid records of the first two into the third,
refusing duplicates, records of another weight class and records beyond
the limit of 90.
It never changes a byte of a record it keeps, and replaces its output
only once the new contents are safely on disk.")
  # The C and C++ runtime dependencies come from the binary itself.
  set(CPACK_DEBIAN_TOOL_PACKAGE_SHLIBDEPS ON)
  # The bash completion is loaded by bash-completion, which a minimal
  # Debian lacks: installing the package brings it.
  set(CPACK_DEBIAN_TOOL_PACKAGE_RECOMMENDS bash-completion)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME quelmix-dev)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_ARCHITECTURE all)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "record types of quelm record files, for C and C++
The header quelmix/records.h declares the 820-byte record of a quelm
record file and the catalogue types, with the layout checked at compile
time, and QuelmValid, the validity rule of quelmix, inline. It compiles
as C11 and as C++11 or later.
Programs find it with find_package(quelmix), whose target is
quelmix::records, or with pkg-config --cflags quelmix.")
endif()
include(CPack)
