# Installing on Linux, and the Debian package (cpack -G DEB) made of that installation. Configure with
# -DCMAKE_INSTALL_PREFIX=/usr for the package: the loader looks for our usbtmc VISA where the prefix puts it.

set(RQ4076_APP_ID org.rq4076.control)
set(RQ4076_PACKAGE rq4076-control)

install(FILES packaging/linux/${RQ4076_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES packaging/linux/${RQ4076_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
foreach(size 16 24 32 48 64 128 256)
    install(FILES packaging/linux/icons/${size}x${size}/${RQ4076_APP_ID}.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()

# Debian's documentation files: the copyright, and the changelog compressed as policy asks (a native
# package's is changelog.gz).
set(changelog ${CMAKE_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${changelog}
    COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/packaging/debian/changelog > ${changelog}
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog VERBATIM)
add_custom_target(rq4076_changelog ALL DEPENDS ${changelog})
install(FILES packaging/debian/copyright ${changelog} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${RQ4076_PACKAGE})

# Manual pages, compressed.
foreach(page RQ4076_CONTROL.1 rq4076-check.1 rq4076.1)
    set(compressed ${CMAKE_BINARY_DIR}/man/${page}.gz)
    add_custom_command(OUTPUT ${compressed}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
        COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/packaging/linux/man/${page} > ${compressed}
        DEPENDS ${PROJECT_SOURCE_DIR}/packaging/linux/man/${page} VERBATIM)
    list(APPEND manpages ${compressed})
endforeach()
add_custom_target(rq4076_manpages ALL DEPENDS ${manpages})
install(FILES ${manpages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES packaging/linux/bash-completion/rq4076 DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

# `rq4076 serve` as a service, installed and not enabled, with its options in /etc/default.
if(TARGET rq4076_server)
    install(FILES packaging/systemd/rq4076-serve.service DESTINATION lib/systemd/system)
    install(FILES packaging/systemd/rq4076-serve.default DESTINATION /etc/default RENAME rq4076-serve)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${RQ4076_PACKAGE})
set(CPACK_PACKAGE_VENDOR "RQ4076 control project")
set(CPACK_PACKAGE_CONTACT "RQ4076 control project <rq4076-control@users.noreply.github.com>")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# rq4076 serve --discoverable advertises through the daemon (libavahi-client3 comes with the shlibs).
set(CPACK_DEBIAN_PACKAGE_SUGGESTS avahi-daemon)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# addgroup: the postinst makes the group the udev rule gives the usbtmc nodes.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "control panel for a USB coaxial RF switch
Lists the attached RQ4076 switches by their identification line, opens the one
picked, shows its state in a picture, and sets it by hand or runs its pulse
mode. It reaches instruments through a VISA library and brings its own, on the
kernel's usbtmc driver, with a udev rule that lets the user at the seat use
the switch. rq4076-check says why no switch shows up; rq4076 sets and reads
the switch from shell scripts.")
include(CPack)
