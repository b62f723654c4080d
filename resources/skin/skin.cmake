# The skin as embedded resources. A program that shows the installer's windows adds
#   include(${CMAKE_SOURCE_DIR}/resources/skin/skin.cmake)
#   pn_embed_resources(<target> RESOURCES ${PN_SKIN_RESOURCES} <its other resources>)
#   add_dependencies(<target> pn_skin_zip)
# and finds the zip as FindResource("ZIPRES", "102"), the window icon as FindResource("ICON", "101").
set(PN_SKIN_ZIP "${CMAKE_BINARY_DIR}/resources/skin.zip")
set_source_files_properties("${PN_SKIN_ZIP}" PROPERTIES GENERATED TRUE)
set(PN_SKIN_RESOURCES
  "ZIPRES|102|${PN_SKIN_ZIP}"
  "ICON|101|${CMAKE_SOURCE_DIR}/resources/skin/app_icon.ico")
