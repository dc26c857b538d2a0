# The Debian package, made by CPack from the build tree: `cpack -G DEB` in the
# build directory. It holds the stripped tool, the man page, the copyright file
# and the changelog, the last three gzipped or placed where Debian wants them.

set(QUORMIG_MAINTAINER "quormig developers <quormig@example.org>"
    CACHE STRING "Maintainer field of the Debian package")

# The changelog's newest entry names the package's version; a release that
# changes one without the other would ship a package lintian rejects.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^quormig \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog: the newest entry is not version ${PROJECT_VERSION}: ${changelog_top}")
endif()

# Gzipped with -n, which keeps the file's name and time out of the gzip header.
# The package's bytes are then the same from any path and build directory,
# and, once SOURCE_DATE_EPOCH is set (CPack takes it for the times of the
# archives' members and the archives themselves), at any time; without it
# those times are the build's. tools/ci-checks package sets it to the last
# commit's time, builds the package twice and compares the bytes.
find_program(GZIP gzip REQUIRED)
set(pkg_dir ${PROJECT_BINARY_DIR}/packaging)
set(pkg_gzipped)
foreach(source man/quormig.1 packaging/changelog)
  get_filename_component(name ${source} NAME)
  add_custom_command(OUTPUT ${pkg_dir}/${name}.gz
                     COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/${source} ${pkg_dir}/${name}
                     COMMAND ${GZIP} -9nf ${pkg_dir}/${name}
                     DEPENDS ${PROJECT_SOURCE_DIR}/${source} VERBATIM)
  list(APPEND pkg_gzipped ${pkg_dir}/${name}.gz)
endforeach()
add_custom_target(quormig_package_files ALL DEPENDS ${pkg_gzipped})

# A component of their own, left out of a plain `cmake --install`, which keeps
# the man page as it is.
install(FILES ${pkg_dir}/quormig.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${pkg_dir}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT deb EXCLUDE_FROM_ALL)

# CPack strips the binary; the compiler's version notes in .comment go too, as
# Debian's own packaging tools take them out. The tool is installed first.
install(CODE "execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment
                              \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/quormig\"
                              COMMAND_ERROR_IS_FATAL ANY)"
        COMPONENT deb EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quormig)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The tool and the package's own files, but not the plain man page.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};quormig;tool;/;${PROJECT_BINARY_DIR};quormig;deb;/")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PACKAGE_CONTACT "${QUORMIG_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUORMIG_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "convert a Quorvel mailbox file to an mbox file")
# CPack puts the summary on the first line and indents these lines itself.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [=[quormig reads one inbox (.i) or outbox (.o) file of the Quorvel mail
program and writes its messages, in order, to one mbox file named after
it, which most mail programs can import. The source is only read. Line
ends are turned from CR LF into LF; all other bytes pass unchanged.]=])
include(CPack)
