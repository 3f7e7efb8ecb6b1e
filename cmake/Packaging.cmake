# Installing Pellmar and packaging it for Debian: the files around the programs (desktop entry,
# icons, AppStream metainfo, flash file types, udev rule, bash completion, man pages, copyright and
# changelog), and CPack's settings for the .deb. The programs' own install rules sit in their
# folders' CMakeLists. `cmake --install build --prefix DIR` works into any prefix.
include(GNUInstallDirs)

# The version as users see it (2.0): major and minor of the project's version.
set(PELLMAR_DISPLAY_VERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}")
set(PELLMAR_HOMEPAGE "https://pellmar.example.org/" CACHE STRING "The project's home page")
set(PELLMAR_SCREENSHOT_URL "${PELLMAR_HOMEPAGE}docs/screenshot.png"
    CACHE STRING "Where software centres fetch the screenshot (docs/screenshot.png) from")
set(PELLMAR_RELEASE_DATE "2026-12-12" CACHE STRING "Date of this release (YYYY-MM-DD)")
set(PELLMAR_MAINTAINER "The Pellmar developers <pellmar@example.org>"
    CACHE STRING "Maintainer of the Debian package")
# Relative to the prefix; Debian's udev reads /usr/lib/udev/rules.d (also /lib on merged /usr).
set(PELLMAR_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING "Where the udev rule is installed")

if(NOT WIN32)
    set(pellmar_app_id org.pellmar.pellmar)
    set(pellmar_res ${PROJECT_SOURCE_DIR}/res)
    set(pellmar_gen ${PROJECT_BINARY_DIR}/packaging)
    set(pellmar_docdir ${CMAKE_INSTALL_DATADIR}/doc/pellmar)

    # Desktop integration: only with the desktop application.
    if(TARGET pellmar)
        configure_file(${pellmar_res}/desktop/${pellmar_app_id}.metainfo.xml.in
                       ${pellmar_gen}/${pellmar_app_id}.metainfo.xml @ONLY)
        install(FILES ${pellmar_res}/desktop/${pellmar_app_id}.desktop
                DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
        install(FILES ${pellmar_gen}/${pellmar_app_id}.metainfo.xml
                DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
        install(FILES ${pellmar_res}/desktop/${pellmar_app_id}.mime.xml
                DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages RENAME ${pellmar_app_id}.xml)
        foreach(size 16 22 24 32 48 64 128 256)
            install(FILES ${pellmar_res}/icons/hicolor/${size}x${size}/apps/${pellmar_app_id}.png
                    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
        endforeach()
    endif()

    install(FILES ${pellmar_res}/udev/70-pellmar-usb-printers.rules
            DESTINATION ${PELLMAR_UDEV_RULES_DIR})
    install(FILES ${pellmar_res}/completion/pellmar-cli.bash
            DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME pellmar-cli)

    # Documents: the copyright file in Debian's machine-readable form and the changelog, which
    # Debian wants compressed; the README for users.
    add_custom_command(OUTPUT ${pellmar_gen}/changelog.gz
        COMMAND gzip -9 -n -c ${pellmar_res}/debian/changelog > ${pellmar_gen}/changelog.gz
        DEPENDS ${pellmar_res}/debian/changelog VERBATIM)
    add_custom_target(pellmar_changelog ALL DEPENDS ${pellmar_gen}/changelog.gz)
    install(FILES ${pellmar_res}/debian/copyright ${pellmar_gen}/changelog.gz
            DESTINATION ${pellmar_docdir})
    install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${pellmar_docdir})

    # Man pages, made from the built programs' --help and --version by help2man (with the extra
    # sections of res/man/*.h2m), so they cannot drift from the programs.
    find_program(PELLMAR_HELP2MAN help2man)
    if(PELLMAR_HELP2MAN AND NOT CMAKE_CROSSCOMPILING)
        set(pellmar_summary_pellmar "send printer flash files to USB printers (desktop application)")
        set(pellmar_summary_pellmar-cli "send printer flash files to printers from a terminal")
        set(pellmar_summary_pellmar-printer-emu "an emulated printer for trying Pellmar out")
        set(pellmar_man_pages "")
        foreach(program pellmar pellmar-cli pellmar-printer-emu)
            if(NOT TARGET ${program})
                continue()
            endif()
            set(page ${pellmar_gen}/man/${program}.1.gz)
            add_custom_command(OUTPUT ${page}
                COMMAND ${CMAKE_COMMAND} -E make_directory ${pellmar_gen}/man
                COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/man-page.sh $<TARGET_FILE:${program}>
                        ${pellmar_res}/man/${program}.h2m "${pellmar_summary_${program}}" ${page}
                DEPENDS ${program} ${PROJECT_SOURCE_DIR}/scripts/man-page.sh
                        ${pellmar_res}/man/${program}.h2m
                COMMENT "Man page ${program}(1)" VERBATIM)
            list(APPEND pellmar_man_pages ${page})
        endforeach()
        add_custom_target(pellmar_man ALL DEPENDS ${pellmar_man_pages})
        install(FILES ${pellmar_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
        set(PELLMAR_MAN_DIR ${pellmar_gen}/man)
    else()
        message(STATUS "help2man not found (or cross-building): no man pages")
    endif()
endif()

# Tests of the installation and the man pages (tests/packaging).
if(PELLMAR_BUILD_TESTS)
    add_subdirectory(tests/packaging)
endif()

# The Debian package: `cpack -G DEB` in the build tree (scripts/package.sh does the whole run).
set(CPACK_PACKAGE_NAME pellmar)
set(CPACK_PACKAGE_VERSION ${PELLMAR_DISPLAY_VERSION})
set(CPACK_PACKAGE_VENDOR "The Pellmar developers")
set(CPACK_PACKAGE_CONTACT ${PELLMAR_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "send printer flash files to USB printers")
set(CPACK_PACKAGE_DESCRIPTION
    "Pellmar is a tool for printer technicians. It finds the attached USB printers
by asking each one to identify itself, lists them by name, and streams a
printer code (flash) file to the chosen printer in 4096-byte chunks with a byte
counter and a progress bar.

The package holds the desktop application (pellmar), the same work from a
terminal or a script for many printers at once and for serial, parallel and
network printers (pellmar-cli), and an emulated printer for trying Pellmar out
safely and for training (pellmar-printer-emu). Its udev rule lets members of
the lp group and the user logged in at the machine reach USB printers without
root.")
set(CPACK_PACKAGE_HOMEPAGE_URL ${PELLMAR_HOMEPAGE})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${PELLMAR_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/res/debian/postinst
                                       ${PROJECT_SOURCE_DIR}/res/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
