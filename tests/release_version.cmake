# The release that CMake's project(VERSION) carries must be the one that the
# newest entry of debian/changelog, the newest heading of NEWS and the man
# page's footer name: a release that bumped one of them alone would make a
# package whose version is not the release's, or a page that names another.
# Run as cmake -DVERSION=... -DSOURCE=... -P this file.
file(STRINGS ${SOURCE}/debian/changelog changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^quormig \\(([^)]*)\\) ")
  message(FATAL_ERROR "debian/changelog: no entry at the top: ${changelog_top}")
endif()
set(changelog_version ${CMAKE_MATCH_1})
file(STRINGS ${SOURCE}/NEWS news_headings REGEX "^quormig [0-9]")
list(GET news_headings 0 news_top)
if(NOT news_top MATCHES "^quormig ([0-9.]+) ")
  message(FATAL_ERROR "NEWS: no release heading: ${news_top}")
endif()
set(news_version ${CMAKE_MATCH_1})
file(STRINGS ${SOURCE}/man/quormig.1 page_title REGEX "^\\.TH ")
if(NOT page_title MATCHES "\"quormig ([0-9.]+)\"")
  message(FATAL_ERROR "man/quormig.1: no release in its .TH line: ${page_title}")
endif()
set(page_version ${CMAKE_MATCH_1})
if(NOT changelog_version STREQUAL VERSION OR NOT news_version STREQUAL VERSION OR NOT page_version STREQUAL VERSION)
  message(FATAL_ERROR "the release is ${VERSION} in CMakeLists.txt, ${changelog_version} in debian/changelog,"
                      " ${news_version} in NEWS and ${page_version} in man/quormig.1")
endif()
message(STATUS "release ${VERSION}: CMakeLists.txt, debian/changelog, NEWS and man/quormig.1 agree")
