# The portable web-view module: the bridge and line codecs every web view shares (a library of
# its own, so the GTK helper links it without the rest of the platform layer), and the pages
# compiled into a program.
add_library(nestora_webview STATIC
  ${CMAKE_CURRENT_LIST_DIR}/bridge.cpp ${CMAKE_CURRENT_LIST_DIR}/json_text.cpp ${CMAKE_CURRENT_LIST_DIR}/protocol.cpp)
target_link_libraries(nestora_webview PUBLIC nestora_core PRIVATE nestora_warnings)

set(NESTORA_WEBVIEW_DIR ${CMAKE_CURRENT_LIST_DIR})

# nestora_embed_pages(<target> ASSET_DIRS <dir>...): compiles the *.html, *.js and *.css files
# of the given folders into <target>, found by platform/webview/assets.h. A change to them
# rebuilds it; two files of one name are an error.
function(nestora_embed_pages target)
  cmake_parse_arguments(P "" "" "ASSET_DIRS" ${ARGN})
  set(files "")
  foreach(dir IN LISTS P_ASSET_DIRS)
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.html ${dir}/*.js ${dir}/*.css)
    list(SORT found)
    list(APPEND files ${found})
  endforeach()
  string(REPLACE ";" "|" joined "${files}")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_assets.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DFILES=${joined} -P ${NESTORA_WEBVIEW_DIR}/embed_assets.cmake
    DEPENDS ${files} ${NESTORA_WEBVIEW_DIR}/embed_assets.cmake
    COMMENT "Embedding the pages of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
