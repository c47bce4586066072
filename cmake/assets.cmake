# Builds the asset generator, then turns the front end's build output
# (web/dist) into a C++ source holding the Brotli-compressed asset table and
# the page-policy hashes of its scripts. When web/dist is missing (front end
# not built yet) the table holds a small built-in notice page instead.
add_executable(tarvik-assetgen tools/assetgen.cpp)
target_link_libraries(tarvik-assetgen PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)
target_compile_features(tarvik-assetgen PRIVATE cxx_std_23)

set(TARVIK_WEB_DIST ${CMAKE_SOURCE_DIR}/web/dist)
set(TARVIK_ASSET_SOURCE ${CMAKE_BINARY_DIR}/generated/assets_table.cpp)
file(GLOB_RECURSE TARVIK_WEB_FILES CONFIGURE_DEPENDS ${TARVIK_WEB_DIST}/*)
# The list of files is an input too: a file removed from web/dist (or the
# whole folder) must rebuild the table, not leave the old front end in it.
set(TARVIK_WEB_FILE_LIST ${CMAKE_BINARY_DIR}/generated/web_files.txt)
string(REPLACE ";" "\n" TARVIK_WEB_FILE_LINES "${TARVIK_WEB_FILES}")
file(CONFIGURE OUTPUT ${TARVIK_WEB_FILE_LIST} CONTENT "${TARVIK_WEB_FILE_LINES}\n")
add_custom_command(
  OUTPUT ${TARVIK_ASSET_SOURCE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND tarvik-assetgen ${TARVIK_WEB_DIST} ${TARVIK_ASSET_SOURCE}
  DEPENDS tarvik-assetgen ${TARVIK_WEB_FILE_LIST} ${TARVIK_WEB_FILES}
  COMMENT "Embedding the web front end"
  VERBATIM)
