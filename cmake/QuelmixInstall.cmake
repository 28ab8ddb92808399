# SPDX-License-Identifier: MIT
# Installation, the quelmix(1) manual page, the CMake package that lets other
# programs use the record types, and the Debian package.
#
# Two install components: `tool` (the program and its manual page) and
# `development` (the record-types header and the CMake package). The Debian
# package holds the tool.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The record types as a header-only target; QuelmValid is inline, so a user of
# the header links nothing of ours.
add_library(quelmix_records INTERFACE)
add_library(quelmix::records ALIAS quelmix_records)
set_target_properties(quelmix_records PROPERTIES EXPORT_NAME records)
target_include_directories(quelmix_records INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_compile_features(quelmix_records INTERFACE cxx_std_17)

install(TARGETS quelmix RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)

# The manual page is written in scdoc and rendered at build time.
find_program(QUELMIX_SCDOC scdoc)
if(QUELMIX_SCDOC)
  set(quelmix_man_page ${PROJECT_BINARY_DIR}/quelmix.1)
  add_custom_command(
    OUTPUT ${quelmix_man_page}
    COMMAND ${QUELMIX_SCDOC} < ${PROJECT_SOURCE_DIR}/docs/quelmix.1.scd > ${quelmix_man_page}
    DEPENDS ${PROJECT_SOURCE_DIR}/docs/quelmix.1.scd
    COMMENT "Rendering quelmix(1)"
    VERBATIM)
  add_custom_target(quelmix_man_page ALL DEPENDS ${quelmix_man_page})
  install(FILES ${quelmix_man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
else()
  message(WARNING "scdoc not found: the manual page is neither built nor installed")
endif()

# The header and package configuration hold no compiled code, so they go
# below share/, where find_package looks too.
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

# Debian packages: quelmix_<version>_<arch>.deb with the program and its
# page, and quelmix-dev_<version>_all.deb with the header and CMake package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quelmix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "cleans and merges quelm record files")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL tool development)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "quelmix maintainers <quelmix@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_TOOL_PACKAGE_NAME quelmix)
set(CPACK_DEBIAN_TOOL_DESCRIPTION "quelmix keeps quelm record files healthy: it \
drops the invalid records of a file, or merges the valid records of two files \
into a third, and replaces its output only once the new contents are safely on disk.")
# The C and C++ runtime dependencies come from the binary itself.
set(CPACK_DEBIAN_TOOL_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME quelmix-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# The summary line is shared; each package says what it holds below it.
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "Record types of quelm record files: the \
header quelmix/records.h and the CMake package quelmix, whose target \
quelmix::records gives programs of their own the record types and QuelmValid.")
include(CPack)
