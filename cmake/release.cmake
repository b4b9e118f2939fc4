# What a build that is published needs beyond compiling (the release presets turn these on):
#
# NESTORA_REPRODUCIBLE: the same sources give the same bytes in any folder. The paths of the
#   source and build folders are left out of the programs (__FILE__, debug information), and PE
#   headers carry no link time. Archives and packages take their times from SOURCE_DATE_EPOCH,
#   which scripts/release sets from the commit.
# NESTORA_SPLIT_DEBUG: the programs are compiled with debug information, which is then moved
#   into <build>/debug/<program>.debug; the program keeps only a link to that file
#   (.gnu_debuglink, which gdb follows), so nothing that ships carries it.
option(NESTORA_REPRODUCIBLE "Leave build paths and link times out of the programs" OFF)
option(NESTORA_SPLIT_DEBUG "Compile with debug information and keep it in <build>/debug, out of the programs" OFF)

if(NESTORA_REPRODUCIBLE)
  # The source folder's paths become relative to it (its trailing slash). The build folder is
  # mapped without one, to ".": the compiler runs in it and records it as such, with no slash,
  # as each object's compilation folder (DW_AT_comp_dir), which a trailing-slash map misses. The
  # compiler tries the maps last given first, so a build folder inside the source folder is
  # still taken whole by its own map.
  add_compile_options("-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=" "-ffile-prefix-map=${CMAKE_BINARY_DIR}=.")
  if(WIN32)
    add_link_options(-Wl,--no-insert-timestamp)
  endif()
endif()

if(NESTORA_SPLIT_DEBUG)
  if(NOT CMAKE_OBJCOPY)
    message(FATAL_ERROR "NESTORA_SPLIT_DEBUG needs objcopy (binutils)")
  endif()
  add_compile_options(-g)
  set(NESTORA_DEBUG_DIR "${CMAKE_BINARY_DIR}/debug")
  file(MAKE_DIRECTORY "${NESTORA_DEBUG_DIR}")
endif()

# Moves a program's debug information into <build>/debug/<file name>.debug after each link.
# No-op unless NESTORA_SPLIT_DEBUG is on.
function(nestora_split_debug target)
  if(NOT NESTORA_SPLIT_DEBUG)
    return()
  endif()
  set(debug_file "${NESTORA_DEBUG_DIR}/$<TARGET_FILE_NAME:${target}>.debug")
  set(objcopy "${CMAKE_OBJCOPY}")
  if(WIN32)
    # objcopy writes a new PE time stamp (the time of day, or SOURCE_DATE_EPOCH when set);
    # 0 is what the linker's --no-insert-timestamp leaves.
    set(objcopy ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0 "${CMAKE_OBJCOPY}")
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${objcopy} --only-keep-debug "$<TARGET_FILE:${target}>" "${debug_file}"
    COMMAND ${objcopy} --strip-all "--add-gnu-debuglink=${debug_file}" "$<TARGET_FILE:${target}>"
    VERBATIM)
endfunction()
