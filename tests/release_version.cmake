# The release that CMake's project(VERSION) carries must be the one that the
# newest entry of debian/changelog and the newest heading of NEWS name: a
# release that bumped one of them alone would make a package whose version
# is not the release's. Run as cmake -DVERSION=... -DSOURCE=... -P this file.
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
if(NOT changelog_version STREQUAL VERSION OR NOT news_version STREQUAL VERSION)
  message(FATAL_ERROR "the release is ${VERSION} in CMakeLists.txt, ${changelog_version} in debian/changelog"
                      " and ${news_version} in NEWS")
endif()
message(STATUS "release ${VERSION}: CMakeLists.txt, debian/changelog and NEWS agree")
