# Install layout: everything below one prefix, the library and its crypto
# modules below <prefix>/lib64 (the modules where the library looks for them),
# headers below <prefix>/include/pylzyns, the admin tool in <prefix>/bin.
# Programs find the installed library without LD_LIBRARY_PATH: the pkg-config
# file and the CMake package carry its run path, and an install into the
# configured prefix (or a package built by CPack) adds an ld.so.conf.d entry
# and registers the token with p11-kit.

set(ZYN_DEFAULT_PREFIX /usr/local/tov/pyl8_64)
# CMake's own default (/usr/local) gives way to ours once per build tree.
if(NOT DEFINED CACHE{ZYN_PREFIX_CHOSEN})
  if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT OR CMAKE_INSTALL_PREFIX STREQUAL "/usr/local")
    set(CMAKE_INSTALL_PREFIX ${ZYN_DEFAULT_PREFIX} CACHE PATH "Install prefix" FORCE)
  endif()
  set(ZYN_PREFIX_CHOSEN ON CACHE INTERNAL "The install prefix default was applied")
endif()
option(ZYN_INSTALL_SYSTEM_FILES
       "An install into the configured prefix also writes the ld.so.conf.d entry and the p11-kit registration" ON)

set(ZYN_LIBRARY_FILE libpyl8zyns_64.so)
set(ZYN_MODULE_FILE pyl8zyns_64.module)

install(TARGETS pyl8zyns_64 LIBRARY DESTINATION lib64)
# The module interface header is the build's own.
install(DIRECTORY include/ DESTINATION include/pylzyns PATTERN zyn_module_abi.h EXCLUDE)

configure_file(${CMAKE_SOURCE_DIR}/pylzyns.pc.in ${CMAKE_BINARY_DIR}/pylzyns.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/pylzyns.pc DESTINATION lib64/pkgconfig)

include(CMakePackageConfigHelpers)
configure_file(${CMAKE_SOURCE_DIR}/cmake/pylzynsConfig.cmake.in ${CMAKE_BINARY_DIR}/cmake/pylzynsConfig.cmake @ONLY)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/pylzynsConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/cmake/pylzynsConfig.cmake ${CMAKE_BINARY_DIR}/cmake/pylzynsConfigVersion.cmake
        DESTINATION share/cmake/pylzyns)

# The p11-kit module file and the ld.so.conf.d entry name the library by its
# absolute installed path, which is known only at install time (--prefix).
# The module file always goes to <prefix>/share/p11-kit/modules; the system
# copies only when installing into the configured prefix or a DESTDIR tree.
install(CODE "
  set(zyn_libdir \"\${CMAKE_INSTALL_PREFIX}/lib64\")
  set(zyn_module_text \"# p11-kit module file of the ZYN software token (libpyl8zyns_64).
module: \${zyn_libdir}/${ZYN_LIBRARY_FILE}
# The token reads settings from its initialisation text, this line: root=
# names the folder of the keystore and audit files (else they live in the
# program's current directory); signature-format=pkcs11 gives DSA and ECDSA
# signatures as r and s concatenated, as PKCS#11 clients expect (else DER).
# x-init-reserved: root=/var/lib/pylzyns signature-format=pkcs11
\")
  set(zyn_module_path \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/p11-kit/modules/${ZYN_MODULE_FILE}\")
  message(STATUS \"Installing: \${zyn_module_path}\")
  file(WRITE \"\${zyn_module_path}\" \"\${zyn_module_text}\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${zyn_module_path}\")
  set(zyn_packaging \"\$ENV{DESTDIR}\")
  set(zyn_system_files ${ZYN_INSTALL_SYSTEM_FILES})
  if(zyn_system_files AND (zyn_packaging OR CMAKE_INSTALL_PREFIX STREQUAL \"${CMAKE_INSTALL_PREFIX}\"))
    if(zyn_packaging)
      set(zyn_p11kit_dir \"\$ENV{DESTDIR}/usr/share/p11-kit/modules\")
    else()
      set(zyn_p11kit_dir /etc/pkcs11/modules)
    endif()
    set(zyn_ldconf \"\$ENV{DESTDIR}/etc/ld.so.conf.d/pyl8zyns_64.conf\")
    get_filename_component(zyn_ldconf_dir \"\${zyn_ldconf}\" DIRECTORY)
    file(MAKE_DIRECTORY \"\${zyn_ldconf_dir}\" \"\${zyn_p11kit_dir}\")
    message(STATUS \"Installing: \${zyn_ldconf}\")
    file(WRITE \"\${zyn_ldconf}\" \"\${zyn_libdir}\\n\")
    message(STATUS \"Installing: \${zyn_p11kit_dir}/${ZYN_MODULE_FILE}\")
    file(WRITE \"\${zyn_p11kit_dir}/${ZYN_MODULE_FILE}\" \"\${zyn_module_text}\")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${zyn_ldconf}\" \"\${zyn_p11kit_dir}/${ZYN_MODULE_FILE}\")
    if(NOT zyn_packaging)
      execute_process(COMMAND ldconfig)
    endif()
  endif()
")

# cpack -G DEB: one package below the default prefix; ldconfig runs after
# install and removal.
set(CPACK_PACKAGE_NAME pyl8zyns-64)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "libpyl8zyns_64 developers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Cryptography through one stable C interface, with a PKCS#11 software token")
set(CPACK_PACKAGING_INSTALL_PREFIX ${ZYN_DEFAULT_PREFIX})
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/cmake/debian/postinst ${CMAKE_SOURCE_DIR}/cmake/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
