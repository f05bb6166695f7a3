# Installed tree and Debian package.
#
# cmake --install (any prefix): bin/ the node and the operator tools, lib/ the
# SDK (shared and static) with its pkg-config file, include/vantor/ the SDK
# header (those three from src/client), lib/systemd/system/vantor.service and
# etc/default/vantor. With the prefix /usr (the package) the unit goes to
# /lib/systemd/system and the environment file to /etc/default.
install(TARGETS vantor-server vantor-get vantor-cachetool RUNTIME DESTINATION bin)

# The unit names the node's binary by its installed path and the two system
# files leave /usr, so they are placed when the prefix is known: at install
# time (cpack installs with the prefix /usr below a staging DESTDIR).
install(CODE "set(VANTOR_PACKAGING_DIR \"${CMAKE_CURRENT_LIST_DIR}\")")
install(CODE [[
  # file(INSTALL) puts DESTDIR in front by itself; configure_file does not.
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(vantor_unit_dir "$ENV{DESTDIR}/lib/systemd/system")
    set(vantor_env_dir "/etc/default")
  else()
    set(vantor_unit_dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
    set(vantor_env_dir "${CMAKE_INSTALL_PREFIX}/etc/default")
  endif()
  set(VANTOR_BINDIR "${CMAKE_INSTALL_PREFIX}/bin")
  configure_file("${VANTOR_PACKAGING_DIR}/vantor.service.in" "${vantor_unit_dir}/vantor.service" @ONLY)
  file(CHMOD "${vantor_unit_dir}/vantor.service" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  message(STATUS "Installing: ${vantor_unit_dir}/vantor.service")
  file(INSTALL "${VANTOR_PACKAGING_DIR}/vantor.default" DESTINATION "${vantor_env_dir}"
    RENAME vantor PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${vantor_unit_dir}/vantor.service")
]])

# Debian package (make package): everything above under /usr, the unit in
# /lib/systemd/system, /etc/default/vantor as a conffile, and the maintainer
# scripts of packaging/debian.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantor)
set(CPACK_PACKAGE_VERSION ${VANTOR_SERVER_VERSION})
set(CPACK_PACKAGE_CONTACT "vantor maintainers <vantor@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "vantor edge node: P2P video cache daemon and client SDK")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Shared-library dependencies come from dpkg-shlibdeps when it is there;
# libcurl is opened at run time, so no tool finds it (libcurl4t64 from Debian
# 13 on) and its version is stated here: a fetch restricts its protocols with
# CURLOPT_PROTOCOLS_STR, which libcurl has from 7.85.0 on; an older one
# refuses the option and with it every fetch. useradd is in passwd.
find_program(VANTOR_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(VANTOR_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.85.0) | libcurl4t64 (>= 7.85.0), passwd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
  ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
  ${CMAKE_CURRENT_LIST_DIR}/debian/postrm
  ${CMAKE_CURRENT_LIST_DIR}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
