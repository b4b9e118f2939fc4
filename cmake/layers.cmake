# One library per layer, linked as cmake/layers.txt orders them, so the link graph keeps the
# layer order that scripts/check-layers checks in the sources.
file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/layers.txt nestora_layer_lines REGEX "^[a-z]")
set(NESTORA_LAYERS "")
foreach(line IN LISTS nestora_layer_lines)
  string(REGEX REPLACE "[ \t]+" ";" words "${line}")
  list(POP_FRONT words layer)
  list(APPEND NESTORA_LAYERS ${layer})
  set(NESTORA_LAYER_USES_${layer} ${words})
endforeach()

# nestora_layer(<layer> SOURCES ... [DEPS <libraries outside our layers>]): the library
# nestora_<layer>, linked to the layers it builds on.
function(nestora_layer layer)
  cmake_parse_arguments(L "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT layer IN_LIST NESTORA_LAYERS)
    message(FATAL_ERROR "nestora_layer(${layer}): not a layer of cmake/layers.txt")
  endif()
  set(uses "")
  foreach(dep IN LISTS NESTORA_LAYER_USES_${layer})
    if(NOT TARGET nestora_${dep})
      message(FATAL_ERROR "nestora_layer(${layer}): the layer ${dep} it builds on is defined after it")
    endif()
    list(APPEND uses nestora_${dep})
  endforeach()
  add_library(nestora_${layer} STATIC ${L_SOURCES})
  target_include_directories(nestora_${layer} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(nestora_${layer} PUBLIC ${uses} ${L_DEPS} PRIVATE nestora_warnings)
endfunction()
